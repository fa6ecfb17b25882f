/*
 * Wraps OpenSSL RSA and elliptic-curve keys as SecKey values that can be read, exported, and used
 * to sign and verify. Raw EC bytes go through the detail helpers, RSA and SubjectPublicKeyInfo
 * data through OpenSSL's DER readers, and the result is an Impl shared as const. An Impl built
 * here holds a curve exactly when its type is ecPrimeRandom, and later methods dereference the
 * curve on the strength of that. Signing and verifying share prepare, which matches the algorithm
 * to the key.
 */
#include "platform/crypto/SecKey.h"

#include "platform/crypto/detail/ECSupport.h"
#include "platform/crypto/detail/SecKeyImpl.h"

#include <openssl/rsa.h>

namespace muvelo::platform::crypto {

using namespace detail;

namespace {

CryptoError refused(const std::string& what, CryptoError::Case errorCase = CryptoError::Case::malformedKey) {
    const int status = takeStatus();
    return CryptoError(errorCase, "SecKey: " + what + " (Security error " + std::to_string(status) + ")", status);
}

// The length alone is not enough: 97 bytes is a private P-256 key (1 + 3 * 32) but also a public
// P-384 key (1 + 2 * 48), so the key class decides.
std::optional<Curve> curveForLength(std::size_t length, SecKeyClass keyClass) {
    for (Curve curve : {Curve::p256, Curve::p384, Curve::p521}) {
        const std::size_t field = fieldByteCount(curve);
        if (length == (keyClass == SecKeyClass::publicKey ? 1 + 2 * field : 1 + 3 * field)) return curve;
    }
    return std::nullopt;
}

// Runs an i2d function. Given a null pointer, it allocates the buffer itself and returns the
// length, so the bytes are copied out and the buffer is released here.
template <class Encode>
Bytes encode(Encode encoder, const char* what) {
    unsigned char* der = nullptr;
    const int length = encoder(&der);
    if (length <= 0) throwPlatformFailure(std::string("SecKey ") + what);
    Bytes out(der, der + length);
    // Cleared as well as freed, since private key DER passes through here.
    OPENSSL_clear_free(der, static_cast<std::size_t>(length));
    return out;
}

struct AlgorithmShape {
    bool ecdsa;
    DigestAlgorithm digest;
    bool pss;
};

AlgorithmShape shapeOf(SecKeyAlgorithm algorithm) {
    switch (algorithm) {
    case SecKeyAlgorithm::ecdsaSignatureMessageX962SHA256: return {true, DigestAlgorithm::sha256, false};
    case SecKeyAlgorithm::ecdsaSignatureMessageX962SHA384: return {true, DigestAlgorithm::sha384, false};
    case SecKeyAlgorithm::ecdsaSignatureMessageX962SHA512: return {true, DigestAlgorithm::sha512, false};
    case SecKeyAlgorithm::rsaSignatureMessagePKCS1v15SHA256: return {false, DigestAlgorithm::sha256, false};
    case SecKeyAlgorithm::rsaSignatureMessagePKCS1v15SHA512: return {false, DigestAlgorithm::sha512, false};
    case SecKeyAlgorithm::rsaSignatureMessagePSSSHA256: return {false, DigestAlgorithm::sha256, true};
    case SecKeyAlgorithm::rsaSignatureMessagePSSSHA384: return {false, DigestAlgorithm::sha384, true};
    case SecKeyAlgorithm::rsaSignatureMessagePSSSHA512: return {false, DigestAlgorithm::sha512, true};
    }
    return {false, DigestAlgorithm::sha256, false};
}

// Sets up a sign or verify context for the algorithm; false when the key cannot do it.
bool prepare(EVP_MD_CTX* ctx, const SecKey::Impl& key, SecKeyAlgorithm algorithm, bool sign) {
    const AlgorithmShape shape = shapeOf(algorithm);
    // The library takes the scheme from the key, so an RSA algorithm with an EC key would
    // otherwise quietly produce ECDSA.
    if (shape.ecdsa != (key.type == SecKeyType::ecPrimeRandom)) return false;
    const char* digest = EVP_MD_get0_name(fetchDigest(shape.digest));
    EVP_PKEY_CTX* pctx = nullptr;
    const int ok = sign ? EVP_DigestSignInit_ex(ctx, &pctx, digest, nullptr, nullptr, key.key.get(), nullptr)
                        : EVP_DigestVerifyInit_ex(ctx, &pctx, digest, nullptr, nullptr, key.key.get(), nullptr);
    if (ok != 1) return false;
    // pctx belongs to ctx and is not freed here. Without PSS, an RSA key keeps the library's
    // default, PKCS#1 v1.5 padding. The salt has the digest's length, 32 bytes for SHA-256.
    if (shape.pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
                      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1))
        return false;
    return true;
}

} // namespace

