#pragma once

#include "platform/crypto/SecureBytes.h"

#include <cstddef>
#include <memory>

namespace muvelo::platform::crypto {

// An ML-KEM-768 implementation to stand behind MLKEM768 where the library has none. Both programs
// register the system's portable one at start. Keys cross this boundary as bytes: the 2400-byte
// decapsulation key and the 1184-byte encapsulation key (FIPS 203).
class MLKEM768Implementation {
public:
    struct KeyPair {
        SecureBytes decapsulationKey;
        Bytes encapsulationKey;
    };
    struct Encapsulation {
        SecureBytes sharedSecret; // 32 bytes
        Bytes ciphertext;         // 1088 bytes
    };

    virtual ~MLKEM768Implementation() = default;
    virtual KeyPair generate() const = 0;
    virtual Encapsulation encapsulate(ByteView encapsulationKey) const = 0;
    virtual SecureBytes decapsulate(ByteView decapsulationKey, ByteView ciphertext) const = 0;
};

// Installs (or, with null, removes) the implementation used when the library offers no ML-KEM-768.
void registerMLKEM768(std::shared_ptr<const MLKEM768Implementation> implementation);

// ML-KEM-768 in the platform's shape: the library's own where it has one (OpenSSL 3.5 and later),
// else the registered implementation. With neither, every operation fails with CryptoError
// unavailable. Failures of an implementation pass through unchanged.
struct MLKEM768 {
    static constexpr std::size_t encapsulationKeyByteCount = 1184;
    static constexpr std::size_t ciphertextByteCount = 1088;
    static constexpr std::size_t sharedSecretByteCount = 32;

    static bool isAvailable();

    class PublicKey {
    public:
        explicit PublicKey(ByteView rawRepresentation); // 1184 bytes
        const Bytes& rawRepresentation() const noexcept { return raw_; }
        MLKEM768Implementation::Encapsulation encapsulate() const;

    private:
        Bytes raw_;
    };

    class PrivateKey {
    public:
        static PrivateKey generate();
        PublicKey publicKey() const { return PublicKey(encapsulationKey_); }
        SecureBytes decapsulate(ByteView ciphertext) const; // 1088 bytes in, 32 out

    private:
        PrivateKey(std::shared_ptr<const MLKEM768Implementation> implementation, MLKEM768Implementation::KeyPair keys);
        std::shared_ptr<const MLKEM768Implementation> implementation_;
        SecureBytes decapsulationKey_;
        Bytes encapsulationKey_;
    };
};

} // namespace muvelo::platform::crypto
