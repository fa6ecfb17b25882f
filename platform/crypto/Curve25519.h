#pragma once

#include "platform/crypto/SecureBytes.h"

#include <cstddef>
#include <memory>

namespace muvelo::platform::crypto {

// X25519 key agreement (RFC 7748) with raw 32-byte keys.
namespace X25519 {

inline constexpr std::size_t keyByteCount = 32;

// What an agreement gave: the system tells a refused peer key apart from an all-zero result
// (a peer point of small order).
struct Agreement {
    enum class Outcome { ok, allZero, invalidKey };
    Outcome outcome = Outcome::invalidKey;
    SecureBytes sharedSecret; // 32 bytes when ok, empty otherwise
};

class PrivateKey {
public:
    static PrivateKey generate();
    explicit PrivateKey(ByteView rawRepresentation); // 32 bytes

    SecureBytes rawRepresentation() const;
    const Bytes& publicKey() const noexcept { return publicKey_; }
    Agreement sharedSecret(ByteView peerPublicKey) const;

private:
    struct Impl;
    explicit PrivateKey(std::shared_ptr<const Impl> impl);
    std::shared_ptr<const Impl> impl_;
    Bytes publicKey_;
};

} // namespace X25519

// Ed25519 signatures (RFC 8032) with raw 32-byte keys and 64-byte signatures.
namespace Ed25519 {

inline constexpr std::size_t keyByteCount = 32;
inline constexpr std::size_t signatureByteCount = 64;

class PublicKey {
public:
    explicit PublicKey(ByteView rawRepresentation); // 32 bytes

    const Bytes& rawRepresentation() const noexcept { return raw_; }
    // False for any signature that does not verify, including one of the wrong length.
    bool isValidSignature(ByteView signature, ByteView message) const;

private:
    struct Impl;
    std::shared_ptr<const Impl> impl_;
    Bytes raw_;
};

class PrivateKey {
public:
    static PrivateKey generate();
    explicit PrivateKey(ByteView rawRepresentation); // the 32-byte seed

    SecureBytes rawRepresentation() const;
    PublicKey publicKey() const;
    Bytes signature(ByteView message) const;

private:
    struct Impl;
    explicit PrivateKey(std::shared_ptr<const Impl> impl);
    std::shared_ptr<const Impl> impl_;
};

} // namespace Ed25519

} // namespace muvelo::platform::crypto
