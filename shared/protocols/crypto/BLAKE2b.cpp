#include "shared/protocols/crypto/BLAKE2b.h"

#include <algorithm>
#include <cstring>

namespace muvelo {

namespace {

constexpr BLAKE2bState blake2bIV = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
};

constexpr uint8_t blake2bSigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

constexpr uint64_t rotateRight(uint64_t x, int n) noexcept { return (x >> n) | (x << (64 - n)); }

inline void mix(uint64_t (&v)[16], int a, int b, int c, int d, uint64_t x, uint64_t y) noexcept {
    v[a] = v[a] + v[b] + x;
    v[d] = rotateRight(v[d] ^ v[a], 32);
    v[c] = v[c] + v[d];
    v[b] = rotateRight(v[b] ^ v[c], 24);
    v[a] = v[a] + v[b] + y;
    v[d] = rotateRight(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = rotateRight(v[b] ^ v[c], 63);
}

} // namespace

void blake2bCompress(BLAKE2bState& h, const uint8_t (&block)[128], uint64_t byteCount, bool isFinal) noexcept {
    uint64_t m[16];
    for (int i = 0; i < 16; ++i) {
        uint64_t word = 0;
        for (int k = 7; k >= 0; --k) word = (word << 8) | block[i * 8 + k];
        m[i] = word;
    }
    uint64_t v[16];
    for (int i = 0; i < 8; ++i) {
        v[i] = h[static_cast<std::size_t>(i)];
        v[i + 8] = blake2bIV[static_cast<std::size_t>(i)];
    }
    v[12] ^= byteCount;
    if (isFinal) v[14] = ~v[14];
    for (int round = 0; round < 12; ++round) {
        const uint8_t(&s)[16] = blake2bSigma[round % 10];
        mix(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
        mix(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
        mix(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
        mix(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
        mix(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
        mix(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
        mix(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
        mix(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (int i = 0; i < 8; ++i) h[static_cast<std::size_t>(i)] ^= v[i] ^ v[i + 8];
    platform::crypto::secureZero(m, sizeof m);
    platform::crypto::secureZero(v, sizeof v);
}

std::array<uint8_t, 32> blake2b256(platform::crypto::ByteView data) noexcept {
    BLAKE2bState h = blake2bIV;
    h[0] ^= 0x01010020;  // depth 1, fanout 1, no key, 32-byte digest
    uint8_t block[128];
    std::size_t taken = 0;
    while (data.size() - taken > 128) {
        std::memcpy(block, data.data() + taken, 128);
        taken += 128;
        blake2bCompress(h, block, taken, false);
    }
    std::memset(block, 0, sizeof block);
    if (data.size() > taken) std::memcpy(block, data.data() + taken, data.size() - taken);
    blake2bCompress(h, block, data.size(), true);
    std::array<uint8_t, 32> digest{};
    for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(h[i / 8] >> (8 * (i % 8)));
    platform::crypto::secureZero(block, sizeof block);
    platform::crypto::secureZero(h.data(), sizeof h);
    return digest;
}

} // namespace muvelo
