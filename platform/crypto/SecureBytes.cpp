/*
 * Leaves wiping and comparing to OpenSSL's OPENSSL_cleanse and CRYPTO_memcmp.
 */
#include "platform/crypto/SecureBytes.h"

#include <openssl/crypto.h>

namespace muvelo::platform::crypto {

void secureZero(void* data, std::size_t count) noexcept {
    if (data != nullptr && count != 0) OPENSSL_cleanse(data, count);
}

bool timingSafeEqual(ByteView a, ByteView b) noexcept {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

SecureBytes::SecureBytes(Bytes&& bytes) : bytes_(bytes.begin(), bytes.end()) {
    // Covers the whole capacity, as bytes past size() may remain from longer contents, and runs
    // before clear() loses the size.
    secureZero(bytes.data(), bytes.capacity());
    bytes.clear();
}

} // namespace muvelo::platform::crypto
