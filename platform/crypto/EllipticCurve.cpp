/*
 * Wraps OpenSSL's EVP key calls to give ECDSA signatures, ECDH secrets and key import and export
 * on three NIST curves. The public key factories all end in ECPublicKey::fromX963, so a public key
 * pairs a library handle with the 04 ‖ X ‖ Y bytes it was built from. The private key factories
 * take their public half by the same route. Handles sit behind shared pointers to a const Impl, so
 * copies of a key share one handle. Signatures are kept as r ‖ s and take DER form only where they
 * meet the library.
 */
#include "platform/crypto/EllipticCurve.h"

#include "platform/crypto/detail/ECSupport.h"

namespace muvelo::platform::crypto {

using namespace detail;

// P-521 rounds up: 65 bytes hold just 520 bits, so a field element takes 66. Other sizes here are
// multiples of this: for P-256 a raw signature is 64 bytes, an X9.63 point 65 and an X9.63 private
// key 97.
std::size_t fieldByteCount(Curve curve) noexcept {
    switch (curve) {
    case Curve::p256: return 32;
    case Curve::p384: return 48;
    case Curve::p521: return 66;
    }
    return 0;
}

DigestAlgorithm signatureDigest(Curve curve) noexcept {
    switch (curve) {
    case Curve::p256: return DigestAlgorithm::sha256;
    case Curve::p384: return DigestAlgorithm::sha384;
    case Curve::p521: return DigestAlgorithm::sha512;
    }
    return DigestAlgorithm::sha256;
}

namespace {

// More than message text: generate() hands this string to OpenSSL as the group name, so the
// spelling must stay one the library knows.
const char* label(Curve curve) {
    switch (curve) {
    case Curve::p256: return "P-256";
    case Curve::p384: return "P-384";
    case Curve::p521: return "P-521";
    }
    return "EC";
}

} // namespace

// ---- ECDSASignature

ECDSASignature ECDSASignature::fromRaw(Curve curve, ByteView rs) {
    // The length is the one thing tested here. Values of r or s outside the curve's range come to
    // light as a failed verification.
    if (rs.size() != 2 * fieldByteCount(curve))
        throw CryptoError(CryptoError::Case::incorrectParameterSize,
                          std::string(label(curve)) + ": a raw signature is " + std::to_string(2 * fieldByteCount(curve)) +
                              " bytes, not " + std::to_string(rs.size()));
    return ECDSASignature(curve, Bytes(rs.begin(), rs.end()));
}

ECDSASignature ECDSASignature::fromDER(Curve curve, ByteView der) {
    return ECDSASignature(curve, ecdsaRawFromDER(curve, der));
}

Bytes ECDSASignature::derRepresentation() const { return ecdsaDERFromRaw(raw_); }

// ---- ECPublicKey

struct ECPublicKey::Impl {
    SharedPKey key;
};

// The caller vouches that x963 encodes the same point as the key in impl; nothing here compares
// them.
ECPublicKey::ECPublicKey(Curve curve, std::shared_ptr<const Impl> impl, Bytes x963)
    : curve_(curve), impl_(std::move(impl)), x963_(std::move(x963)) {}

ECPublicKey ECPublicKey::fromX963(Curve curve, ByteView point) {
    PKeyPtr key = ecPublicKey(curve, point);
    return ECPublicKey(curve, std::make_shared<const Impl>(Impl{share(std::move(key))}), Bytes(point.begin(), point.end()));
}

ECPublicKey ECPublicKey::fromRaw(Curve curve, ByteView xy) {
    if (xy.size() != 2 * fieldByteCount(curve))
        throw CryptoError(CryptoError::Case::incorrectKeySize,
                          std::string(label(curve)) + ": a raw public key is " + std::to_string(2 * fieldByteCount(curve)) +
                              " bytes, not " + std::to_string(xy.size()));
    // 0x04 marks an uncompressed point. The braces matter: they make a list of one byte, where
    // Bytes(0x04) would be four bytes long. For P-256 the 64 bytes of X ‖ Y become 65.
    Bytes point{0x04};
    point.insert(point.end(), xy.begin(), xy.end());
    return fromX963(curve, point);
}

ECPublicKey ECPublicKey::fromDER(Curve curve, ByteView spki) {
    const unsigned char* cursor = spki.data();
    PKeyPtr key(d2i_PUBKEY(nullptr, &cursor, toInt(spki.size(), "public key")));
    // d2i_PUBKEY moves the cursor past what it read, so a cursor short of the end means trailing
    // bytes, and these are refused along with input that does not parse.
    if (!key || cursor != spki.data() + spki.size()) {
        // A failed parse leaves entries in OpenSSL's per-thread error queue, where a later,
        // unrelated failure could pick them up.
        clearErrors();
        throw CryptoError(CryptoError::Case::malformedKey, std::string(label(curve)) + ": not a SubjectPublicKeyInfo");
    }
    // A SubjectPublicKeyInfo can carry any kind of key, so a good parse does not yet prove this
    // curve.
    const auto keyCurve = curveOfKey(key.get());
    if (!keyCurve || *keyCurve != curve)
        throw CryptoError(CryptoError::Case::malformedKey, std::string(label(curve)) + ": the key is not on this named curve");
    // Rebuilt from its point, so every key of this type is a named-curve key in one form.
    return fromX963(curve, ecPublicPoint(key.get(), curve));
}

// Dropping the leading 0x04 gives X ‖ Y. This relies on x963_ holding the uncompressed form.
Bytes ECPublicKey::rawRepresentation() const { return Bytes(x963_.begin() + 1, x963_.end()); }

Bytes ECPublicKey::derRepresentation() const {
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_PUBKEY allocates the buffer itself, so it must go back through
    // OPENSSL_free once copied.
    const int length = i2d_PUBKEY(impl_->key.get(), &der);
    if (length <= 0) throwPlatformFailure(std::string(label(curve_)) + " public key export");
    Bytes out(der, der + length);
    OPENSSL_free(der);
    return out;
}

// The library verifies DER signatures, so r ‖ s is re-encoded first. A failing library call, even
// a context that could not be made, yields false and not an exception.
bool ECPublicKey::isValidSignature(const ECDSASignature& signature, ByteView message) const {
    if (signature.curve() != curve_) return false;
    const Bytes der = signature.derRepresentation();
    MDCtxPtr ctx(EVP_MD_CTX_new());
    // The calls are compared with 1 because a bad signature gives 0 and other errors may give a
    // negative number, which would count as true in a plain test.
    const bool valid =
        ctx &&
        EVP_DigestVerifyInit_ex(ctx.get(), nullptr, EVP_MD_get0_name(fetchDigest(signatureDigest(curve_))), nullptr,
                                nullptr, impl_->key.get(), nullptr) == 1 &&
        EVP_DigestVerify(ctx.get(), der.data(), der.size(), nonNull(message), message.size()) == 1;
    clearErrors();
    return valid;
}

// ---- ECPrivateKey

struct ECPrivateKey::Impl {
    SharedPKey key;
    Curve curve;
};

ECPrivateKey::ECPrivateKey(std::shared_ptr<const Impl> impl, ECPublicKey publicKey)
    : impl_(std::move(impl)), publicKey_(std::move(publicKey)) {}

ECPrivateKey ECPrivateKey::generate(Curve curve) {
    PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", label(curve)));
    if (!key) throwPlatformFailure(std::string(label(curve)) + " key generation");
    Bytes point = ecPublicPoint(key.get(), curve);
    // Building the public half anew from the point gives it a handle of its own, without the
    // private scalar that key holds.
    ECPublicKey publicKey = ECPublicKey::fromX963(curve, point);
    return ECPrivateKey(std::make_shared<const Impl>(Impl{share(std::move(key)), curve}), std::move(publicKey));
}

ECPrivateKey ECPrivateKey::fromX963(Curve curve, ByteView representation) {
    const std::size_t field = fieldByteCount(curve);
    if (representation.size() != 1 + 3 * field)
        throw CryptoError(CryptoError::Case::incorrectKeySize,
                          std::string(label(curve)) + ": an X9.63 private key is " + std::to_string(1 + 3 * field) +
                              " bytes, not " + std::to_string(representation.size()));
    Bytes point;
    // For P-256 the scalar is the 32 bytes from offset 65 and the claimed point is the first 65.
    // The point goes along so that it can be held against the scalar.
    PKeyPtr key = ecPrivateKey(curve, representation.subspan(1 + 2 * field), representation.first(1 + 2 * field), point);
    ECPublicKey publicKey = ECPublicKey::fromX963(curve, point);
    return ECPrivateKey(std::make_shared<const Impl>(Impl{share(std::move(key)), curve}), std::move(publicKey));
}

ECPrivateKey ECPrivateKey::fromRaw(Curve curve, ByteView scalar) {
    Bytes point;
    // With no claimed point to pass, the public key is built from what ecPrivateKey writes into
    // point.
    PKeyPtr key = ecPrivateKey(curve, scalar, std::nullopt, point);
    ECPublicKey publicKey = ECPublicKey::fromX963(curve, point);
    return ECPrivateKey(std::make_shared<const Impl>(Impl{share(std::move(key)), curve}), std::move(publicKey));
}

SecureBytes ECPrivateKey::x963Representation() const {
    // The order must match what fromX963 splits: the point first, then d, 65 + 32 = 97 bytes for
    // P-256.
    SecureBytes out(publicKey_.x963Representation());
    out.append(rawRepresentation());
    return out;
}

SecureBytes ECPrivateKey::rawRepresentation() const { return ecPrivateScalar(impl_->key.get(), impl_->curve); }

ECDSASignature ECPrivateKey::signature(ByteView message) const {
    MDCtxPtr ctx(EVP_MD_CTX_new());
    std::size_t length = 0;
    const char* digest = EVP_MD_get0_name(fetchDigest(signatureDigest(impl_->curve)));
    // The first EVP_DigestSign has no output buffer and just reports the largest size a signature
    // may take; the second one signs.
    if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, digest, nullptr, nullptr, impl_->key.get(), nullptr) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &length, nonNull(message), message.size()) != 1)
        throwPlatformFailure(std::string(label(impl_->curve)) + " signing");
    Bytes der(length);
    if (EVP_DigestSign(ctx.get(), der.data(), &length, nonNull(message), message.size()) != 1)
        throwPlatformFailure(std::string(label(impl_->curve)) + " signing");
    // DER signatures vary in length: for P-256 the bound is 72 bytes, and a shorter r or s takes
    // fewer. Without this cut the unused tail would reach fromDER, which accepts no trailing
    // bytes.
    der.resize(length);
    return ECDSASignature::fromDER(impl_->curve, der);
}

SecureBytes ECPrivateKey::sharedSecret(const ECPublicKey& peer) const {
    if (peer.curve() != impl_->curve)
        throw CryptoError(CryptoError::Case::invalidParameter,
                          std::string(label(impl_->curve)) + ": the peer key is on another curve");
    PKeyCtxPtr ctx(EVP_PKEY_CTX_new(impl_->key.get(), nullptr));
    SecureBytes secret(fieldByteCount(impl_->curve));
    // On input length is the room in the buffer, on output the bytes written. A result that is not
    // the full field length is treated as a failure, so callers get a fixed size.
    std::size_t length = secret.size();
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.impl_->key.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1 || length != secret.size())
        throwPlatformFailure(std::string(label(impl_->curve)) + " key agreement");
    return secret;
}

} // namespace muvelo::platform::crypto
