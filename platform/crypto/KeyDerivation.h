#pragma once

#include "platform/crypto/Digest.h"
#include "platform/crypto/SecureBytes.h"

#include <cstddef>
#include <cstdint>

namespace muvelo::platform::crypto {

// HKDF (RFC 5869).
struct HKDF {
    // The pseudo-random key, one digest long. An empty salt stands for a digest's length of zeros.
    static SecureBytes extract(DigestAlgorithm algorithm, ByteView inputKeyMaterial, ByteView salt);
    // At most 255 digest lengths of output; 0 gives an empty result.
    static SecureBytes expand(DigestAlgorithm algorithm, ByteView pseudoRandomKey, ByteView info,
                              std::size_t outputByteCount);
    static SecureBytes deriveKey(DigestAlgorithm algorithm, ByteView inputKeyMaterial, ByteView salt,
                                 ByteView info, std::size_t outputByteCount);
};

// PBKDF2 with HMAC over the given digest (RFC 8018). At least one iteration and one output byte.
struct PBKDF2 {
    static SecureBytes deriveKey(DigestAlgorithm prf, ByteView password, ByteView salt, std::uint32_t iterations,
                                 std::size_t outputByteCount);
};

} // namespace muvelo::platform::crypto
