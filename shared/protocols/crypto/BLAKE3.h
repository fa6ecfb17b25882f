#pragma once

// BLAKE3, plain hashing and key derivation, with output of any length.

#include "platform/crypto/SecureBytes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace muvelo {

class BLAKE3 {
public:
    BLAKE3() = delete;

    static platform::crypto::Bytes hash(platform::crypto::ByteView data, std::size_t outputLength = 32);
    // The context is hashed into a context key, under which the material is hashed.
    static platform::crypto::Bytes deriveKey(platform::crypto::ByteView context, platform::crypto::ByteView material,
                                             std::size_t outputLength = 32);

private:
    using Words = std::array<uint32_t, 8>;

    struct ChunkState {
        Words chainingValue;
        uint64_t chunkCounter;
        std::array<uint8_t, 64> block{};
        std::size_t blockLength = 0;
        std::size_t blocksCompressed = 0;
        uint32_t flags;
        std::size_t length() const { return 64 * blocksCompressed + blockLength; }
    };

    struct Hasher {
        Words key;
        uint32_t flags;
        ChunkState chunk;
        std::vector<Words> stack;
        Hasher(const Words& key, uint32_t flags);
        ~Hasher();
        void update(platform::crypto::ByteView data);
        platform::crypto::Bytes finalize(std::size_t outputLength);
    };
};

} // namespace muvelo
