/*
 * Turns raw points, scalars and signatures into OpenSSL objects and back, for the three NIST
 * curves. Both key builders check their input and end in fromData, which makes the EVP_PKEY from
 * named parameters. The key exporters read a key's numbers and write them at the fixed field
 * width, so that lengths stay predictable. The two ECDSA functions convert between DER and the
 * plain r‖s form.
 */
#include "platform/crypto/detail/ECSupport.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

#include <cstring>

namespace muvelo::platform::crypto::detail {

namespace {

struct GroupFree { void operator()(EC_GROUP* p) const noexcept { EC_GROUP_free(p); } };
struct PointFree { void operator()(EC_POINT* p) const noexcept { EC_POINT_clear_free(p); } };
struct BnCtxFree { void operator()(BN_CTX* p) const noexcept { BN_CTX_free(p); } };
struct ParamBldFree { void operator()(OSSL_PARAM_BLD* p) const noexcept { OSSL_PARAM_BLD_free(p); } };
// Secret parameters sit in the builder's secure block, which OSSL_PARAM_free clears.
struct ParamFree { void operator()(OSSL_PARAM* p) const noexcept { OSSL_PARAM_free(p); } };
struct SigFree { void operator()(ECDSA_SIG* p) const noexcept { ECDSA_SIG_free(p); } };

// curveOfKey compares these with the name OpenSSL reports for a key, so they must be its own
// spellings: "P-256" in place of "prime256v1" would match no key there.
const char* groupName(Curve curve) {
    switch (curve) {
    case Curve::p256: return "prime256v1";
    case Curve::p384: return "secp384r1";
    case Curve::p521: return "secp521r1";
    }
    return "";
}

int groupNID(Curve curve) {
    switch (curve) {
    case Curve::p256: return NID_X9_62_prime256v1;
    case Curve::p384: return NID_secp384r1;
    case Curve::p521: return NID_secp521r1;
    }
    return NID_undef;
}

const char* label(Curve curve) {
    switch (curve) {
    case Curve::p256: return "P-256";
    case Curve::p384: return "P-384";
    case Curve::p521: return "P-521";
    }
    return "EC";
}

// A null scalar makes a public-only key. Failure in the builder is a platform failure; failure
// from EVP_PKEY_fromdata is laid to the caller's data, since decoding the point is where one off
// the curve is found.
PKeyPtr fromData(Curve curve, ByteView point, const BIGNUM* scalar) {
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> builder(OSSL_PARAM_BLD_new());
    if (!builder || OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, groupName(curve), 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1 ||
        (scalar != nullptr && OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar) != 1))
        throwPlatformFailure(std::string(label(curve)) + " key");
    // The builder holds only a pointer to scalar until this call, so the scalar must live up to
    // here.
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(builder.get()));
    PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, scalar != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        clearErrors();
        throw CryptoError(CryptoError::Case::malformedKey, std::string(label(curve)) + ": the key is not on the curve");
    }
    return PKeyPtr(raw);
}

} // namespace

// Another named curve, such as secp256k1, ends in nullopt just like a key that is not EC. Failed
// lookups clear the error queue, because nullopt is an answer here and not an error.
std::optional<Curve> curveOfKey(EVP_PKEY* key) {
    if (EVP_PKEY_is_a(key, "EC") != 1) return std::nullopt;
    char name[64] = {};
    std::size_t length = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &length) != 1) {
        clearErrors();
        return std::nullopt;
    }
    // Keys whose parameters are spelled out rather than named are refused even when they match a
    // named curve: the spelled-out form can carry a wrong cofactor or order unnoticed.
    char encoding[32] = {};
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_EC_ENCODING, encoding, sizeof encoding, &length) != 1 ||
        std::strcmp(encoding, OSSL_PKEY_EC_ENCODING_GROUP) != 0) {
        clearErrors();
        return std::nullopt;
    }
    for (Curve curve : {Curve::p256, Curve::p384, Curve::p521})
        if (std::strcmp(name, groupName(curve)) == 0) return curve;
    return std::nullopt;
}

PKeyPtr ecPublicKey(Curve curve, ByteView point) {
    const std::size_t field = fieldByteCount(curve);
    // Comes first, as it also keeps point[0] below from being read on empty input. A compressed
    // P-256 point, 33 bytes long, already fails here.
    if (point.size() != 1 + 2 * field)
        throw CryptoError(CryptoError::Case::incorrectKeySize,
                          std::string(label(curve)) + ": a public key is " + std::to_string(1 + 2 * field) +
                              " bytes, not " + std::to_string(point.size()));
    if (point[0] != 0x04)
        throw CryptoError(CryptoError::Case::malformedKey, std::string(label(curve)) + ": the point is not uncompressed");
    return fromData(curve, point, nullptr);
}

