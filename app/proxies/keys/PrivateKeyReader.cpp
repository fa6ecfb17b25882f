#include "app/proxies/keys/PrivateKeyReader.h"

#include "app/proxies/keys/EncryptedKeys.h"
#include "platform/crypto/Curve25519.h"
#include "platform/crypto/SecKey.h"
#include "shared/protocols/crypto/DER.h"
#include "shared/protocols/ssh/SSHWire.h"

#include <algorithm>
#include <array>

namespace muvelo {

namespace pemkeys_local {

using platform::crypto::Curve;
using Problem = KeyImportProblem::Case;

[[noreturn]] void fail(Problem problem) { throw KeyImportError(problem); }
[[noreturn]] void failUnsupported(UnsupportedKeyKind kind) { throw KeyImportError(KeyImportProblem::unsupported(kind)); }

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The byte length of a line break at `i`, 0 when there is none.
std::size_t newlineLength(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\v' || c == '\f') return 1;
    if (c == '\r') return i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) return 2;
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
        const auto d = static_cast<unsigned char>(text[i + 2]);
        if (d == 0xA8 || d == 0xA9) return 3;
    }
    return 0;
}

// The byte length of horizontal white space (a Unicode space separator or a tab) starting at `i`.
std::size_t spaceLengthAt(std::string_view text, std::size_t i) {
    const auto at = [&](std::size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0; };
    const unsigned char c = at(i);
    if (c == ' ' || c == '\t') return 1;
    if (c == 0xC2 && at(i + 1) == 0xA0) return 2;
    if (c == 0xE1 && at(i + 1) == 0x9A && at(i + 2) == 0x80) return 3;
    if (c == 0xE2 && at(i + 1) == 0x80 && ((at(i + 2) >= 0x80 && at(i + 2) <= 0x8A) || at(i + 2) == 0xAF)) return 3;
    if (c == 0xE2 && at(i + 1) == 0x81 && at(i + 2) == 0x9F) return 3;
    if (c == 0xE3 && at(i + 1) == 0x80 && at(i + 2) == 0x80) return 3;
    return 0;
}

std::string_view trimSpaces(std::string_view text) {
    for (std::size_t n; !text.empty() && (n = spaceLengthAt(text, 0)) > 0;) text.remove_prefix(n);
    // From the end: the space separators are at most three bytes long.
    for (bool trimmed = true; trimmed && !text.empty();) {
        trimmed = false;
        for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n)
            if (spaceLengthAt(text, text.size() - n) == n) {
                text.remove_suffix(n);
                trimmed = true;
                break;
            }
    }
    return text;
}

std::vector<std::string_view> pemLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size();) {
        const std::size_t n = i < text.size() ? newlineLength(text, i) : 1;
        if (n == 0) {
            ++i;
            continue;
        }
        const std::string_view line = trimSpaces(text.substr(start, i - start));
        if (!line.empty()) lines.push_back(line);
        i += n;
        start = i;
    }
    return lines;
}