namespace detail {

// Takes the key over and sorts it by what it holds. EVP_PKEY_is_a does not count an RSA-PSS key as
// "RSA", so that gives nullopt. The curve is found before the key is moved away.
std::optional<SecKey> secKeyFrom(PKeyPtr key, SecKeyClass keyClass) {
    if (!key) return std::nullopt;
    if (EVP_PKEY_is_a(key.get(), "RSA") == 1)
        return SecKeyAccess::make(SecKey::Impl{share(std::move(key)), SecKeyType::rsa, keyClass, std::nullopt});
    if (const auto curve = curveOfKey(key.get()))
        return SecKeyAccess::make(SecKey::Impl{share(std::move(key)), SecKeyType::ecPrimeRandom, keyClass, curve});
    return std::nullopt;
}

} // namespace detail

SecKey SecKey::createWithData(ByteView data, SecKeyType type, SecKeyClass keyClass) {
    if (type == SecKeyType::ecPrimeRandom) {
        const auto curve = curveForLength(data.size(), keyClass);
        if (!curve)
            throw CryptoError(CryptoError::Case::incorrectKeySize,
                              "SecKey: no curve has an X9.63 key of " + std::to_string(data.size()) + " bytes");
        const std::size_t field = fieldByteCount(*curve);
        PKeyPtr key;
        if (keyClass == SecKeyClass::publicKey) {
            key = ecPublicKey(*curve, data);
        } else {
            Bytes point;
            // For P-256 the first 65 bytes are the point and the last 32 the scalar. ecPrivateKey
            // computes the point again and throws if the two disagree; the copy it returns in
            // point is not needed.
            key = ecPrivateKey(*curve, data.subspan(1 + 2 * field), data.first(1 + 2 * field), point);
        }
        return SecKey(std::make_shared<const Impl>(Impl{share(std::move(key)), type, keyClass, curve}));
    }
    const unsigned char* cursor = data.data();
    const long length = toInt(data.size(), "key");
    PKeyPtr key(keyClass == SecKeyClass::privateKey ? d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &cursor, length)
                                                    : d2i_PublicKey(EVP_PKEY_RSA, nullptr, &cursor, length));
    // cursor must have reached the end, so bytes after the key are refused.
    if (!key || cursor != data.data() + data.size() || EVP_PKEY_is_a(key.get(), "RSA") != 1)
        throw refused("not a PKCS#1 RSA key");
    return SecKey(std::make_shared<const Impl>(Impl{share(std::move(key)), type, keyClass, std::nullopt}));
}

SecKey SecKey::fromSubjectPublicKeyInfo(ByteView der) {
    const unsigned char* cursor = der.data();
    PKeyPtr key(d2i_PUBKEY(nullptr, &cursor, toInt(der.size(), "public key")));
    if (!key || cursor != der.data() + der.size()) throw refused("not a SubjectPublicKeyInfo");
    // The DER names its own algorithm, so a well-formed key of another kind, such as Ed25519, can
    // parse above and is turned away here.
    auto secKey = secKeyFrom(std::move(key), SecKeyClass::publicKey);
    if (!secKey) throw CryptoError(CryptoError::Case::malformedKey, "SecKey: neither an RSA nor a NIST-curve key");
    return *secKey;
}

SecKeyType SecKey::type() const noexcept { return impl_->type; }
SecKeyClass SecKey::keyClass() const noexcept { return impl_->keyClass; }
std::size_t SecKey::sizeInBits() const noexcept { return static_cast<std::size_t>(EVP_PKEY_get_bits(impl_->key.get())); }

