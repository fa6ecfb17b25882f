/*
 * Computes digests with OpenSSL, either step by step through a context that update feeds and
 * finalize reads, or in a single call to hash. A moved-from Digest has no state, and update and
 * finalize throw on it.
 */
#include "platform/crypto/Digest.h"

#include "platform/crypto/detail/OpenSSLSupport.h"

namespace muvelo::platform::crypto {

using namespace detail;

std::size_t digestByteCount(DigestAlgorithm algorithm) noexcept {
    switch (algorithm) {
    case DigestAlgorithm::md5: return 16;
    case DigestAlgorithm::sha1: return 20;
    case DigestAlgorithm::sha224: return 28;
    case DigestAlgorithm::sha256: return 32;
    case DigestAlgorithm::sha384: return 48;
    case DigestAlgorithm::sha512: return 64;
    }
    // Reached only by a value outside the enumerators.
    return 0;
}

struct Digest::State {
    MDCtxPtr ctx{EVP_MD_CTX_new()};
};

Digest::Digest(DigestAlgorithm algorithm) : algorithm_(algorithm), state_(std::make_unique<State>()) {
    if (!state_->ctx || EVP_DigestInit_ex2(state_->ctx.get(), fetchDigest(algorithm), nullptr) != 1)
        throwPlatformFailure("digest set-up");
}

Digest::Digest(const Digest& other) : algorithm_(other.algorithm_), state_(std::make_unique<State>()) {
    // A copy of a moved-from digest is equally unusable; the state allocated above is dropped
    // again.
    if (!other.state_) {
        state_.reset();
        return;
    }
    if (!state_->ctx || EVP_MD_CTX_copy_ex(state_->ctx.get(), other.state_->ctx.get()) != 1)
        throwPlatformFailure("digest copy");
}

Digest& Digest::operator=(const Digest& other) {
    if (this != &other) {
        // Copying first leaves this digest untouched if the copy throws.
        Digest copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Digest::Digest(Digest&& other) noexcept = default;
Digest& Digest::operator=(Digest&& other) noexcept = default;
Digest::~Digest() = default;

void Digest::update(ByteView data) {
    if (!state_) throw CryptoError(CryptoError::Case::invalidParameter, "digest used after a move");
    // An empty view may carry a null pointer and would not change the digest anyway.
    if (data.empty()) return;
    if (EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()) != 1) throwPlatformFailure("digest update");
}

Bytes Digest::finalize() const {
    if (!state_) throw CryptoError(CryptoError::Case::invalidParameter, "digest used after a move");
    // Finishing a context ends it, so a copy is finished instead and the running one can go on:
    // after update with "a", finalize, then update with "b", the next finalize gives the digest of
    // "ab".
    MDCtxPtr copy(EVP_MD_CTX_new());
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), state_->ctx.get()) != 1) throwPlatformFailure("digest copy");
    Bytes out(digestByteCount(algorithm_));
    unsigned int length = 0;
    // The library's length must agree with the table in digestByteCount, which sized the buffer.
    if (EVP_DigestFinal_ex(copy.get(), out.data(), &length) != 1 || length != out.size())
        throwPlatformFailure("digest");
    return out;
}

Bytes Digest::hash(DigestAlgorithm algorithm, ByteView data) {
    Bytes out(digestByteCount(algorithm));
    unsigned int length = 0;
    // Needs no State, as EVP_Digest sets up, feeds and finishes a context of its own.
    if (EVP_Digest(nonNull(data), data.size(), out.data(), &length, fetchDigest(algorithm), nullptr) != 1 ||
        length != out.size())
        throwPlatformFailure("digest");
    return out;
}

} // namespace muvelo::platform::crypto