// Object identifiers as their DER contents.
constexpr std::array<uint8_t, 8> oidP256{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr std::array<uint8_t, 5> oidP384{0x2B, 0x81, 0x04, 0x00, 0x22};
constexpr std::array<uint8_t, 5> oidP521{0x2B, 0x81, 0x04, 0x00, 0x23};
constexpr std::array<uint8_t, 9> oidRSA{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
constexpr std::array<uint8_t, 7> oidECPublicKey{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr std::array<uint8_t, 3> oidEd25519{0x2B, 0x65, 0x70};
constexpr std::array<uint8_t, 3> oidEd448{0x2B, 0x65, 0x71};
constexpr std::array<uint8_t, 7> oidDSA{0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x01};

template <std::size_t N>
bool isOID(KeyBytesView content, const std::array<uint8_t, N>& oid) {
    return content.size() == N && std::equal(oid.begin(), oid.end(), content.begin());
}

// Nothing for an identifier that is no curve of ours.
std::optional<Curve> curveOfOID(KeyBytesView content) {
    if (isOID(content, oidP256)) return Curve::p256;
    if (isOID(content, oidP384)) return Curve::p384;
    if (isOID(content, oidP521)) return Curve::p521;
    return std::nullopt;
}

ProxyKeyMaterial::Kind kindOf(Curve curve) {
    switch (curve) {
    case Curve::p256: return ProxyKeyMaterial::Kind::p256;
    case Curve::p384: return ProxyKeyMaterial::Kind::p384;
    case Curve::p521: return ProxyKeyMaterial::Kind::p521;
    }
    return ProxyKeyMaterial::Kind::p256;
}

Bytes toBytes(KeyBytesView view) { return Bytes(view.begin(), view.end()); }

DERReader readerOver(KeyBytesView der) { return DERReader(toBytes(der)); }

DERReader::Element nextWithTag(DERReader& reader, uint8_t tag) {
    std::optional<DERReader::Element> element = reader.next();
    if (!element || element->tag != tag) fail(Problem::unreadable);
    return std::move(*element);
}

Bytes nextInteger(DERReader& reader) {
    std::optional<Bytes> value = reader.readInteger();
    if (!value) fail(Problem::unreadable);
    return std::move(*value);
}

Bytes contentOf(const DERReader::Element& element) { return toBytes(element.contents.remaining()); }

// Steps shared by PKCS #1 and OpenSSH RSA keys: the CRT exponents recomputed from d, the key encoded
// again in PKCS #1 order and checked.
ProxyKeyMaterial rsaKeyFromNumbers(const Bytes& n, const Bytes& e, const Bytes& d, const Bytes& p, const Bytes& q,
                                   const Bytes& coefficient) {
    const std::optional<Bytes> pMinusOne = keynumbers::minusOne(p);
    const std::optional<Bytes> qMinusOne = keynumbers::minusOne(q);
    if (!pMinusOne || !qMinusOne || pMinusOne->empty() || qMinusOne->empty()) fail(Problem::unreadable);
    const Bytes dp = keynumbers::modulo(d, *pMinusOne);
    const Bytes dq = keynumbers::modulo(d, *qMinusOne);
    const Bytes zero;
    platform::crypto::SecureBytes encoded(DERReader::encodeSequence({
        DERReader::encodeInteger(zero), DERReader::encodeInteger(n), DERReader::encodeInteger(e),
        DERReader::encodeInteger(d), DERReader::encodeInteger(p), DERReader::encodeInteger(q),
        DERReader::encodeInteger(dp), DERReader::encodeInteger(dq), DERReader::encodeInteger(coefficient)}));
    if (!rsaKeyPassesSelfCheck(encoded.view())) fail(Problem::unreadable);
    return ProxyKeyMaterial{ProxyKeyMaterial::Kind::rsa, encoded.copyBytes(), {}};
}

ProxyKeyMaterial ecKeyFrom(KeyBytesView scalar, Curve curve, const std::optional<Bytes>& expectedPublic) {
    std::optional<ECKeyMaterial> material = ecKeyMaterial(scalar, curve);
    if (!material) fail(Problem::unreadable);
    if (expectedPublic && *expectedPublic != material->publicX963) fail(Problem::unreadable);
    return ProxyKeyMaterial{kindOf(curve), std::move(material->privateX963), {}};
}

std::optional<Curve> curveOfSSHName(std::string_view name) {
    if (name == "nistp256") return Curve::p256;
    if (name == "nistp384") return Curve::p384;
    if (name == "nistp521") return Curve::p521;
    return std::nullopt;
}

template <class T>
T need(std::optional<T> value) {
    if (!value) fail(Problem::unreadable);
    return std::move(*value);
}

constexpr std::string_view openSSHMagic{"openssh-key-v1\0", 15};

bool hasOpenSSHMagic(KeyBytesView bytes) {
    return bytes.size() >= openSSHMagic.size() &&
           std::equal(openSSHMagic.begin(), openSSHMagic.end(), bytes.begin(),
                      [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
}

ProxyKeyMaterial readOpenSSHPrivateSection(KeyBytesView section) {
    SSHWireReader reader(section);
    const uint32_t check1 = need(reader.readUInt32());
    const uint32_t check2 = need(reader.readUInt32());
    if (check1 != check2) fail(Problem::wrongPassphrase);
    const std::string type = need(reader.readStrictText());
    if (type == "ssh-ed25519") {
        const SSHByteView publicKey = need(reader.readString());
        const SSHByteView privateKey = need(reader.readString());
        if (privateKey.size() != 64 || publicKey.size() != 32 ||
            !std::equal(publicKey.begin(), publicKey.end(), privateKey.begin() + 32))
            fail(Problem::unreadable);
        try {
            const platform::crypto::Ed25519::PrivateKey key(privateKey.first(32));
            const Bytes derived = key.publicKey().rawRepresentation();
            if (!std::equal(derived.begin(), derived.end(), publicKey.begin(), publicKey.end()))
                fail(Problem::unreadable);
        } catch (const platform::crypto::CryptoError&) {
            fail(Problem::unreadable);
        }
        return ProxyKeyMaterial{ProxyKeyMaterial::Kind::ed25519, toBytes(privateKey.first(32)), {}};
    }
    if (startsWith(type, "ecdsa-sha2-")) {
        const std::string curveName = need(reader.readStrictText());
        const std::optional<Curve> curve = curveOfSSHName(curveName);
        if (!curve || type != "ecdsa-sha2-" + curveName) failUnsupported(UnsupportedKeyKind::other);
        const SSHByteView point = need(reader.readString());
        const Bytes scalar = need(reader.readMPInt());
        return ecKeyFrom(scalar, *curve, toBytes(point));
    }
    if (type == "ssh-rsa") {
        const Bytes n = need(reader.readMPInt());
        const Bytes e = need(reader.readMPInt());
        const Bytes d = need(reader.readMPInt());
        const Bytes coefficient = need(reader.readMPInt());
        const Bytes p = need(reader.readMPInt());
        const Bytes q = need(reader.readMPInt());
        return rsaKeyFromNumbers(n, e, d, p, q, coefficient);
    }
    if (type == "ssh-dss") failUnsupported(UnsupportedKeyKind::dsa);
    if (startsWith(type, "sk-")) failUnsupported(UnsupportedKeyKind::securityKey);
    if (endsWith(type, "-cert-v01@openssh.com")) failUnsupported(UnsupportedKeyKind::certificate);
    failUnsupported(UnsupportedKeyKind::other);
}

ProxyKeyMaterial readByLabel(std::string_view label, KeyBytesView der) {
    if (label == "RSA PRIVATE KEY") return readPKCS1RSAKey(der);
    if (label == "EC PRIVATE KEY") return readSEC1ECKey(der, std::nullopt);
    if (label == "PRIVATE KEY") return readPKCS8Key(der);
    fail(Problem::unreadable);
}

// A plaintext that does not parse after a decryption means the passphrase was not the key's.
template <class Read>
ProxyKeyMaterial readDecrypted(Read read) {
    try {
        return read();
    } catch (const KeyImportError& error) {
        if (error.problem().problemCase == Problem::unreadable) fail(Problem::wrongPassphrase);
        throw;
    }
}

bool isUTF8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > text.size()) return false;
        uint32_t value = n == 1 ? c : c & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k) {
            const auto d = static_cast<unsigned char>(text[i + k]);
            if ((d >> 6) != 0x2) return false;
            value = value << 6 | (d & 0x3F);
        }
        const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (value < smallest[n] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}

} // namespace pemkeys_local

using namespace pemkeys_local;

std::vector<PEMBlock> PEMBlock::parse(std::string_view text) {
    std::vector<PEMBlock> blocks;
    if (text.size() > maximumTextByteCount) return blocks;
    std::optional<PEMBlock> open;
    std::string body;
    for (std::string_view line : pemLines(text)) {
        if (startsWith(line, "-----BEGIN ") && endsWith(line, "-----") && line.size() > 16) {
            open = PEMBlock{std::string(line.substr(11, line.size() - 16)), {}, {}};
            body.clear();
        } else if (startsWith(line, "-----END ") && endsWith(line, "-----") && line.size() > 14) {
            if (open && line.substr(9, line.size() - 14) == open->label) {
                if (std::optional<Bytes> der = base64Decoded(body)) {
                    open->der = std::move(*der);
                    blocks.push_back(std::move(*open));
                }
            }
            open.reset();
            body.clear();
        } else if (open) {
            const std::size_t colon = line.find(':');
            if (body.empty() && colon != std::string_view::npos)
                open->headers[std::string(line.substr(0, colon))] = std::string(trimSpaces(line.substr(colon + 1)));
            else
                body.append(line);
        }
    }
    return blocks;
}

std::vector<PEMBlock> privateKeyBlocks(KeyBytesView bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (text.size() > PEMBlock::maximumTextByteCount || !isUTF8(text)) return {};
    std::vector<PEMBlock> blocks = PEMBlock::parse(text);
    std::erase_if(blocks, [](const PEMBlock& block) { return !endsWith(block.label, "PRIVATE KEY"); });
    return blocks;
}

bool privateKeyBlockNeedsPassphrase(std::string_view label, const PEMHeaders& headers, KeyBytesView der) {
    if (label == "OPENSSH PRIVATE KEY") {
        if (!hasOpenSSHMagic(der)) return false;
        SSHWireReader reader(der.subspan(openSSHMagic.size()));
        const std::optional<std::string> cipher = reader.readStrictText();
        return cipher && *cipher != "none";
    }
    if (label == "DSA PRIVATE KEY") return false;
    try {
        if (hasEncryptedProcType(headers)) {
            readDEKInfo(headers);
            return true;
        }
        if (label == "ENCRYPTED PRIVATE KEY") {
            PBES2Parameters::parse(der);
            return true;
        }
    } catch (const KeyImportError&) {
        return false;
    }
    return false;
}

ProxyKeyMaterial readPrivateKeyBlock(std::string_view label, const PEMHeaders& headers, KeyBytesView der,
                                     const std::optional<std::string>& passphrase) {
    if (label == "DSA PRIVATE KEY") failUnsupported(UnsupportedKeyKind::dsa);
    if (hasEncryptedProcType(headers)) {
        const platform::crypto::SecureBytes plain = decryptLegacyPEM(headers, der, passphrase);
        return readDecrypted([&] { return readByLabel(label, plain.view()); });
    }
    if (label == "OPENSSH PRIVATE KEY") return readOpenSSHKey(der, passphrase);
    if (label == "ENCRYPTED PRIVATE KEY") {
        const platform::crypto::SecureBytes plain = decryptPKCS8(der, passphrase);
        return readDecrypted([&] { return readPKCS8Key(plain.view()); });
    }
    return readByLabel(label, der);
}

ProxyKeyMaterial readPKCS1RSAKey(KeyBytesView der) {
    DERReader outer = readerOver(der);
    DERReader::Element sequence = nextWithTag(outer, 0x30);
    DERReader& fields = sequence.contents;
    if (!nextInteger(fields).empty()) fail(Problem::unreadable);
    const Bytes n = nextInteger(fields);
    const Bytes e = nextInteger(fields);
    const Bytes d = nextInteger(fields);
    const Bytes p = nextInteger(fields);
    const Bytes q = nextInteger(fields);
    nextInteger(fields);
    nextInteger(fields);
    const Bytes coefficient = nextInteger(fields);
    return rsaKeyFromNumbers(n, e, d, p, q, coefficient);
}

bool rsaKeyPassesSelfCheck(KeyBytesView pkcs1) {
    using namespace platform::crypto;
    try {
        DERReader outer = readerOver(pkcs1);
        std::optional<DERReader::Element> sequence = outer.next();
        if (!sequence || sequence->tag != 0x30) return false;
        DERReader& fields = sequence->contents;
        std::optional<Bytes> version = fields.readInteger();
        std::optional<Bytes> n = fields.readInteger();
        fields.readInteger();
        fields.readInteger();
        std::optional<Bytes> p = fields.readInteger();
        std::optional<Bytes> q = fields.readInteger();
        // The library signs with the CRT and, when that result is wrong, quietly falls back to d mod n,
        // so primes that are not the modulus' would pass the signature below.
        if (!version || !n || !p || !q || n->empty() || keynumbers::compare(keynumbers::product(*p, *q), *n) != 0)
            return false;
        const SecKey key = SecKey::createWithData(pkcs1, SecKeyType::rsa, SecKeyClass::privateKey);
        const SecKey publicKey = key.publicKey();
        static constexpr std::string_view text = "muvelo key check";
        const ByteView message(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        const Bytes signature = key.createSignature(SecKeyAlgorithm::rsaSignatureMessagePKCS1v15SHA256, message);
        return publicKey.verifySignature(SecKeyAlgorithm::rsaSignatureMessagePKCS1v15SHA256, message, signature);
    } catch (...) {
        return false;
    }
}

std::optional<ECKeyMaterial> ecKeyMaterial(KeyBytesView scalar, Curve curve) {
    using namespace platform::crypto;
    Bytes raw = keynumbers::minimal(scalar);
    const std::size_t field = fieldByteCount(curve);
    if (raw.size() > field) return std::nullopt;
    raw.insert(raw.begin(), field - raw.size(), 0);
    try {
        const ECPrivateKey key = ECPrivateKey::fromRaw(curve, raw);
        secureZero(raw);
        return ECKeyMaterial{key.x963Representation().copyBytes(), key.publicKey().x963Representation()};
    } catch (const CryptoError&) {
        secureZero(raw);
        return std::nullopt;
    }
}

ProxyKeyMaterial readSEC1ECKey(KeyBytesView der, std::optional<Curve> curve) {
    DERReader outer = readerOver(der);
    DERReader::Element sequence = nextWithTag(outer, 0x30);
    DERReader& fields = sequence.contents;
    const Bytes version = nextInteger(fields);
    if (version != Bytes{1}) fail(Problem::unreadable);
    const Bytes scalar = contentOf(nextWithTag(fields, 0x04));
    std::optional<Curve> named;
    std::optional<Bytes> expectedPublic;
    std::optional<DERReader::Element> element = fields.next();
    if (element && element->tag == 0xA0) {
        std::optional<DERReader::Element> oid = element->contents.next();
        if (oid && oid->tag == 0x06) {
            named = curveOfOID(oid->contents.remaining());
            if (!named) failUnsupported(UnsupportedKeyKind::other);
        }
        element = fields.next();
    }
    if (element && element->tag == 0xA1) {
        std::optional<DERReader::Element> bits = element->contents.next();
        if (bits && bits->tag == 0x03) {
            const KeyBytesView content = bits->contents.remaining();
            if (!content.empty() && content[0] == 0) expectedPublic = toBytes(content.subspan(1));
        }
    }
    std::optional<Curve> chosen = named ? named : curve;
    if (!chosen) {
        switch (scalar.size()) {
        case 32: chosen = Curve::p256; break;
        case 48: chosen = Curve::p384; break;
        case 65:
        case 66: chosen = Curve::p521; break;
        default: fail(Problem::unreadable);
        }
    }
    return ecKeyFrom(scalar, *chosen, expectedPublic);
}

ProxyKeyMaterial readPKCS8Key(KeyBytesView der) {
    DERReader outer = readerOver(der);
    DERReader::Element sequence = nextWithTag(outer, 0x30);
    DERReader& fields = sequence.contents;
    if (nextInteger(fields).size() > 1) fail(Problem::unreadable);
    DERReader::Element algorithm = nextWithTag(fields, 0x30);
    const Bytes oid = contentOf(nextWithTag(algorithm.contents, 0x06));
    const Bytes privateKey = contentOf(nextWithTag(fields, 0x04));
    if (isOID(oid, oidRSA)) return readPKCS1RSAKey(privateKey);
    if (isOID(oid, oidECPublicKey)) {
        std::optional<Curve> curve;
        std::optional<DERReader::Element> parameter = algorithm.contents.next();
        if (parameter && parameter->tag == 0x06) {
            curve = curveOfOID(parameter->contents.remaining());
            if (!curve) failUnsupported(UnsupportedKeyKind::other);
        }
        return readSEC1ECKey(privateKey, curve);
    }
    if (isOID(oid, oidEd25519)) {
        DERReader inner = readerOver(privateKey);
        std::optional<DERReader::Element> seed = inner.next();
        if (!seed || seed->tag != 0x04 || seed->contents.remaining().size() != 32) fail(Problem::unreadable);
        return ProxyKeyMaterial{ProxyKeyMaterial::Kind::ed25519, contentOf(*seed), {}};
    }
    if (isOID(oid, oidEd448)) failUnsupported(UnsupportedKeyKind::ed448);
    if (isOID(oid, oidDSA)) failUnsupported(UnsupportedKeyKind::dsa);
    failUnsupported(UnsupportedKeyKind::other);
}

ProxyKeyMaterial readOpenSSHKey(KeyBytesView container, const std::optional<std::string>& passphrase) {
    if (!hasOpenSSHMagic(container)) fail(Problem::unreadable);
    SSHWireReader reader(container.subspan(openSSHMagic.size()));
    const std::string cipher = need(reader.readStrictText());
    const std::string kdf = need(reader.readStrictText());
    const SSHByteView kdfOptions = need(reader.readString());
    if (need(reader.readUInt32()) != 1) fail(Problem::unreadable);
    need(reader.readString());
    const SSHByteView section = need(reader.readString());
    if (cipher == "none") {
        if (kdf != "none") fail(Problem::unreadable);
        return readOpenSSHPrivateSection(section);
    }
    SSHByteView tag;
    const std::optional<OpenSSHCipherParameters> parameters = openSSHCipherParameters(cipher);
    if (parameters && parameters->mode == OpenSSHCipherParameters::Mode::gcm && reader.remaining() >= 16)
        tag = need(reader.readBytes(16));
    const platform::crypto::SecureBytes plain =
        decryptOpenSSHPrivateSection(section, tag, cipher, kdf, kdfOptions, passphrase);
    return readOpenSSHPrivateSection(plain.view());
}

std::optional<Bytes> publicKeyBytes(const ProxyKeyMaterial& key) {
    using K = ProxyKeyMaterial::Kind;
    if (key.kind == K::p256 || key.kind == K::p384 || key.kind == K::p521) {
        const Curve curve = key.kind == K::p256 ? Curve::p256 : key.kind == K::p384 ? Curve::p384 : Curve::p521;
        try {
            return platform::crypto::ECPrivateKey::fromX963(curve, key.privateKey).publicKey().x963Representation();
        } catch (const platform::crypto::CryptoError&) {
            return std::nullopt;
        }
    }
    if (key.kind != K::rsa) return std::nullopt;
    DERReader outer = readerOver(key.privateKey);
    std::optional<DERReader::Element> sequence = outer.next();
    if (!sequence || sequence->tag != 0x30) return std::nullopt;
    std::optional<Bytes> version = sequence->contents.readInteger();
    std::optional<Bytes> n = sequence->contents.readInteger();
    std::optional<Bytes> e = sequence->contents.readInteger();
    if (!version || !version->empty() || !n || !e) return std::nullopt;
    return DERReader::encodeSequence({DERReader::encodeInteger(*n), DERReader::encodeInteger(*e)});
}

namespace pemkeys_local {

bool sshNeedsPassphrase(KeyBytesView bytes) {
    const std::vector<PEMBlock> blocks = privateKeyBlocks(bytes);
    return !blocks.empty() && privateKeyBlockNeedsPassphrase(blocks[0].label, blocks[0].headers, blocks[0].der);
}

ProxyKeyMaterial sshRead(KeyBytesView bytes, const std::optional<std::string>& passphrase) {
    const std::vector<PEMBlock> blocks = privateKeyBlocks(bytes);
    if (blocks.empty()) fail(Problem::unreadable);
    return readPrivateKeyBlock(blocks[0].label, blocks[0].headers, blocks[0].der, passphrase);
}

} // namespace pemkeys_local

KeyMaterialReader sshPrivateKeyReader() { return KeyMaterialReader{&sshNeedsPassphrase, &sshRead}; }

namespace keynumbers {

Bytes minimal(KeyBytesView value) {
    std::size_t zeros = 0;
    while (zeros < value.size() && value[zeros] == 0) ++zeros;
    return Bytes(value.begin() + static_cast<std::ptrdiff_t>(zeros), value.end());
}

int compare(KeyBytesView a, KeyBytesView b) {
    const Bytes x = minimal(a), y = minimal(b);
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    const int order = std::memcmp(x.data(), y.data(), x.size());
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

std::optional<Bytes> minusOne(KeyBytesView value) {
    Bytes result = minimal(value);
    if (result.empty()) return std::nullopt;
    for (std::size_t i = result.size(); i-- > 0;) {
        if (result[i] != 0) {
            --result[i];
            break;
        }
        result[i] = 0xFF;
    }
    return minimal(result);
}

// Bitwise long division: the remainder r stays below the divisor, so it fits the divisor's length
// plus one byte.
Bytes modulo(KeyBytesView value, KeyBytesView divisor) {
    const Bytes m = minimal(divisor);
    Bytes r(m.size() + 1, 0);
    for (uint8_t byte : value) {
        for (int bit = 7; bit >= 0; --bit) {
            uint8_t carry = static_cast<uint8_t>(byte >> bit & 1);
            for (std::size_t i = r.size(); i-- > 0;) {
                const uint8_t top = static_cast<uint8_t>(r[i] >> 7);
                r[i] = static_cast<uint8_t>(r[i] << 1 | carry);
                carry = top;
            }
            if (compare(r, m) >= 0) {
                // r -= m, aligned at the right.
                int borrow = 0;
                for (std::size_t i = 0; i < r.size(); ++i) {
                    const std::size_t ri = r.size() - 1 - i;
                    const int mi = i < m.size() ? m[m.size() - 1 - i] : 0;
                    int v = r[ri] - mi - borrow;
                    borrow = v < 0 ? 1 : 0;
                    r[ri] = static_cast<uint8_t>(v + (borrow ? 256 : 0));
                }
            }
        }
    }
    return minimal(r);
}

Bytes product(KeyBytesView a, KeyBytesView b) {
    const Bytes x = minimal(a), y = minimal(b);
    if (x.empty() || y.empty()) return {};
    // Little-endian digit positions: digit i of x is x[x.size() - 1 - i].
    std::vector<uint32_t> sum(x.size() + y.size() + 1, 0);
    for (std::size_t i = 0; i < x.size(); ++i) {
        uint32_t carry = 0;
        const uint32_t xi = x[x.size() - 1 - i];
        std::size_t j = 0;
        for (; j < y.size(); ++j) {
            const uint32_t v = sum[i + j] + xi * y[y.size() - 1 - j] + carry;
            sum[i + j] = v & 0xFF;
            carry = v >> 8;
        }
        for (std::size_t k = i + j; carry != 0; ++k) {
            const uint32_t v = sum[k] + carry;
            sum[k] = v & 0xFF;
            carry = v >> 8;
        }
    }
    Bytes result(sum.size());
    for (std::size_t k = 0; k < sum.size(); ++k) result[sum.size() - 1 - k] = static_cast<uint8_t>(sum[k]);
    return minimal(result);
}

} // namespace keynumbers

} // namespace muvelo
