#pragma once

#include "platform/crypto/Digest.h"
#include "platform/crypto/SecureBytes.h"

#include <cstddef>
#include <memory>

namespace muvelo::platform::crypto {

// The NIST curves, for ECDH and ECDSA. Keys read and write the raw, X9.63 and DER forms;
// ECDSA hashes the message with the curve's digest (SHA-256, SHA-384, SHA-512).
enum class Curve { p256, p384, p521 };

std::size_t fieldByteCount(Curve curve) noexcept; // 32, 48, 66
DigestAlgorithm signatureDigest(Curve curve) noexcept;

// An ECDSA signature held as r ‖ s, each the curve's field length.
class ECDSASignature {
public:
    static ECDSASignature fromRaw(Curve curve, ByteView rs);
    // X9.62 DER (SEQUENCE of two INTEGERs), strictly: no BER forms, no trailing bytes, r and s
    // non-negative and no longer than the field.
    static ECDSASignature fromDER(Curve curve, ByteView der);

    Curve curve() const noexcept { return curve_; }
    const Bytes& rawRepresentation() const noexcept { return raw_; }
    Bytes derRepresentation() const;

private:
    ECDSASignature(Curve curve, Bytes raw) : curve_(curve), raw_(std::move(raw)) {}
    Curve curve_;
    Bytes raw_;
};

class ECPublicKey {
public:
    static ECPublicKey fromX963(Curve curve, ByteView point); // 04 ‖ X ‖ Y
    static ECPublicKey fromRaw(Curve curve, ByteView xy);     // X ‖ Y
    static ECPublicKey fromDER(Curve curve, ByteView subjectPublicKeyInfo);

    Curve curve() const noexcept { return curve_; }
    const Bytes& x963Representation() const noexcept { return x963_; }
    Bytes rawRepresentation() const;
    Bytes derRepresentation() const;

    // False for a signature of another curve or one that does not verify.
    bool isValidSignature(const ECDSASignature& signature, ByteView message) const;

private:
    friend class ECPrivateKey;
    struct Impl;
    ECPublicKey(Curve curve, std::shared_ptr<const Impl> impl, Bytes x963);
    Curve curve_;
    std::shared_ptr<const Impl> impl_;
    Bytes x963_;
};

class ECPrivateKey {
public:
    static ECPrivateKey generate(Curve curve);
    // 04 ‖ X ‖ Y ‖ d; the point must be the one d gives.
    static ECPrivateKey fromX963(Curve curve, ByteView representation);
    // The scalar d, the field's length, big-endian, 1 ≤ d < order.
    static ECPrivateKey fromRaw(Curve curve, ByteView scalar);

    Curve curve() const noexcept { return publicKey_.curve(); }
    SecureBytes x963Representation() const;
    SecureBytes rawRepresentation() const;
    const ECPublicKey& publicKey() const noexcept { return publicKey_; }

    ECDSASignature signature(ByteView message) const;
    // ECDH: the x coordinate of the shared point, the field's length.
    SecureBytes sharedSecret(const ECPublicKey& peer) const;

private:
    struct Impl;
    ECPrivateKey(std::shared_ptr<const Impl> impl, ECPublicKey publicKey);
    std::shared_ptr<const Impl> impl_;
    ECPublicKey publicKey_;
};

} // namespace muvelo::platform::crypto
