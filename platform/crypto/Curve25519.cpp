/*
 * Wraps raw 32-byte X25519 and Ed25519 keys in OpenSSL key objects and runs agreement and
 * signatures on them. Small helpers convert between raw bytes and EVP_PKEY for both curves, and
 * each key class holds its EVP_PKEY in a shared constant Impl, so copies of a key share one
 * object. Unusable peer keys and bad signatures come back as results, while wrong lengths given to
 * constructors throw.
 */
#include "platform/crypto/Curve25519.h"

#include "platform/crypto/detail/OpenSSLSupport.h"

namespace muvelo::platform::crypto {

using namespace detail;

namespace {

// type is the algorithm name OpenSSL looks up; who only labels the error.
PKeyPtr generateKey(const char* type, const char* who) {
    PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, type));
    if (!key) throwPlatformFailure(std::string(who) + " key generation");
    return key;
}

PKeyPtr rawPrivate(int type, ByteView raw, const char* who) {
    if (raw.size() != 32)
        throw CryptoError(CryptoError::Case::incorrectKeySize,
                          std::string(who) + ": a private key is 32 bytes, not " + std::to_string(raw.size()));
    PKeyPtr key(EVP_PKEY_new_raw_private_key(type, nullptr, raw.data(), raw.size()));
    if (!key) throwPlatformFailure(std::string(who) + " private key");
    return key;
}

PKeyPtr rawPublic(int type, ByteView raw, const char* who) {
    if (raw.size() != 32)
        throw CryptoError(CryptoError::Case::incorrectKeySize,
                          std::string(who) + ": a public key is 32 bytes, not " + std::to_string(raw.size()));
    PKeyPtr key(EVP_PKEY_new_raw_public_key(type, nullptr, raw.data(), raw.size()));
    // A refusal here is blamed on the caller's bytes as malformedKey, unlike in rawPrivate. The
    // error queue is cleared because throwPlatformFailure, which would report from it, is not
    // used.
    if (!key) {
        clearErrors();
        throw CryptoError(CryptoError::Case::malformedKey, std::string(who) + ": the public key is not usable");
    }
    return key;
}

SecureBytes rawPrivateBytes(EVP_PKEY* key, const char* who) {
    SecureBytes out(32);
    // length goes in as the buffer's capacity and comes back as the count written, so both it and
    // the return value are checked.
    std::size_t length = out.size();
    if (EVP_PKEY_get_raw_private_key(key, out.data(), &length) != 1 || length != 32)
        throwPlatformFailure(std::string(who) + " private key export");
    return out;
}

Bytes rawPublicBytes(EVP_PKEY* key, const char* who) {
    Bytes out(32);
    std::size_t length = out.size();
    if (EVP_PKEY_get_raw_public_key(key, out.data(), &length) != 1 || length != 32)
        throwPlatformFailure(std::string(who) + " public key export");
    return out;
}

} // namespace

// ---- X25519

struct X25519::PrivateKey::Impl {
    SharedPKey key;
};

// impl_ is declared before publicKey_ and so is set first; the export must read impl_, as the
// parameter has already been moved from. The public key is computed once here, which lets
// publicKey() return a reference.
X25519::PrivateKey::PrivateKey(std::shared_ptr<const Impl> impl)
    : impl_(std::move(impl)), publicKey_(rawPublicBytes(impl_->key.get(), "X25519")) {}

X25519::PrivateKey X25519::PrivateKey::generate() {
    return PrivateKey(std::make_shared<const Impl>(Impl{share(generateKey("X25519", "X25519"))}));
}

// Delegates to the private constructor so that the public key is filled in for imported keys too.
X25519::PrivateKey::PrivateKey(ByteView rawRepresentation)
    : PrivateKey(std::make_shared<const Impl>(Impl{share(rawPrivate(EVP_PKEY_X25519, rawRepresentation, "X25519"))})) {}

SecureBytes X25519::PrivateKey::rawRepresentation() const { return rawPrivateBytes(impl_->key.get(), "X25519"); }

