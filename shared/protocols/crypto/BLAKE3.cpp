#include "shared/protocols/crypto/BLAKE3.h"

#include <algorithm>
#include <bit>

namespace muvelo {

namespace {

using platform::crypto::ByteView;
using platform::crypto::Bytes;
using Words = std::array<uint32_t, 8>;
using Block = std::array<uint32_t, 16>;

constexpr Words iv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A, 0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::array<int, 16> schedule = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

constexpr uint32_t chunkStart = 1, chunkEnd = 2, parent = 4, root = 8;
constexpr uint32_t deriveKeyContext = 32, deriveKeyMaterial = 64;
constexpr std::size_t chunkLength = 1024;


void mix(Block& v, int a, int b, int c, int d, uint32_t x, uint32_t y) {
    v[a] += v[b] + x;
    v[d] = std::rotr(v[d] ^ v[a], 16);
    v[c] += v[d];
    v[b] = std::rotr(v[b] ^ v[c], 12);
    v[a] += v[b] + y;
    v[d] = std::rotr(v[d] ^ v[a], 8);
    v[c] += v[d];
    v[b] = std::rotr(v[b] ^ v[c], 7);
}

Block compress(const Words& cv, const Block& blockWords, uint64_t counter, uint32_t blockLength, uint32_t flags) {
    Block v = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
               iv[0], iv[1], iv[2], iv[3], static_cast<uint32_t>(counter), static_cast<uint32_t>(counter >> 32),
               blockLength, flags};
    Block m = blockWords;
    for (int round = 0; round < 7; ++round) {
        mix(v, 0, 4, 8, 12, m[0], m[1]);
        mix(v, 1, 5, 9, 13, m[2], m[3]);
        mix(v, 2, 6, 10, 14, m[4], m[5]);
        mix(v, 3, 7, 11, 15, m[6], m[7]);
        mix(v, 0, 5, 10, 15, m[8], m[9]);
        mix(v, 1, 6, 11, 12, m[10], m[11]);
        mix(v, 2, 7, 8, 13, m[12], m[13]);
        mix(v, 3, 4, 9, 14, m[14], m[15]);
        Block permuted;
        for (int i = 0; i < 16; ++i) permuted[i] = m[schedule[i]];
        m = permuted;
    }
    for (int i = 0; i < 8; ++i) {
        v[i] ^= v[i + 8];
        v[i + 8] ^= cv[i];
    }
    platform::crypto::secureZero(m.data(), sizeof m);
    return v;
}

// Little-endian words; a final partial word is zero-filled.
Block words(ByteView bytes) {
    Block out{};
    for (std::size_t i = 0; i < bytes.size(); ++i) out[i / 4] |= uint32_t{bytes[i]} << (8 * (i % 4));
    return out;
}

Words firstEight(const Block& b) { return {b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]}; }

// What the last compression of a node takes: kept so that the root can repeat it with other counters.
struct Output {
    Words chainingValue;
    Block blockWords;
    uint64_t counter;
    uint32_t blockLength;
    uint32_t flags;

    Words value() const { return firstEight(compress(chainingValue, blockWords, counter, blockLength, flags)); }
};

Output parentOutput(const Words& left, const Words& right, const Words& key, uint32_t flags) {
    Block b;
    std::copy(left.begin(), left.end(), b.begin());
    std::copy(right.begin(), right.end(), b.begin() + 8);
    return {key, b, 0, 64, flags | parent};
}

} // namespace

BLAKE3::Hasher::Hasher(const Words& key, uint32_t flags) : key(key), flags(flags), chunk{key, 0, {}, 0, 0, flags} {}

BLAKE3::Hasher::~Hasher() {
    platform::crypto::secureZero(&chunk, sizeof chunk);
    for (auto& cv : stack) platform::crypto::secureZero(cv.data(), sizeof cv);
}

namespace {

uint32_t startFlag(std::size_t blocksCompressed) { return blocksCompressed == 0 ? chunkStart : 0; }

} // namespace

void BLAKE3::Hasher::update(ByteView data) {
    while (!data.empty()) {
        if (chunk.length() == chunkLength) {
            // The chunk is complete and more input follows: merge its value into the tree.
            Output out{chunk.chainingValue, words(chunk.block), chunk.chunkCounter, 64,
                       chunk.flags | startFlag(chunk.blocksCompressed) | chunkEnd};
            Words cv = out.value();
            uint64_t total = chunk.chunkCounter + 1;
            while ((total & 1) == 0) {
                cv = parentOutput(stack.back(), cv, key, flags).value();
                stack.pop_back();
                total >>= 1;
            }
            stack.push_back(cv);
            chunk = ChunkState{key, chunk.chunkCounter + 1, {}, 0, 0, flags};
        }
        if (chunk.blockLength == 64) {
            chunk.chainingValue = firstEight(compress(chunk.chainingValue, words(chunk.block), chunk.chunkCounter, 64,
                                                      chunk.flags | startFlag(chunk.blocksCompressed)));
            ++chunk.blocksCompressed;
            chunk.block = {};
            chunk.blockLength = 0;
        }
        const std::size_t take = std::min(64 - chunk.blockLength, data.size());
        std::copy_n(data.begin(), take, chunk.block.begin() + chunk.blockLength);
        chunk.blockLength += take;
        data = data.subspan(take);
    }
}

Bytes BLAKE3::Hasher::finalize(std::size_t outputLength) {
    Output out{chunk.chainingValue, words(ByteView(chunk.block.data(), chunk.blockLength)), chunk.chunkCounter,
               static_cast<uint32_t>(chunk.blockLength), chunk.flags | startFlag(chunk.blocksCompressed) | chunkEnd};
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) out = parentOutput(*it, out.value(), key, flags);
    Bytes result;
    result.reserve(outputLength);
    for (uint64_t counter = 0; result.size() < outputLength; ++counter) {
        const Block block = compress(out.chainingValue, out.blockWords, counter, out.blockLength, out.flags | root);
        for (int i = 0; i < 64 && result.size() < outputLength; ++i)
            result.push_back(static_cast<uint8_t>(block[i / 4] >> (8 * (i % 4))));
    }
    platform::crypto::secureZero(&out, sizeof out);
    return result;
}

Bytes BLAKE3::hash(ByteView data, std::size_t outputLength) {
    Hasher hasher(iv, 0);
    hasher.update(data);
    return hasher.finalize(outputLength);
}

Bytes BLAKE3::deriveKey(ByteView context, ByteView material, std::size_t outputLength) {
    Hasher contextHasher(iv, deriveKeyContext);
    contextHasher.update(context);
    platform::crypto::SecureBytes contextKey(contextHasher.finalize(32));
    const Block keyWords = words(contextKey.view());
    Hasher materialHasher(firstEight(keyWords), deriveKeyMaterial);
    materialHasher.update(material);
    return materialHasher.finalize(outputLength);
}

} // namespace muvelo
