/*
 * Computes HMAC and Poly1305 tags through OpenSSL's EVP_MAC interface. An HMAC object is keyed at
 * construction, absorbs data through update() and can be read by finalize() at many points, as the
 * reading is done on a duplicate context. Poly1305 keeps one context and takes key and message
 * together in a single tag() call. The algorithm handles are fetched once and shared by the whole
 * process.
 */
#include "platform/crypto/HMAC.h"

#include "platform/crypto/detail/OpenSSLSupport.h"

#include <openssl/core_names.h>

namespace muvelo::platform::crypto {

using namespace detail;

namespace {

struct MacCtxFree { void operator()(EVP_MAC_CTX* p) const noexcept { EVP_MAC_CTX_free(p); } };
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// The static is set on the first call, under the language's thread-safe initialisation, and is
// kept for the life of the process. A failed fetch is kept too: later calls throw again without
// another try.
EVP_MAC* hmacAlgorithm() {
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) {
        clearErrors();
        throw CryptoError(CryptoError::Case::unavailable, "HMAC is not available");
    }
    return mac;
}

EVP_MAC* poly1305Algorithm() {
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    if (mac == nullptr) {
        clearErrors();
        throw CryptoError(CryptoError::Case::unavailable, "Poly1305 is not available");
    }
    return mac;
}

} // namespace

struct HMAC::State {
    MacCtxPtr ctx;
};

HMAC::HMAC(DigestAlgorithm algorithm, ByteView key) : algorithm_(algorithm), state_(std::make_unique<State>()) {
    state_->ctx.reset(EVP_MAC_CTX_new(hmacAlgorithm()));
    const char* name = EVP_MD_get0_name(fetchDigest(algorithm));
    // The digest is chosen by name, and the size 0 tells OpenSSL to measure the string itself. The
    // cast is there because the parameter type takes a non-const pointer.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(name), 0),
        OSSL_PARAM_construct_end(),
    };
    // EVP_MAC_init takes a null key pointer to mean that no key is being set, so an empty key must
    // still arrive as a real pointer.
    if (!state_->ctx || EVP_MAC_init(state_->ctx.get(), nonNull(key), key.size(), params) != 1)
        throwPlatformFailure("HMAC set-up");
}

HMAC::HMAC(const HMAC& other) : algorithm_(other.algorithm_), state_(std::make_unique<State>()) {
    // Copying a moved-from object gives another moved-from object, not an error.
    if (!other.state_) {
        state_.reset();
        return;
    }
    state_->ctx.reset(EVP_MAC_CTX_dup(other.state_->ctx.get()));
    if (!state_->ctx) throwPlatformFailure("HMAC copy");
}

HMAC& HMAC::operator=(const HMAC& other) {
    if (this != &other) {
        // The duplicate is made before this object is touched, so a failed copy leaves the old
        // state in place.
        HMAC copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// A move leaves the source with a null state_, which is what update() and finalize() test for.
HMAC::HMAC(HMAC&& other) noexcept = default;
HMAC& HMAC::operator=(HMAC&& other) noexcept = default;
HMAC::~HMAC() = default;

void HMAC::update(ByteView data) {
    if (!state_) throw CryptoError(CryptoError::Case::invalidParameter, "HMAC used after a move");
    if (data.empty()) return;
    if (EVP_MAC_update(state_->ctx.get(), data.data(), data.size()) != 1) throwPlatformFailure("HMAC update");
}

Bytes HMAC::finalize() const {
    if (!state_) throw CryptoError(CryptoError::Case::invalidParameter, "HMAC used after a move");
    // EVP_MAC_final ends the context it is given. Spending a duplicate lets the running one absorb
    // more data afterwards.
    MacCtxPtr copy(EVP_MAC_CTX_dup(state_->ctx.get()));
    if (!copy) throwPlatformFailure("HMAC copy");
    Bytes out(digestByteCount(algorithm_));
    std::size_t length = 0;
    if (EVP_MAC_final(copy.get(), out.data(), &length, out.size()) != 1 || length != out.size())
        throwPlatformFailure("HMAC");
    return out;
}

// Saves the duplicate that finalize() makes, at the price of ending the context, so it fits an
// object that is about to go away, as in authenticationCode().
Bytes HMAC::finish() {
    Bytes out(digestByteCount(algorithm_));
    std::size_t length = 0;
    if (EVP_MAC_final(state_->ctx.get(), out.data(), &length, out.size()) != 1 || length != out.size())
        throwPlatformFailure("HMAC");
    return out;
}

Bytes HMAC::authenticationCode(DigestAlgorithm algorithm, ByteView key, ByteView message) {
    HMAC mac(algorithm, key);
    mac.update(message);
    return mac.finish();
}

bool HMAC::isValidAuthenticationCode(DigestAlgorithm algorithm, ByteView key, ByteView message, ByteView code) {
    // A comparison that stopped at the first difference would show by its timing how many leading
    // bytes were right.
    return timingSafeEqual(authenticationCode(algorithm, key, message), code);
}

// ---- Poly1305

struct Poly1305::State {
    MacCtxPtr ctx;
};

// No key is set yet; tag() supplies one with each message.
Poly1305::Poly1305() : state_(std::make_unique<State>()) {
    state_->ctx.reset(EVP_MAC_CTX_new(poly1305Algorithm()));
    if (!state_->ctx) throwPlatformFailure("Poly1305 set-up");
}

Poly1305::Poly1305(Poly1305&& other) noexcept = default;
Poly1305& Poly1305::operator=(Poly1305&& other) noexcept = default;
Poly1305::~Poly1305() = default;

std::array<std::uint8_t, Poly1305::tagByteCount> Poly1305::tag(ByteView message, ByteView key) {
    if (!state_) throw CryptoError(CryptoError::Case::invalidParameter, "Poly1305: used after a move");
    if (key.size() != keyByteCount)
        throw CryptoError(CryptoError::Case::incorrectKeySize,
                          "Poly1305: the key must be 32 bytes, not " + std::to_string(key.size()));
    std::array<std::uint8_t, tagByteCount> out{};
    std::size_t length = 0;
    // EVP_MAC_init starts afresh with the new key, so nothing from an earlier message, or from a
    // call that failed midway, carries over. A key must serve one message only: two tags under the
    // same key can give enough to forge others.
    if (EVP_MAC_init(state_->ctx.get(), key.data(), key.size(), nullptr) != 1 ||
        EVP_MAC_update(state_->ctx.get(), nonNull(message), message.size()) != 1 ||
        EVP_MAC_final(state_->ctx.get(), out.data(), &length, out.size()) != 1 || length != out.size())
        throwPlatformFailure("Poly1305");
    return out;
}

} // namespace muvelo::platform::crypto