X25519::Agreement X25519::PrivateKey::sharedSecret(ByteView peerPublicKey) const {
    // Starts out as invalidKey with an empty secret, so the early returns below need to set
    // nothing.
    Agreement result;
    if (peerPublicKey.size() != keyByteCount) return result;
    // Built directly instead of through rawPublic, which would throw for a bad peer key where this
    // method returns an outcome.
    PKeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublicKey.data(), peerPublicKey.size()));
    if (!peer) {
        clearErrors();
        return result;
    }
    PKeyCtxPtr ctx(EVP_PKEY_CTX_new(impl_->key.get(), nullptr));
    SecureBytes secret(keyByteCount);
    std::size_t length = secret.size();
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
        clearErrors();
        return result;
    }
    // The library refuses to hand out an all-zero result; with a well-formed key that is the
    // only way this derive fails.
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1 || length != keyByteCount) {
        clearErrors();
        result.outcome = Agreement::Outcome::allZero;
        return result;
    }
    result.outcome = Agreement::Outcome::ok;
    // The secret is handed over only on success; in the all-zero case the buffer stays local and
    // the caller sees an empty one.
    result.sharedSecret = std::move(secret);
    return result;
}

// ---- Ed25519

struct Ed25519::PublicKey::Impl {
    SharedPKey key;
};

struct Ed25519::PrivateKey::Impl {
    SharedPKey key;
};

// Keeps the raw bytes next to the parsed key so that rawRepresentation() needs no export.
// rawPublic runs first and throws unless there are 32 bytes.
Ed25519::PublicKey::PublicKey(ByteView rawRepresentation)
    : impl_(std::make_shared<const Impl>(Impl{share(rawPublic(EVP_PKEY_ED25519, rawRepresentation, "Ed25519"))})),
      raw_(rawRepresentation.begin(), rawRepresentation.end()) {}

bool Ed25519::PublicKey::isValidSignature(ByteView signature, ByteView message) const {
    if (signature.size() != signatureByteCount) return false;
    MDCtxPtr ctx(EVP_MD_CTX_new());
    // No digest is named because Ed25519 does its own hashing, and the message must be passed
    // whole in one call.
    const bool valid = ctx && EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, impl_->key.get(), nullptr) == 1 &&
                       EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), nonNull(message), message.size()) == 1;
    // A rejected signature can leave entries in OpenSSL's error queue; clearing them keeps a later
    // failure from reporting this one.
    clearErrors();
    return valid;
}

Ed25519::PrivateKey::PrivateKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

Ed25519::PrivateKey Ed25519::PrivateKey::generate() {
    return PrivateKey(std::make_shared<const Impl>(Impl{share(generateKey("ED25519", "Ed25519"))}));
}

Ed25519::PrivateKey::PrivateKey(ByteView rawRepresentation)
    : impl_(std::make_shared<const Impl>(Impl{share(rawPrivate(EVP_PKEY_ED25519, rawRepresentation, "Ed25519"))})) {}

SecureBytes Ed25519::PrivateKey::rawRepresentation() const { return rawPrivateBytes(impl_->key.get(), "Ed25519"); }

Ed25519::PublicKey Ed25519::PrivateKey::publicKey() const {
    // Exports the public half and imports it again, so the result is independent of this private
    // key. The work is repeated on every call.
    return PublicKey(rawPublicBytes(impl_->key.get(), "Ed25519"));
}

Bytes Ed25519::PrivateKey::signature(ByteView message) const {
    MDCtxPtr ctx(EVP_MD_CTX_new());
    Bytes out(signatureByteCount);
    std::size_t length = out.size();
    // As in verification, there is no digest and the message goes in whole. length enters as the
    // 64-byte capacity and must come back unchanged.
    if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, impl_->key.get(), nullptr) != 1 ||
        EVP_DigestSign(ctx.get(), out.data(), &length, nonNull(message), message.size()) != 1 ||
        length != signatureByteCount)
        throwPlatformFailure("Ed25519 signing");
    return out;
}

} // namespace muvelo::platform::crypto
