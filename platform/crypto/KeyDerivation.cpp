/*
 * Derives keys with HKDF and PBKDF2 through OpenSSL. The three HKDF entry points differ in the
 * mode, inputs and output length they pass to one shared runner, and those with a free output
 * length check it first. PBKDF2 goes straight to the library's one-call function after its own
 * range checks. Results come back as SecureBytes, and failures are thrown.
 */
#include "platform/crypto/KeyDerivation.h"

#include "platform/crypto/detail/OpenSSLSupport.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>

#include <vector>

namespace muvelo::platform::crypto {

using namespace detail;

namespace {

struct KdfCtxFree { void operator()(EVP_KDF_CTX* p) const noexcept { EVP_KDF_CTX_free(p); } };
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;

// Fetched on first use and kept for the life of the process. A null result is kept as well, so
// once the fetch has failed later calls throw too.
EVP_KDF* hkdfAlgorithm() {
    static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (kdf == nullptr) {
        clearErrors();
        throw CryptoError(CryptoError::Case::unavailable, "HKDF is not available");
    }
    return kdf;
}

// The parameter holds a pointer, not a copy, so the bytes must outlive the derive call. The cast
// drops const for the parameter type alone; the library reads these inputs.
OSSL_PARAM octets(const char* key, ByteView bytes) {
    return OSSL_PARAM_construct_octet_string(key, const_cast<unsigned char*>(nonNull(bytes)), bytes.size());
}

SecureBytes runHKDF(DigestAlgorithm algorithm, int mode, ByteView key, ByteView salt, ByteView info,
                    std::size_t outputByteCount) {
    KdfCtxPtr ctx(EVP_KDF_CTX_new(hkdfAlgorithm()));
    if (!ctx) throwPlatformFailure("HKDF set-up");
    char* digest = const_cast<char*>(EVP_MD_get0_name(fetchDigest(algorithm)));
    std::vector<OSSL_PARAM> params{
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        octets(OSSL_KDF_PARAM_KEY, key),
    };
    // Salt belongs to the extract step and info to the expand step, so each is left out in the
    // mode that has no use for it. Leaving out an empty salt gives HKDF's default of a digest's
    // length of zeros.
    if (mode != EVP_KDF_HKDF_MODE_EXPAND_ONLY && !salt.empty()) params.push_back(octets(OSSL_KDF_PARAM_SALT, salt));
    if (mode != EVP_KDF_HKDF_MODE_EXTRACT_ONLY && !info.empty()) params.push_back(octets(OSSL_KDF_PARAM_INFO, info));
    // The library reads the array up to this end marker, so any new parameter has to be pushed
    // before it.
    params.push_back(OSSL_PARAM_construct_end());
    SecureBytes out(outputByteCount);
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params.data()) != 1) throwPlatformFailure("HKDF");
    return out;
}

// HKDF numbers its output blocks with a single byte counting from 1, hence 255 blocks at most.
// With SHA-256 that is 255 × 32 = 8160 bytes; asking for 8161 throws.
void checkExpandLength(DigestAlgorithm algorithm, std::size_t outputByteCount) {
    if (outputByteCount > 255 * digestByteCount(algorithm))
        throw CryptoError(CryptoError::Case::invalidParameter,
                          "HKDF: " + std::to_string(outputByteCount) + " bytes of output is more than 255 digests");
}

} // namespace

SecureBytes HKDF::extract(DigestAlgorithm algorithm, ByteView inputKeyMaterial, ByteView salt) {
    // Extract yields exactly one digest, and the library refuses another output size in this mode.
    return runHKDF(algorithm, EVP_KDF_HKDF_MODE_EXTRACT_ONLY, inputKeyMaterial, salt, {}, digestByteCount(algorithm));
}

SecureBytes HKDF::expand(DigestAlgorithm algorithm, ByteView pseudoRandomKey, ByteView info,
                         std::size_t outputByteCount) {
    checkExpandLength(algorithm, outputByteCount);
    // Answered here because the library treats an output length of zero as an error.
    if (outputByteCount == 0) return {};
    return runHKDF(algorithm, EVP_KDF_HKDF_MODE_EXPAND_ONLY, pseudoRandomKey, {}, info, outputByteCount);
}

SecureBytes HKDF::deriveKey(DigestAlgorithm algorithm, ByteView inputKeyMaterial, ByteView salt, ByteView info,
                            std::size_t outputByteCount) {
    checkExpandLength(algorithm, outputByteCount);
    if (outputByteCount == 0) return {};
    // One library call does both steps, with the same result as extract() followed by expand() on
    // its output.
    return runHKDF(algorithm, EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, inputKeyMaterial, salt, info, outputByteCount);
}

SecureBytes PBKDF2::deriveKey(DigestAlgorithm prf, ByteView password, ByteView salt, std::uint32_t iterations,
                              std::size_t outputByteCount) {
    // The library takes the count as an int. Anything above 2147483647 would not survive the cast
    // below as the same number.
    if (iterations == 0 || iterations > static_cast<std::uint32_t>(INT_MAX))
        throw CryptoError(CryptoError::Case::invalidParameter,
                          "PBKDF2: " + std::to_string(iterations) + " iterations is out of range");
    // Unlike HKDF above, a zero length is an error here and not an empty result.
    if (outputByteCount == 0)
        throw CryptoError(CryptoError::Case::invalidParameter, "PBKDF2: no output length");
    SecureBytes out(outputByteCount);
    // Lengths are also int in this call, so each size_t goes through toInt, with a name for what
    // it measures.
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(nonNull(password)), toInt(password.size(), "PBKDF2 password"),
                          nonNull(salt), toInt(salt.size(), "PBKDF2 salt"), static_cast<int>(iterations),
                          fetchDigest(prf), toInt(out.size(), "PBKDF2 output"), out.data()) != 1)
        throwPlatformFailure("PBKDF2");
    return out;
}

} // namespace muvelo::platform::crypto