// Computes the public point from the scalar, compares it with expectedPoint when there is one, and
// builds the key from the computed point. pointOut is written only on success.
PKeyPtr ecPrivateKey(Curve curve, ByteView scalarBytes, std::optional<ByteView> expectedPoint, Bytes& pointOut) {
    const std::size_t field = fieldByteCount(curve);
    if (scalarBytes.size() != field)
        throw CryptoError(CryptoError::Case::incorrectKeySize,
                          std::string(label(curve)) + ": a private scalar is " + std::to_string(field) + " bytes, not " +
                              std::to_string(scalarBytes.size()));
    std::unique_ptr<EC_GROUP, GroupFree> group(EC_GROUP_new_by_curve_name(groupNID(curve)));
    std::unique_ptr<BN_CTX, BnCtxFree> bnContext(BN_CTX_secure_new());
    BNPtr scalar(BN_secure_new());
    if (!group || !bnContext || !scalar || !BN_bin2bn(scalarBytes.data(), static_cast<int>(scalarBytes.size()), scalar.get()))
        throwPlatformFailure(std::string(label(curve)) + " key");
    // Set before the multiplication, so that it takes the constant-time paths.
    BN_set_flags(scalar.get(), BN_FLG_CONSTTIME);
    // Valid scalars run from 1 to the order minus 1. Zero gives the point at infinity, and order +
    // 1 would give the same point as 1.
    if (BN_is_zero(scalar.get()) || BN_cmp(scalar.get(), EC_GROUP_get0_order(group.get())) >= 0)
        throw CryptoError(CryptoError::Case::malformedKey, std::string(label(curve)) + ": the private scalar is out of range");

    std::unique_ptr<EC_POINT, PointFree> point(EC_POINT_new(group.get()));
    Bytes encoded(1 + 2 * field);
    // The scalar is passed as the generator's factor, so this is scalar times G. The encoding must
    // fill the buffer exactly, 65 bytes for P-256.
    if (!point || EC_POINT_mul(group.get(), point.get(), scalar.get(), nullptr, nullptr, bnContext.get()) != 1 ||
        EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, encoded.data(), encoded.size(),
                           bnContext.get()) != encoded.size())
        throwPlatformFailure(std::string(label(curve)) + " key");
    if (expectedPoint && !(expectedPoint->size() == encoded.size() &&
                           std::memcmp(expectedPoint->data(), encoded.data(), encoded.size()) == 0))
        throw CryptoError(CryptoError::Case::malformedKey,
                          std::string(label(curve)) + ": the public point does not belong to the private scalar");
    PKeyPtr key = fromData(curve, encoded, scalar.get());
    pointOut = std::move(encoded);
    return key;
}

// Reads the coordinates and not an encoded point, so the result is uncompressed whatever form the
// key prefers. For P-256 that is 04, then X in bytes 1 to 32 and Y in 33 to 64.
Bytes ecPublicPoint(EVP_PKEY* key, Curve curve) {
    const std::size_t field = fieldByteCount(curve);
    BIGNUM* x = nullptr;
    BIGNUM* y = nullptr;
    const bool ok = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
                    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1;
    // Taken over before the check, since x may be allocated even when reading y failed.
    BNPtr xOwner(x), yOwner(y);
    if (!ok) throwPlatformFailure(std::string(label(curve)) + " public key export");
    Bytes out(1 + 2 * field);
    out[0] = 0x04;
    // Pads with leading zeros, so a short coordinate still fills its place.
    if (BN_bn2binpad(x, out.data() + 1, static_cast<int>(field)) < 0 ||
        BN_bn2binpad(y, out.data() + 1 + field, static_cast<int>(field)) < 0)
        throwPlatformFailure(std::string(label(curve)) + " public key export");
    return out;
}

SecureBytes ecPrivateScalar(EVP_PKEY* key, Curve curve) {
    BIGNUM* d = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1)
        throwPlatformFailure(std::string(label(curve)) + " private key export");
    BNPtr owner(d);
    // Full width even when the number is short, as curveForLength goes by the total length.
    return bnToPadded(d, fieldByteCount(curve));
}

// For P-256 the result is 64 bytes, r in the first 32 and s in the last. In DER the width varies:
// r may take 33 bytes with a leading zero, or fewer than 32.
Bytes ecdsaRawFromDER(Curve curve, ByteView der) {
    const auto malformed = [&] {
        clearErrors();
        return CryptoError(CryptoError::Case::malformedData,
                           std::string(label(curve)) + ": the signature is not a DER ECDSA signature");
    };
    const unsigned char* cursor = der.data();
    std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &cursor, toInt(der.size(), "signature")));
    if (!sig || cursor != der.data() + der.size()) throw malformed();
    // Re-encoding must give the same bytes: that refuses every BER variant the parser lets through.
    unsigned char* reencoded = nullptr;
    const int length = i2d_ECDSA_SIG(sig.get(), &reencoded);
    const bool same = length > 0 && static_cast<std::size_t>(length) == der.size() &&
                      std::memcmp(reencoded, der.data(), der.size()) == 0;
    OPENSSL_free(reencoded);
    if (!same) throw malformed();
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(sig.get(), &r, &s);
    const std::size_t field = fieldByteCount(curve);
    Bytes raw(2 * field);
    // BN_bn2binpad ignores the sign, hence the separate checks, and fails when a number needs more
    // than field bytes.
    if (BN_is_negative(r) || BN_is_negative(s) || BN_bn2binpad(r, raw.data(), static_cast<int>(field)) < 0 ||
        BN_bn2binpad(s, raw.data() + field, static_cast<int>(field)) < 0)
        throw malformed();
    return raw;
}

// Splits raw in the middle: 64 bytes give 32 for r and 32 for s. No curve is needed, since DER
// integers drop the padding zeros.
Bytes ecdsaDERFromRaw(ByteView raw) {
    const std::size_t half = raw.size() / 2;
    std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(raw.data(), static_cast<int>(half), nullptr);
    BIGNUM* s = BN_bin2bn(raw.data() + half, static_cast<int>(half), nullptr);
    // ECDSA_SIG_set0 takes r and s over only when it succeeds, so on failure they are freed here;
    // BN_free accepts null.
    if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        throwPlatformFailure("ECDSA signature encoding");
    }
    unsigned char* der = nullptr;
    const int length = i2d_ECDSA_SIG(sig.get(), &der);
    if (length <= 0) throwPlatformFailure("ECDSA signature encoding");
    Bytes out(der, der + length);
    OPENSSL_free(der);
    return out;
}

} // namespace muvelo::platform::crypto::detail
