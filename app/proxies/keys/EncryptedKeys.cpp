/*
 * Decrypts private keys from three containers, each with its own entry point:
 * decryptOpenSSHPrivateSection, decryptLegacyPEM and decryptPKCS8. Each one reads its cipher
 * parameters, asks for a passphrase, derives the key and then decrypts. The last two share the
 * PEMCipher table with its key and block lengths, and both finish in cbcDecrypt, where the padding
 * shows whether the passphrase fits. Problems are thrown as KeyImportError through encFail, and
 * the CryptoErrors caught here are turned into one of its cases. Derived keys and plaintext are
 * held in SecureBytes.
 */
#include "app/proxies/keys/EncryptedKeys.h"

#include "platform/crypto/AEAD.h"
#include "platform/crypto/BlockCipher.h"
#include "platform/crypto/CryptoError.h"
#include "platform/crypto/KeyDerivation.h"
#include "shared/protocols/crypto/DER.h"
#include "shared/protocols/ssh/SSHWire.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace muvelo {

namespace encrypted_local {

using platform::crypto::SecureBytes;
using EncProblem = KeyImportProblem::Case;

[[noreturn]] void encFail(EncProblem problem) { throw KeyImportError(problem); }

// Views the string's own memory without a copy, so the text must outlive the result.
KeyBytesView utf8(const std::string& text) { return {reinterpret_cast<const uint8_t*>(text.data()), text.size()}; }

std::string_view trimHorizontal(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Ties a cipher to both of its spellings: the DEK-Info name in legacy PEM and the object
// identifier in PBES2. Only the first oidLength bytes of oid count, because the 8-byte identifier
// of DES-EDE3-CBC is filled up with a zero.
struct PEMCipherRow {
    PEMCipher cipher;
    std::string_view dekInfoName;
    std::array<uint8_t, 9> oid;
    std::size_t oidLength;
};

constexpr std::array<PEMCipherRow, 4> pemCiphers{{
    {PEMCipher::aes128CBC, "AES-128-CBC", {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x02}, 9},
    {PEMCipher::aes192CBC, "AES-192-CBC", {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x16}, 9},
    {PEMCipher::aes256CBC, "AES-256-CBC", {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x2A}, 9},
    {PEMCipher::desEDE3CBC, "DES-EDE3-CBC", {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x03, 0x07, 0}, 8},
}};

// The sizes are compared first, since std::equal walks the full length of oid and would otherwise
// read past a shorter content.
bool contentIs(KeyBytesView content, std::initializer_list<uint8_t> oid) {
    return content.size() == oid.size() && std::equal(oid.begin(), oid.end(), content.begin());
}

std::optional<PEMCipher> cipherOfOID(KeyBytesView content) {
    for (const PEMCipherRow& row : pemCiphers)
        if (content.size() == row.oidLength && std::equal(content.begin(), content.end(), row.oid.begin()))
            return row.cipher;
    return std::nullopt;
}

// Takes the next element and insists on its tag, so the parsers below can list the expected
// structure line by line. A missing element and a wrong tag both end as unreadable.
DERReader::Element encNextWithTag(DERReader& reader, uint8_t tag) {
    std::optional<DERReader::Element> element = reader.next();
    if (!element || element->tag != tag) encFail(EncProblem::unreadable);
    return std::move(*element);
}

// Returns a copy because callers pass temporary elements, whose view should not be used after the
// statement ends.
Bytes encContentOf(const DERReader::Element& element) {
    const KeyBytesView content = element.contents.remaining();
    return Bytes(content.begin(), content.end());
}

} // namespace encrypted_local

using namespace encrypted_local;

// Names are matched exactly, case included. The IV length counts towards the bytes to derive: 16
// for the CTR modes and 12 for the GCM modes.
std::optional<OpenSSHCipherParameters> openSSHCipherParameters(std::string_view cipherName) {
    using M = OpenSSHCipherParameters::Mode;
    if (cipherName == "aes128-ctr") return OpenSSHCipherParameters{16, 16, M::ctr};
    if (cipherName == "aes192-ctr") return OpenSSHCipherParameters{24, 16, M::ctr};
    if (cipherName == "aes256-ctr") return OpenSSHCipherParameters{32, 16, M::ctr};
    if (cipherName == "aes128-gcm@openssh.com") return OpenSSHCipherParameters{16, 12, M::gcm};
    if (cipherName == "aes256-gcm@openssh.com") return OpenSSHCipherParameters{32, 12, M::gcm};
    return std::nullopt;
}

SecureBytes decryptOpenSSHPrivateSection(KeyBytesView section, KeyBytesView tag, std::string_view cipherName,
                                         std::string_view kdfName, KeyBytesView kdfOptions,
                                         const std::optional<std::string>& passphrase) {
    const std::optional<OpenSSHCipherParameters> parameters = openSSHCipherParameters(cipherName);
    if (!parameters) encFail(EncProblem::unsupportedEncryption);
    if (kdfName != "bcrypt") encFail(EncProblem::unsupportedEncryption);
    // The bcrypt options are a length-prefixed salt followed by a 32-bit round count, and must be
    // read in that order.
    SSHWireReader options(kdfOptions);
    const std::optional<SSHByteView> salt = options.readString();
    const std::optional<uint32_t> rounds = options.readUInt32();
    if (!salt || !rounds) encFail(EncProblem::unreadable);
    if (!hasPassphrase(passphrase)) encFail(EncProblem::needsPassphrase);
    if (*rounds > maximumBcryptRounds) encFail(EncProblem::tooManyRounds);
    // Key and IV come from a single derivation. For aes256-ctr that is 32 + 16 = 48 bytes, the
    // first 32 being the key and the rest the IV. Input that bcryptPBKDF refuses, such as 0 rounds
    // or an empty salt, is reported as unreadable.
    const std::optional<SecureBytes> derived =
        bcryptPBKDF(utf8(*passphrase), *salt, *rounds, parameters->keyLength + parameters->ivLength);
    if (!derived) encFail(EncProblem::unreadable);
    // Both are views into derived, which has to stay alive until decryption is done.
    const KeyBytesView key = derived->view().first(parameters->keyLength);
    const KeyBytesView iv = derived->view().subspan(parameters->keyLength);
    try {
        if (parameters->mode == OpenSSHCipherParameters::Mode::ctr) {
            // CTR carries no tag, so a wrong passphrase goes unnoticed here and yields garbled
            // bytes; the caller has to recognise them. The tag argument is not used in this mode.
            SecureBytes plain(section);
            platform::crypto::AESCTRStream stream(key, iv);
            stream.apply(plain.mutableView());
            return plain;
        }
        if (tag.size() != 16) encFail(EncProblem::unreadable);
        platform::crypto::AESGCM gcm(key);
        // The inner try separates the two meanings of a CryptoError: a failed open is taken as a
        // wrong passphrase, while a failure to set up the cipher falls to the outer handler as
        // unreadable.
        try {
            return SecureBytes(gcm.open(iv, section, tag));
        } catch (const platform::crypto::CryptoError&) {
            encFail(EncProblem::wrongPassphrase);
        }
    } catch (const platform::crypto::CryptoError&) {
        encFail(EncProblem::unreadable);
    }
}

std::size_t keyLength(PEMCipher cipher) {
    switch (cipher) {
    case PEMCipher::aes128CBC: return 16;
    case PEMCipher::aes192CBC: return 24;
    case PEMCipher::aes256CBC: return 32;
    // Triple DES takes three 8-byte keys.
    case PEMCipher::desEDE3CBC: return 24;
    }
    return 32;
}

// Also the IV length that readDEKInfo and PBES2Parameters::parse require.
std::size_t blockLength(PEMCipher cipher) { return cipher == PEMCipher::desEDE3CBC ? 8 : 16; }

// Searches within the value, since the word follows a number there, as in "4,ENCRYPTED".
bool hasEncryptedProcType(const std::map<std::string, std::string>& headers) {
    const auto procType = headers.find("Proc-Type");
    return procType != headers.end() && procType->second.find("ENCRYPTED") != std::string::npos;
}

// Splits a value such as "AES-128-CBC,<32 hex digits>" at the first comma. A missing header, a
// missing comma or an unknown cipher name is unsupportedEncryption, while a bad IV is unreadable.
DEKInfo readDEKInfo(const std::map<std::string, std::string>& headers) {
    const auto header = headers.find("DEK-Info");
    if (header == headers.end()) encFail(EncProblem::unsupportedEncryption);
    const std::string_view value = header->second;
    const std::size_t comma = value.find(',');
    if (comma == std::string_view::npos) encFail(EncProblem::unsupportedEncryption);
    std::string name(trimHorizontal(value.substr(0, comma)));
    // Upper case matches the spelling in pemCiphers, so the header's own case does not matter.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
    const auto row = std::find_if(pemCiphers.begin(), pemCiphers.end(),
                                  [&](const PEMCipherRow& r) { return r.dekInfoName == name; });
    if (row == pemCiphers.end()) encFail(EncProblem::unsupportedEncryption);
    const std::string_view hex = trimHorizontal(value.substr(comma + 1));
    Bytes iv(hex.size() / 2);
    // The odd-length test must stay in front of hexDecode, as iv has room for whole pairs only. 32
    // digits give the 16 bytes AES needs, 16 digits the 8 bytes of triple DES.
    if (hex.size() % 2 != 0 || !hexDecode(hex, iv.data()) || iv.size() != blockLength(row->cipher))
        encFail(EncProblem::unreadable);
    return DEKInfo{row->cipher, std::move(iv)};
}

SecureBytes decryptLegacyPEM(const std::map<std::string, std::string>& headers, KeyBytesView body,
                             const std::optional<std::string>& passphrase) {
    const DEKInfo info = readDEKInfo(headers);
    if (!hasPassphrase(passphrase)) encFail(EncProblem::needsPassphrase);
    using platform::crypto::MD5;
    // The IV doubles as the salt, but only its first 8 bytes. readDEKInfo has made sure that there
    // are at least 8.
    const KeyBytesView salt = KeyBytesView(info.iv).first(8);
    SecureBytes key;
    SecureBytes previous;
    // Each round hashes the previous digest, the passphrase and the salt, and adds 16 bytes;
    // previous is empty in the first round. AES-128 needs one round. A 24-byte key needs two, and
    // the 32 bytes they give are cut back by the resize below.
    while (key.size() < keyLength(info.cipher)) {
        MD5 digest;
        digest.update(previous.view());
        digest.update(utf8(*passphrase));
        digest.update(salt);
        previous = SecureBytes(digest.finalize());
        key.append(previous.view());
    }
    key.resize(keyLength(info.cipher));
    return cbcDecrypt(body, info.cipher, key.view(), info.iv);
}

// Readers advance as elements are taken, so the statements must follow the order of the fields in
// the encoding. No passphrase is involved, which lets decryptPKCS8 report an unsupported file
// before asking for one.
PBES2Parameters PBES2Parameters::parse(KeyBytesView encryptedPrivateKeyInfo) {
    DERReader outer(Bytes(encryptedPrivateKeyInfo.begin(), encryptedPrivateKeyInfo.end()));
    DERReader::Element info = encNextWithTag(outer, 0x30);
    DERReader::Element algorithm = encNextWithTag(info.contents, 0x30);
    const DERReader::Element encryptedData = encNextWithTag(info.contents, 0x04);
    const Bytes schemeOID = encContentOf(encNextWithTag(algorithm.contents, 0x06));
    if (!contentIs(schemeOID, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0D}))
        encFail(EncProblem::unsupportedEncryption);
    DERReader::Element parameters = encNextWithTag(algorithm.contents, 0x30);
    DERReader::Element derivation = encNextWithTag(parameters.contents, 0x30);
    DERReader::Element scheme = encNextWithTag(parameters.contents, 0x30);
    const Bytes derivationOID = encContentOf(encNextWithTag(derivation.contents, 0x06));
    if (!contentIs(derivationOID, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0C}))
        encFail(EncProblem::unsupportedEncryption);
    const std::optional<PEMCipher> cipher = cipherOfOID(encContentOf(encNextWithTag(scheme.contents, 0x06)));
    if (!cipher) encFail(EncProblem::unsupportedEncryption);
    Bytes iv = encContentOf(encNextWithTag(scheme.contents, 0x04));

    DERReader::Element pbkdf2 = encNextWithTag(derivation.contents, 0x30);
    Bytes salt = encContentOf(encNextWithTag(pbkdf2.contents, 0x04));
    const std::optional<Bytes> count = pbkdf2.contents.readInteger();
    if (!count) encFail(EncProblem::unreadable);
    if (iv.size() != blockLength(*cipher)) encFail(EncProblem::unreadable);
    if (count->empty()) encFail(EncProblem::unreadable);
    // Must precede the loop, since a fifth byte would push the top bits out of the 32-bit value
    // and a huge count could look small. The bytes 08 00 give 2048.
    if (count->size() > 4) encFail(EncProblem::tooManyRounds);
    uint32_t iterations = 0;
    for (uint8_t byte : *count) iterations = iterations << 8 | byte;
    if (iterations > maximumPBKDF2Iterations) encFail(EncProblem::tooManyRounds);

    // The key length is optional, but if given it must be the cipher's own, such as 32 for
    // AES-256. This relies on readInteger leaving an element that is not an INTEGER in place, as
    // the PRF field may come directly after the count.
    if (std::optional<Bytes> length = pbkdf2.contents.readInteger()) {
        if (length->size() > 1 || (length->empty() ? 0 : (*length)[0]) != keyLength(*cipher))
            encFail(EncProblem::unsupportedEncryption);
    }
    using platform::crypto::DigestAlgorithm;
    // SHA-1 is the standard's default when the PRF field is absent.
    DigestAlgorithm prf = DigestAlgorithm::sha1;
    std::optional<DERReader::Element> prfField = pbkdf2.contents.next();
    if (prfField && prfField->tag == 0x30) {
        std::optional<DERReader::Element> oid = prfField->contents.next();
        if (!oid || oid->tag != 0x06) encFail(EncProblem::unsupportedEncryption);
        const Bytes content = encContentOf(*oid);
        static constexpr std::array<uint8_t, 7> hmacPrefix{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02};
        // The identifier must be the 7-byte prefix plus one byte, and that last byte picks the
        // hash in the switch.
        if (content.size() != 8 || !std::equal(hmacPrefix.begin(), hmacPrefix.end(), content.begin()))
            encFail(EncProblem::unsupportedEncryption);
        switch (content[7]) {
        case 7: prf = DigestAlgorithm::sha1; break;
        case 8: prf = DigestAlgorithm::sha224; break;
        case 9: prf = DigestAlgorithm::sha256; break;
        case 10: prf = DigestAlgorithm::sha384; break;
        case 11: prf = DigestAlgorithm::sha512; break;
        default: encFail(EncProblem::unsupportedEncryption);
        }
    }
    return PBES2Parameters{std::move(salt), iterations, prf, *cipher, std::move(iv), encContentOf(encryptedData)};
}