// For P-521 this is 66, while sizeInBits gives 521.
std::size_t SecKey::blockSize() const noexcept {
    if (impl_->type == SecKeyType::rsa) return static_cast<std::size_t>(EVP_PKEY_get_size(impl_->key.get()));
    return fieldByteCount(*impl_->curve);
}

// A private EC key is rebuilt from its point alone, so the result holds no scalar; RSA reaches the
// same end through public DER and createWithData. A public key returns itself and shares its Impl.
SecKey SecKey::publicKey() const {
    if (impl_->keyClass == SecKeyClass::publicKey) return *this;
    if (impl_->type == SecKeyType::ecPrimeRandom) {
        PKeyPtr key = ecPublicKey(*impl_->curve, ecPublicPoint(impl_->key.get(), *impl_->curve));
        return SecKey(std::make_shared<const Impl>(
            Impl{share(std::move(key)), impl_->type, SecKeyClass::publicKey, impl_->curve}));
    }
    const Bytes der = encode([&](unsigned char** out) { return i2d_PublicKey(impl_->key.get(), out); }, "public key");
    return createWithData(der, SecKeyType::rsa, SecKeyClass::publicKey);
}

// Both EC parts have fixed widths, so createWithData can find the curve by length again: for
// P-256, 65 bytes of point and 32 of scalar make 97. The Bytes temporaries go in as rvalues, which
// picks the SecureBytes constructor that wipes them.
SecureBytes SecKey::externalRepresentation() const {
    EVP_PKEY* key = impl_->key.get();
    if (impl_->type == SecKeyType::ecPrimeRandom) {
        SecureBytes out(ecPublicPoint(key, *impl_->curve));
        if (impl_->keyClass == SecKeyClass::privateKey) out.append(ecPrivateScalar(key, *impl_->curve));
        return out;
    }
    if (impl_->keyClass == SecKeyClass::publicKey)
        return SecureBytes(encode([&](unsigned char** out) { return i2d_PublicKey(key, out); }, "public key export"));
    return SecureBytes(encode([&](unsigned char** out) { return i2d_PrivateKey(key, out); }, "private key export"));
}

// Writes the public half even for a private key, which lets hasSamePublicKey match a private key
// with a public one.
Bytes SecKey::subjectPublicKeyInfo() const {
    return encode([&](unsigned char** out) { return i2d_PUBKEY(impl_->key.get(), out); }, "public key export");
}

bool SecKey::hasSamePublicKey(const SecKey& other) const {
    return subjectPublicKeyInfo() == other.subjectPublicKeyInfo();
}

Bytes SecKey::createSignature(SecKeyAlgorithm algorithm, ByteView message) const {
    if (impl_->keyClass != SecKeyClass::privateKey)
        throw CryptoError(CryptoError::Case::invalidParameter, "SecKey: a public key does not sign (Security error -1)", -1);
    MDCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || !prepare(ctx.get(), *impl_, algorithm, true))
        throw refused("the key does not sign with this algorithm", CryptoError::Case::invalidParameter);
    std::size_t length = 0;
    // With a null output this call gives only an upper bound. DER ECDSA signatures vary in length:
    // P-256 may reserve 72 bytes and use 70, so the resize below cuts the rest.
    if (EVP_DigestSign(ctx.get(), nullptr, &length, nonNull(message), message.size()) != 1)
        throw refused("signing failed", CryptoError::Case::platformFailure);
    Bytes signature(length);
    if (EVP_DigestSign(ctx.get(), signature.data(), &length, nonNull(message), message.size()) != 1)
        throw refused("signing failed", CryptoError::Case::platformFailure);
    signature.resize(length);
    return signature;
}

// An unfitting algorithm, a malformed signature and a library failure all read as false, where
// createSignature throws. The comparison with 1 matters, because EVP_DigestVerify can return
// negative values for errors.
bool SecKey::verifySignature(SecKeyAlgorithm algorithm, ByteView message, ByteView signature) const {
    MDCtxPtr ctx(EVP_MD_CTX_new());
    const bool valid = ctx && prepare(ctx.get(), *impl_, algorithm, false) &&
                       EVP_DigestVerify(ctx.get(), nonNull(signature), signature.size(), nonNull(message), message.size()) == 1;
    clearErrors();
    return valid;
}

} // namespace muvelo::platform::crypto
