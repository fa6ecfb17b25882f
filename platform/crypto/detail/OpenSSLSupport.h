#pragma once

// Internal to platform/crypto: included by its .cpp files only.

#include "platform/crypto/CryptoError.h"
#include "platform/crypto/Digest.h"
#include "platform/crypto/SecureBytes.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace muvelo::platform::crypto::detail {

struct PKeyFree { void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); } };
struct PKeyCtxFree { void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); } };
struct MDCtxFree { void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); } };
struct CipherCtxFree { void operator()(EVP_CIPHER_CTX* p) const noexcept { EVP_CIPHER_CTX_free(p); } };
struct BNFree { void operator()(BIGNUM* p) const noexcept { BN_clear_free(p); } };
struct X509Free { void operator()(X509* p) const noexcept { X509_free(p); } };

using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;
using PKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree>;
using MDCtxPtr = std::unique_ptr<EVP_MD_CTX, MDCtxFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using BNPtr = std::unique_ptr<BIGNUM, BNFree>;

// Shared, immutable key handle: EVP_PKEY is reference counted and safe to use from several
// threads for signing, verifying and deriving once built.
using SharedPKey = std::shared_ptr<EVP_PKEY>;
SharedPKey share(PKeyPtr key);

// Algorithms fetched once per process (implicit fetches on every call are slow).
const EVP_MD* fetchDigest(DigestAlgorithm algorithm);
const EVP_CIPHER* fetchCipher(const char* name);

// Reads the library's last reason, clears the thread's error queue and gives the status
// -reason, or -1 when the library queued nothing.
int takeStatus() noexcept;
void clearErrors() noexcept;
[[noreturn]] void throwPlatformFailure(const std::string& what);

// Checked narrowing for the library's int lengths.
int toInt(std::size_t n, const char* what);

// A non-null pointer for spans that may be empty: several library calls treat a null key
// as "no key given" rather than "an empty key".
inline const unsigned char* nonNull(ByteView v) noexcept {
    static const unsigned char empty = 0;
    return v.empty() ? &empty : v.data();
}

// Big-endian, fixed width; the number must fit.
SecureBytes bnToPadded(const BIGNUM* bn, std::size_t width);

// EVP takes int lengths; longer inputs go through in pieces of this size.
inline constexpr std::size_t maxPiece = std::size_t{1} << 30;

// True when the two ranges share bytes without starting at the same place (in-place use is fine).
inline bool overlapsPartly(ByteView in, std::span<std::uint8_t> out) noexcept {
    if (in.empty() || out.empty() || in.data() == out.data()) return false;
    return in.data() < out.data() + out.size() && out.data() < in.data() + in.size();
}

} // namespace muvelo::platform::crypto::detail
