#pragma once

// The ChaCha20 pieces the platform's AEAD does not hand out: the raw block function, HChaCha20 and
// XChaCha20-Poly1305 (HChaCha20 subkey, then ChaCha20-Poly1305 under the nonce 0^4 || n[16..24]).

#include "platform/crypto/SecureBytes.h"

#include <array>
#include <cstdint>

namespace muvelo {

// One 64-byte ChaCha20 block for a 32-byte key, a block counter and a 12-byte nonce.
std::array<uint8_t, 64> chaCha20Block(platform::crypto::ByteView key, uint32_t counter, platform::crypto::ByteView nonce);

// The 32-byte subkey for a 32-byte key and a 16-byte nonce.
platform::crypto::SecureBytes hChaCha20(platform::crypto::ByteView key, platform::crypto::ByteView nonce);

// A 32-byte key and 24-byte nonces; other sizes are CryptoError incorrectKeySize or
// incorrectParameterSize, a tag mismatch is CryptoError authenticationFailure.
class XChaCha20Poly1305 {
public:
    static constexpr std::size_t keyByteCount = 32;
    static constexpr std::size_t nonceByteCount = 24;
    static constexpr std::size_t tagByteCount = 16;

    explicit XChaCha20Poly1305(platform::crypto::ByteView key);

    // ciphertext || tag
    platform::crypto::Bytes seal(platform::crypto::ByteView nonce, platform::crypto::ByteView plaintext,
                                 platform::crypto::ByteView authenticatedData = {}) const;
    // sealed is ciphertext || tag.
    platform::crypto::Bytes open(platform::crypto::ByteView nonce, platform::crypto::ByteView sealed,
                                 platform::crypto::ByteView authenticatedData = {}) const;

private:
    platform::crypto::SecureBytes key_;
};

} // namespace muvelo
