#pragma once

// Encrypted private keys: OpenSSH private sections under AES keyed by bcrypt_pbkdf, legacy PEM with
// "DEK-Info", and PKCS #8 PBES2 with PBKDF2. The work one read may cost is bounded (bcrypt rounds and
// PBKDF2 iterations), and a passphrase is asked for only once the parameters are known to be usable.

#include "app/entities/KeyImportProblem.h"
#include "platform/crypto/Digest.h"
#include "platform/crypto/SecureBytes.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace muvelo {

inline constexpr uint32_t maximumBcryptRounds = 256;
inline constexpr uint32_t maximumPBKDF2Iterations = 5'000'000;

struct OpenSSHCipherParameters {
    enum class Mode { ctr, gcm };
    std::size_t keyLength;
    std::size_t ivLength;
    Mode mode;
};
std::optional<OpenSSHCipherParameters> openSSHCipherParameters(std::string_view cipherName);

platform::crypto::SecureBytes decryptOpenSSHPrivateSection(KeyBytesView section, KeyBytesView tag,
                                                           std::string_view cipherName, std::string_view kdfName,
                                                           KeyBytesView kdfOptions,
                                                           const std::optional<std::string>& passphrase);

// Nothing when an input is out of range: rounds 0, an empty passphrase or salt, an output of 0 or more
// than 1024 bytes.
std::optional<platform::crypto::SecureBytes> bcryptPBKDF(KeyBytesView passphrase, KeyBytesView salt,
                                                         uint32_t rounds, std::size_t outputLength);

enum class PEMCipher { aes128CBC, aes192CBC, aes256CBC, desEDE3CBC };
std::size_t keyLength(PEMCipher cipher);
std::size_t blockLength(PEMCipher cipher);

bool hasEncryptedProcType(const std::map<std::string, std::string>& headers);

struct DEKInfo {
    PEMCipher cipher;
    Bytes iv;
};
DEKInfo readDEKInfo(const std::map<std::string, std::string>& headers);

platform::crypto::SecureBytes decryptLegacyPEM(const std::map<std::string, std::string>& headers, KeyBytesView body,
                                               const std::optional<std::string>& passphrase);

struct PBES2Parameters {
    Bytes salt;
    uint32_t iterations = 0;
    platform::crypto::DigestAlgorithm prf = platform::crypto::DigestAlgorithm::sha1;
    PEMCipher cipher = PEMCipher::aes256CBC;
    Bytes iv;
    Bytes encryptedData;

    static PBES2Parameters parse(KeyBytesView encryptedPrivateKeyInfo);
};

platform::crypto::SecureBytes decryptPKCS8(KeyBytesView encryptedPrivateKeyInfo,
                                           const std::optional<std::string>& passphrase);

// PKCS #7 padding removed; a padding that is not valid is wrongPassphrase.
platform::crypto::SecureBytes cbcDecrypt(KeyBytesView ciphertext, PEMCipher cipher, KeyBytesView key,
                                         KeyBytesView iv);

} // namespace muvelo
