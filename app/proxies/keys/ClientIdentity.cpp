/*
 * Turns client certificate files into one private key with an ordered certificate chain.
 * identityRead chooses the path by content: PEM text is split into blocks here, anything else goes
 * to readPKCS12Identity, and both paths end in assembleClientIdentity, which pairs the key with
 * its certificate. A PKCS #12 file first goes through pkcs12LargestIterationCount, a walk over its
 * raw DER, so that an excessive count is refused before importPKCS12 starts work. Import problems
 * are thrown as KeyImportError through idFail, while the certificate helpers at the end return
 * nothing for input they can't read. No state is kept between calls.
 */
#include "app/proxies/keys/ClientIdentity.h"

#include "app/proxies/keys/EncryptedKeys.h"
#include "app/proxies/keys/PrivateKeyReader.h"
#include "platform/crypto/Certificate.h"
#include "platform/crypto/CryptoError.h"
#include "platform/crypto/PKCS12.h"
#include "platform/crypto/SecKey.h"
#include "platform/foundation/InternetDate.h"
#include "shared/protocols/crypto/DER.h"
#include "shared/protocols/ssh/SSHWire.h"

#include <algorithm>

namespace muvelo {

namespace identity_local {

using IdProblem = KeyImportProblem::Case;

[[noreturn]] void idFail(IdProblem problem) { throw KeyImportError(problem); }

// The field of a certificate's TBSCertificate `afterSerial` places past its serial number (past the
// version too, where there is one: 3 the validity, 5 the SubjectPublicKeyInfo), when it is a SEQUENCE.
std::optional<DERReader::Element> certificateTBSField(KeyBytesView der, int afterSerial) {
    DERReader outer(Bytes(der.begin(), der.end()));
    std::optional<DERReader::Element> certificate = outer.next();
    if (!certificate || certificate->tag != 0x30) return std::nullopt;
    std::optional<DERReader::Element> tbs = certificate->contents.next();
    if (!tbs || tbs->tag != 0x30) return std::nullopt;
    std::optional<DERReader::Element> element = tbs->contents.next();
    // Version 1 certificates leave the version out, so the 0xA0 field is stepped over only when it
    // is there; element is then the serial number. With afterSerial 3 the loop passes the
    // signature algorithm and the issuer and stops on the validity. Running out of fields ends the
    // loop early and gives nothing.
    if (element && element->tag == 0xA0) element = tbs->contents.next();
    for (int skipped = 0; skipped < afterSerial && element; ++skipped) element = tbs->contents.next();
    if (!element || element->tag != 0x30) return std::nullopt;
    return element;
}

// The subject public key of a certificate: the BIT STRING of its SubjectPublicKeyInfo, without the
// unused-bits byte.
std::optional<Bytes> subjectPublicKey(KeyBytesView der) {
    std::optional<DERReader::Element> element = certificateTBSField(der, 5);
    if (!element) return std::nullopt;
    std::optional<DERReader::Element> algorithm = element->contents.next();
    std::optional<DERReader::Element> bits = element->contents.next();
    if (!algorithm || !bits || bits->tag != 0x03) return std::nullopt;
    const KeyBytesView content = bits->contents.remaining();
    // A key is a whole number of bytes, so a first byte other than 0 unused bits is rejected
    // rather than compared in shifted form.
    if (content.empty() || content[0] != 0) return std::nullopt;
    return Bytes(content.begin() + 1, content.end());
}

// Matches by prefix and exact length, leaving the last byte open, so a whole family of schemes is
// caught. The size test comes first because std::equal reads as many bytes as the prefix has.
bool isPBEAlgorithm(KeyBytesView oid) {
    static constexpr std::array<uint8_t, 9> pkcs12PBE{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x01};
    static constexpr std::array<uint8_t, 8> pkcs5PBE{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05};
    return (oid.size() == 10 && std::equal(pkcs12PBE.begin(), pkcs12PBE.end(), oid.begin())) ||
           (oid.size() == 9 && std::equal(pkcs5PBE.begin(), pkcs5PBE.end(), oid.begin()));
}

// Reads a big-endian number, so 08 00 gives 2048. More than 8 bytes would overflow the shift; such
// a count becomes UINT64_MAX, which still compares as above any limit.
uint64_t countOf(const Bytes& magnitude) {
    if (magnitude.size() > 8) return UINT64_MAX;
    uint64_t value = 0;
    for (uint8_t byte : magnitude) value = value << 8 | byte;
    return value;
}

// Every SEQUENCE that starts with a password-based scheme's identifier has its count in a SEQUENCE of a
// salt (OCTET STRING) and an INTEGER, for PBES2 one level further in. OCTET STRINGs are tried as DER, as
// the file's unencrypted parts are nested in them. The reader's depth limit bounds the walk.
void collectCounts(DERReader reader, uint64_t& largest, int& budget) {
    // The budget is shared by the whole recursion, not set per level. Once it is used up, each
    // enclosing loop also stops at its next test, and it stays at or below 0 for the caller to
    // see.
    while (!reader.isAtEnd() && --budget > 0) {
        std::optional<DERReader::Element> element = reader.next();
        // An OCTET STRING may hold a salt or ciphertext instead of DER, so an unreadable element
        // just ends this level and is not an error.
        if (!element) return;
        if (element->tag == 0x30) {
            collectCounts(element->contents, largest, budget);
        } else if (element->tag == 0x06 && isPBEAlgorithm(element->contents.remaining())) {
            // Parameters follow the identifier: SEQUENCE { salt, count } or PBES2's SEQUENCE { kdf, scheme }.
            DERReader after = reader;
            // Looks ahead on a copy of the reader. The main loop therefore still meets the
            // parameters as its next element and walks into them as well; seeing a count twice
            // does no harm because only the maximum is kept.
            std::optional<DERReader::Element> parameters = after.next();
            if (parameters && parameters->tag == 0x30) {
                DERReader params = parameters->contents;
                std::optional<DERReader::Element> first = params.next();
                // An OCTET STRING in first place is the salt, so the count comes next. A count
                // that can't be read here is entered as 1.
                if (first && first->tag == 0x04) {
                    if (std::optional<Bytes> count = params.readInteger()) largest = std::max(largest, countOf(*count));
                    else largest = std::max<uint64_t>(largest, 1);
                } else if (first && first->tag == 0x30) {
                    // For PBES2 the first SEQUENCE is the key derivation: its identifier is
                    // stepped over, then the salt inside its parameters, which leaves the reader
                    // at the count.
                    DERReader kdf = first->contents;
                    kdf.next();
                    std::optional<DERReader::Element> kdfParameters = kdf.next();
                    if (kdfParameters && kdfParameters->tag == 0x30) {
                        DERReader inner = kdfParameters->contents;
                        inner.next();
                        if (std::optional<Bytes> count = inner.readInteger()) largest = std::max(largest, countOf(*count));
                    }
                }
            }
        } else if (element->tag == 0x04 || element->tag == 0xA0) {
            collectCounts(element->contents, largest, budget);
        }
    }
}

} // namespace identity_local

using namespace identity_local;

// Checks just enough of the outer structure to find the counts: a SEQUENCE with an INTEGER
// version, whose value is not looked at, and then the authSafe SEQUENCE. A well-formed file that
// names no count gives 0, which is different from the empty result for a file that can't be
// parsed.
std::optional<uint64_t> pkcs12LargestIterationCount(KeyBytesView bytes) {
    DERReader outer(Bytes(bytes.begin(), bytes.end()));
    std::optional<DERReader::Element> pfx = outer.next();
    if (!pfx || pfx->tag != 0x30) return std::nullopt;
    DERReader fields = pfx->contents;
    if (!fields.readInteger()) return std::nullopt;
    std::optional<DERReader::Element> authSafe = fields.next();
    if (!authSafe || authSafe->tag != 0x30) return std::nullopt;
    uint64_t largest = 0;
    // MacData: SEQUENCE { DigestInfo, salt, iterations DEFAULT 1 }.
    if (std::optional<DERReader::Element> mac = fields.next(); mac && mac->tag == 0x30) {
        DERReader macFields = mac->contents;
        // Steps over the DigestInfo and the salt. An absent count means the default of 1, and
        // without MacData the maximum starts at 0.
        macFields.next();
        macFields.next();
        const std::optional<Bytes> count = macFields.readInteger();
        largest = count ? countOf(*count) : 1;
    }
    int budget = 100'000;
    collectCounts(authSafe->contents, largest, budget);
    // A walk that was cut short may have missed a larger count, so the maximum found so far is not
    // returned.
    if (budget <= 0) return std::nullopt;
    return largest;
}

ProxyKeyMaterial assembleClientIdentity(const std::vector<Bytes>& certificates, const ProxyKeyMaterial& key) {
    using K = ProxyKeyMaterial::Kind;
    // Tested first, so an unsupported key kind is reported even when the certificates have
    // problems too.
    if (key.kind == K::ed25519 || key.kind == K::p521) idFail(IdProblem::clientKeyUnsupportedKind);
    if (certificates.empty()) idFail(IdProblem::noCertificate);
    // One certificate that can't be parsed fails the whole import, whether or not it belongs to
    // the key.
    for (const Bytes& der : certificates)
        if (!platform::crypto::Certificate::createWithData(der)) idFail(IdProblem::unreadable);
    const std::optional<Bytes> publicKey = publicKeyBytes(key);
    // An empty publicKey must stop here: below, two empty optionals would compare equal, and a
    // certificate whose key can't be extracted would count as the match.
    if (!publicKey) idFail(IdProblem::unreadable);
    std::optional<std::size_t> leaf;
    for (std::size_t i = 0; i < certificates.size() && !leaf; ++i)
        if (subjectPublicKey(certificates[i]) == publicKey) leaf = i;
    if (!leaf) idFail(IdProblem::keyDoesNotMatchCertificate);
    // The matching certificate goes first and the others keep their given order, so an input of A,
    // B, C whose key belongs to B becomes B, A, C. With several matches the first is taken, and
    // the others stay in the chain.
    ProxyKeyMaterial identity{key.kind, key.privateKey, {certificates[*leaf]}};
    for (std::size_t i = 0; i < certificates.size(); ++i)
        if (i != *leaf) identity.certificateChain.push_back(certificates[i]);
    return identity;
}

ProxyKeyMaterial readPKCS12Identity(KeyBytesView bytes, const std::string& password) {
    using namespace platform::crypto;
    if (bytes.size() > maximumPKCS12ByteCount) idFail(IdProblem::unreadable);
    // Has to come before importPKCS12, which performs the key derivation these counts describe.
    const std::optional<uint64_t> work = pkcs12LargestIterationCount(bytes);
    if (!work) idFail(IdProblem::unreadable);
    if (*work > maximumPBKDF2Iterations) idFail(IdProblem::tooManyRounds);
    std::optional<PKCS12Identity> imported;
    try {
        imported.emplace(importPKCS12(bytes, password));
    } catch (const CryptoError& error) {
        // Kept apart from other failures because identityNeedsPassphrase recognises a
        // password-protected file by exactly this case.
        if (error.errorCase() == CryptoError::Case::wrongPassword) idFail(IdProblem::pkcs12WrongPassword);
        idFail(IdProblem::unreadable);
    }
    if (!imported->privateKey) throw KeyImportError(KeyImportProblem::unsupported(UnsupportedKeyKind::other));
    ProxyKeyMaterial key;
    try {
        const SecureBytes representation = imported->privateKey->externalRepresentation();
        if (imported->privateKey->type() == SecKeyType::rsa) {
            key = readPKCS1RSAKey(representation.view());
        } else {
            // Elliptic curve keys are told apart by length alone, which is one byte plus three
            // numbers of the curve's size: 1 + 3 * 32 = 97, 1 + 3 * 48 = 145 and 1 + 3 * 66 = 199.
            // P-521 is named here so that assembleClientIdentity can refuse it with its own
            // problem case.
            switch (representation.size()) {
            case 97: key.kind = ProxyKeyMaterial::Kind::p256; break;
            case 145: key.kind = ProxyKeyMaterial::Kind::p384; break;
            case 199: key.kind = ProxyKeyMaterial::Kind::p521; break;
            default: throw KeyImportError(KeyImportProblem::unsupported(UnsupportedKeyKind::other));
            }
            key.privateKey = representation.copyBytes();
        }
    } catch (const CryptoError&) {
        idFail(IdProblem::unreadable);
    }
    std::vector<Bytes> chain;
    for (const Certificate& certificate : imported->certificateChain) chain.push_back(certificate.data());
    // Falls back to the identity's single certificate, since assembleClientIdentity refuses an
    // empty list.
    if (chain.empty()) chain.push_back(imported->certificate.data());
    return assembleClientIdentity(chain, key);
}

namespace identity_local {

// The marker alone could turn up by chance inside binary data, so the bytes must also be valid
// UTF-8 to count as PEM.
bool isPEMText(KeyBytesView bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return text.find("-----BEGIN ") != std::string_view::npos && sshStrictUTF8(bytes).has_value();
}

bool identityNeedsPassphrase(KeyBytesView bytes) {
    if (isPEMText(bytes)) {
        const std::vector<PEMBlock> keys = privateKeyBlocks(bytes);
        // Looks at the first key block only, in line with identityRead, which also takes the first
        // key.
        return !keys.empty() && privateKeyBlockNeedsPassphrase(keys[0].label, keys[0].headers, keys[0].der);
    }
    try {
        // Finds out by running the full import with an empty password, so this costs as much as a
        // real read. Other failures answer false, which leaves it to identityRead to report them.
        readPKCS12Identity(bytes, "");
        return false;
    } catch (const KeyImportError& error) {
        return error.problem().problemCase == IdProblem::pkcs12WrongPassword;
    } catch (...) {
        return false;
    }
}

ProxyKeyMaterial identityRead(KeyBytesView bytes, const std::optional<std::string>& passphrase) {
    if (!isPEMText(bytes)) return readPKCS12Identity(bytes, passphrase.value_or(""));
    if (bytes.size() > PEMBlock::maximumTextByteCount) idFail(IdProblem::unreadable);
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const std::vector<PEMBlock> blocks = PEMBlock::parse(text);
    std::vector<Bytes> certificates;
    // Points into blocks, which must therefore stay unchanged until the key has been read.
    const PEMBlock* keyBlock = nullptr;
    for (const PEMBlock& block : blocks) {
        if (block.label == "CERTIFICATE") certificates.push_back(block.der);
        const std::string_view label = block.label;
        // Compares the last 11 characters, so "PRIVATE KEY", "RSA PRIVATE KEY" and "ENCRYPTED
        // PRIVATE KEY" all match. Later key blocks are ignored.
        if (!keyBlock && label.size() >= 11 && label.substr(label.size() - 11) == "PRIVATE KEY") keyBlock = &block;
    }
    // Certificates without a key get their own message; a text with neither is simply unreadable.
    // The reverse, a key without certificates, is caught by assembleClientIdentity.
    if (!keyBlock) idFail(certificates.empty() ? IdProblem::unreadable : IdProblem::noPrivateKey);
    const ProxyKeyMaterial key = readPrivateKeyBlock(keyBlock->label, keyBlock->headers, keyBlock->der, passphrase);
    return assembleClientIdentity(certificates, key);
}

} // namespace identity_local

KeyMaterialReader clientIdentityReader() { return KeyMaterialReader{&identityNeedsPassphrase, &identityRead}; }

std::optional<CertificateDate> certificateExpiry(KeyBytesView der) {
    std::optional<DERReader::Element> element = certificateTBSField(der, 3);
    if (!element) return std::nullopt;
    // Steps over notBefore; the second field of the validity is notAfter.
    element->contents.next();
    std::optional<DERReader::Element> notAfter = element->contents.next();
    if (!notAfter) return std::nullopt;
    std::string text = sshRepairedUTF8(notAfter->contents.remaining());
    if (text.empty() || text.back() != 'Z') return std::nullopt;
    text.pop_back();
    // Must precede std::stoi and the digit arithmetic below, which rely on plain digits. It also
    // turns away fractions and time offsets.
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    int year = 0;
    std::string_view rest;
    // Tag 24 is GeneralizedTime with a four-digit year, tag 23 UTCTime with two digits, where 49
    // means 2049 and 50 means 1950. Either way rest holds the ten digits from month to second,
    // which pair reads two at a time.
    if (notAfter->tag == 24 && text.size() == 14) {
        year = std::stoi(text.substr(0, 4));
        rest = std::string_view(text).substr(4);
    } else if (notAfter->tag == 23 && text.size() == 12) {
        const int yy = std::stoi(text.substr(0, 2));
        year = yy > 49 ? 1900 + yy : 2000 + yy;
        rest = std::string_view(text).substr(2);
    } else {
        return std::nullopt;
    }
    const auto pair = [&](std::size_t i) { return (rest[2 * i] - '0') * 10 + (rest[2 * i + 1] - '0'); };
    const int month = pair(0), day = pair(1), hour = pair(2), minute = pair(3), second = pair(4);
    using namespace std::chrono;
    const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                              std::chrono::day(static_cast<unsigned>(day))};
    // ok() refuses impossible days such as 30 February. A leap second written as 60 is refused
    // too.
    if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    return sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
}

std::optional<std::string> certificateDisplayName(KeyBytesView der) {
    const std::optional<platform::crypto::Certificate> certificate = platform::crypto::Certificate::createWithData(der);
    if (!certificate) return std::nullopt;
    // An empty common name is treated like a missing one, so the subject summary takes its place.
    if (std::optional<std::string> name = certificate->commonName(); name && !name->empty()) return name;
    return certificate->subjectSummary();
}

std::string isoDay(CertificateDate date) {
    return internetdate::format(Date::fromTimeIntervalSince1970(static_cast<double>(date.time_since_epoch().count())),
                                internetdate::Form::day);
}

} // namespace muvelo