SecureBytes decryptPKCS8(KeyBytesView encryptedPrivateKeyInfo, const std::optional<std::string>& passphrase) {
    const PBES2Parameters parameters = PBES2Parameters::parse(encryptedPrivateKeyInfo);
    if (!hasPassphrase(passphrase)) encFail(EncProblem::needsPassphrase);
    SecureBytes key;
    try {
        key = platform::crypto::PBKDF2::deriveKey(parameters.prf, utf8(*passphrase), parameters.salt,
                                                  parameters.iterations, keyLength(parameters.cipher));
    } catch (const platform::crypto::CryptoError&) {
        // The parameters have already been parsed, so a refusal from the derivation is reported as
        // a scheme that can't be used, not as a damaged file.
        encFail(EncProblem::unsupportedEncryption);
    }
    return cbcDecrypt(parameters.encryptedData, parameters.cipher, key.view(), parameters.iv);
}

SecureBytes cbcDecrypt(KeyBytesView ciphertext, PEMCipher cipher, KeyBytesView key, KeyBytesView iv) {
    const std::size_t block = blockLength(cipher);
    // Refusing empty input here also protects the read of the last plaintext byte below, where
    // size() - 1 would wrap around.
    if (ciphertext.empty() || ciphertext.size() % block != 0) encFail(EncProblem::unreadable);
    SecureBytes plain;
    try {
        using platform::crypto::CBCAlgorithm;
        plain = platform::crypto::BlockCipherCBC::decrypt(
            cipher == PEMCipher::desEDE3CBC ? CBCAlgorithm::tripleDES : CBCAlgorithm::aes, key, iv, ciphertext);
    } catch (const platform::crypto::CryptoError&) {
        encFail(EncProblem::unreadable);
    }
    // Expects decrypt to leave the padding in place; a different size would mean that the bytes
    // checked below are not the padding.
    if (plain.size() != ciphertext.size()) encFail(EncProblem::unreadable);
    // The last byte states how many bytes to drop, and each of those must hold the same value: a
    // plaintext ending in 03 03 03 loses three bytes. Padding runs from 1 to a full block, so 0 is
    // invalid. A wrong key can still end in a valid pattern by chance, so callers have to parse
    // the result with care.
    const uint8_t padding = plain[plain.size() - 1];
    if (padding < 1 || padding > block) encFail(EncProblem::wrongPassphrase);
    for (std::size_t i = plain.size() - padding; i < plain.size(); ++i)
        if (plain[i] != padding) encFail(EncProblem::wrongPassphrase);
    plain.resize(plain.size() - padding);
    return plain;
}

} // namespace muvelo
