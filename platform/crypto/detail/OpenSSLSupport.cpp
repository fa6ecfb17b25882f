/*
 * Fetches digests and ciphers by name, keeps them for the life of the process, and turns the
 * library's per-thread error queue into CryptoError exceptions. The failure paths that follow a
 * library call empty that queue before they throw, so a later takeStatus on the same thread does
 * not report an old reason. Pointers from fetchDigest and fetchCipher stay owned by the tables
 * here, so callers must not free them.
 */
#include "platform/crypto/detail/OpenSSLSupport.h"

#include <openssl/err.h>

#include <array>
#include <mutex>
#include <unordered_map>

namespace muvelo::platform::crypto::detail {

SharedPKey share(PKeyPtr key) { return SharedPKey(key.release(), PKeyFree{}); }

const EVP_MD* fetchDigest(DigestAlgorithm algorithm) {
    static const std::array<EVP_MD*, 6> digests = [] {
        std::array<EVP_MD*, 6> d{};
        // The algorithm's enumerator value is the index into this list, so the order must match
        // DigestAlgorithm. A failed fetch leaves a null slot, which makes only that digest
        // unavailable and is not tried again.
        const char* names[] = {"MD5", "SHA1", "SHA2-224", "SHA2-256", "SHA2-384", "SHA2-512"};
        for (std::size_t i = 0; i < d.size(); ++i) d[i] = EVP_MD_fetch(nullptr, names[i], nullptr);
        return d;
    }();
    const auto index = static_cast<std::size_t>(algorithm);
    if (index >= digests.size() || digests[index] == nullptr) {
        clearErrors();
        throw CryptoError(CryptoError::Case::unavailable, "digest not available");
    }
    return digests[index];
}

const EVP_CIPHER* fetchCipher(const char* name) {
    static std::mutex mutex;
    // Lives for the process and is never destroyed: the library's own exit clean-up may run
    // before static destructors would.
    static auto* const ciphers = new std::unordered_map<std::string, EVP_CIPHER*>();
    std::lock_guard lock(mutex);
    auto it = ciphers->find(name);
    if (it == ciphers->end()) {
        EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
        if (cipher == nullptr) {
            clearErrors();
            throw CryptoError(CryptoError::Case::unavailable, std::string(name) + " is not available");
        }
        it = ciphers->emplace(name, cipher).first;
    }
    return it->second;
}

int takeStatus() noexcept {
    const unsigned long error = ERR_peek_last_error();
    ERR_clear_error();
    if (error == 0) return -1;
    const int reason = ERR_GET_REASON(error);
    // Negated so that a reason reads as a status: reason 104 gives -104.
    return reason > 0 ? -reason : -1;
}

void clearErrors() noexcept { ERR_clear_error(); }

void throwPlatformFailure(const std::string& what) {
    const int status = takeStatus();
    throw CryptoError(CryptoError::Case::platformFailure,
                      what + " failed (Security error " + std::to_string(status) + ")", status);
}

int toInt(std::size_t n, const char* what) {
    if (n > static_cast<std::size_t>(INT_MAX))
        throw CryptoError(CryptoError::Case::invalidParameter, std::string(what) + " is too long");
    return static_cast<int>(n);
}

SecureBytes bnToPadded(const BIGNUM* bn, std::size_t width) {
    SecureBytes out(width);
    // The sign is tested first because BN_bn2binpad writes the magnitude alone. Short numbers get
    // leading zeros: 0x0102 at width 4 gives 00 00 01 02.
    if (BN_is_negative(bn) || BN_bn2binpad(bn, out.data(), toInt(width, "number")) < 0) {
        clearErrors();
        throw CryptoError(CryptoError::Case::malformedKey, "a number does not fit its field");
    }
    return out;
}

} // namespace muvelo::platform::crypto::detail
