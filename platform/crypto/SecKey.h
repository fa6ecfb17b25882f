#pragma once

#include "platform/crypto/SecureBytes.h"

#include <cstddef>
#include <memory>

namespace muvelo::platform::crypto {

namespace detail {
struct SecKeyAccess;
}

// The Security framework's key object: RSA and NIST elliptic-curve keys in their external
// representations (PKCS#1 DER; X9.63), signing and verifying with the named algorithms.
// Immutable; copies share the key; usable from several threads.
enum class SecKeyType { rsa, ecPrimeRandom };
enum class SecKeyClass { publicKey, privateKey };

enum class SecKeyAlgorithm {
    ecdsaSignatureMessageX962SHA256,
    ecdsaSignatureMessageX962SHA384,
    ecdsaSignatureMessageX962SHA512,
    rsaSignatureMessagePKCS1v15SHA256,
    rsaSignatureMessagePKCS1v15SHA512,
    rsaSignatureMessagePSSSHA256, // salt as long as the hash, MGF1 with the same hash
    rsaSignatureMessagePSSSHA384,
    rsaSignatureMessagePSSSHA512,
};

class SecKey {
public:
    // RSA: PKCS#1 RSAPrivateKey or RSAPublicKey DER. EC: X9.63, the curve chosen by length
    // (public 04‖X‖Y of 65, 97, 133 bytes; private 04‖X‖Y‖d of 97, 145, 199 bytes).
    static SecKey createWithData(ByteView data, SecKeyType type, SecKeyClass keyClass);
    // A public key from a DER SubjectPublicKeyInfo (RSA, or EC on one of the three curves).
    static SecKey fromSubjectPublicKeyInfo(ByteView der);

    SecKeyType type() const noexcept;
    SecKeyClass keyClass() const noexcept;
    std::size_t sizeInBits() const noexcept;
    std::size_t blockSize() const noexcept; // RSA: the modulus in bytes

    SecKey publicKey() const;
    // The form createWithData reads. Secret for private keys, hence SecureBytes.
    SecureBytes externalRepresentation() const;
    Bytes subjectPublicKeyInfo() const;
    bool hasSamePublicKey(const SecKey& other) const;

    // A refusal (wrong key type for the algorithm, a public key, a library failure) is a
    // CryptoError whose status() is the Security status.
    Bytes createSignature(SecKeyAlgorithm algorithm, ByteView message) const;
    bool verifySignature(SecKeyAlgorithm algorithm, ByteView message, ByteView signature) const;

    struct Impl; // defined inside the module only

private:
    friend struct detail::SecKeyAccess;
    explicit SecKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<const Impl> impl_;
};

} // namespace muvelo::platform::crypto
