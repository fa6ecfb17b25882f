#pragma once

// An AES-CTR keystream that the caller XORs with its data itself. The keystream is made in batches
// of up to 256 blocks, each batch one call of the platform's AES.

#include "platform/crypto/BlockCipher.h"
#include "platform/crypto/SecureBytes.h"

#include <array>
#include <cstddef>
#include <optional>

namespace muvelo {

class AESCTR {
public:
    static constexpr std::size_t maximumBatchBlocks = 256;

    // Nothing unless the key is 16, 24 or 32 bytes and the counter block 16 bytes. The counter block
    // counts as one 128-bit big-endian number and wraps from all ones to zero.
    static std::optional<AESCTR> init(platform::crypto::ByteView key, platform::crypto::ByteView counterBlock);

    // The next count keystream bytes. A failure of the platform's AES throws; it never yields
    // predictable bytes.
    platform::crypto::Bytes keystream(std::size_t count);

private:
    AESCTR(platform::crypto::AESBlock cipher, platform::crypto::ByteView counter);
    void refill(std::size_t needed);

    platform::crypto::AESBlock cipher_;
    std::array<uint8_t, 16> counter_;
    platform::crypto::SecureBytes buffered_;
    std::size_t used_ = 0;
};

} // namespace muvelo
