/*
 * Hashes through a 25-lane state: absorb XORs input into it, squeeze reads output from it, and
 * permute mixes it between blocks of rate_ bytes. Both directions share position_, the byte offset
 * within the current block. The first squeeze pads and sets squeezing_, which closes the sponge to
 * further input. The one-shot functions each run a fresh sponge through finish.
 */
#include "shared/protocols/crypto/Keccak.h"

#include <bit>
#include <stdexcept>

namespace muvelo {

namespace {

struct Constants {
    std::array<uint64_t, 24> roundConstants{};
    std::array<unsigned, 25> rotations{};
};

// Both tables follow from their definitions (the degree-8 LFSR and the (x, y) walk), so they are
// derived here instead of typed in.
constexpr Constants makeConstants() {
    Constants c{};
    unsigned lfsr = 1;
    auto nextBit = [&lfsr] {
        const unsigned bit = lfsr & 1;
        lfsr <<= 1;
        // The shift can set bit 8; the XOR with 0x171 clears it and feeds it back, so the register
        // stays within eight bits.
        if (lfsr & 0x100) lfsr ^= 0x171;
        return bit;
    };
    // The register runs on across rounds, seven draws each, and draw j sets bit 2^j - 1. Round 0
    // draws 1 and then six zeros, so its constant is 1.
    for (int round = 0; round < 24; ++round)
        for (int j = 0; j < 7; ++j)
            if (nextBit()) c.roundConstants[round] |= uint64_t{1} << ((1u << j) - 1);
    unsigned x = 1, y = 0;
    for (unsigned t = 0; t < 24; ++t) {
        // Lane (1, 0) gets 1, then (0, 2) gets 3 and (2, 1) gets 6; the walk never reaches (0, 0),
        // which keeps 0.
        c.rotations[x + 5 * y] = ((t + 1) * (t + 2) / 2) % 64;
        const unsigned nx = y, ny = (2 * x + 3 * y) % 5;
        x = nx;
        y = ny;
    }
    return c;
}

constexpr Constants constants = makeConstants();
static_assert(constants.roundConstants[0] == 1 && constants.roundConstants[23] == 0x8000000080008008ULL);



} // namespace

void KeccakSponge::permute(State& a) noexcept {
    for (int round = 0; round < 24; ++round) {
        uint64_t c[5], d[5];
        for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
        for (int x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
        for (int i = 0; i < 25; ++i) a[i] ^= d[i % 5];
        // The moved lanes need their own array: writing them back into a would overwrite lanes not
        // yet read.
        State b;
        for (int x = 0; x < 5; ++x)
            for (int y = 0; y < 5; ++y)
                // pi: the lane at (x, y) moves to (y, 2x + 3y)
                b[y + 5 * ((2 * x + 3 * y) % 5)] = std::rotl(a[x + 5 * y], static_cast<int>(constants.rotations[x + 5 * y]));
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 5; ++x)
                a[x + 5 * y] = b[x + 5 * y] ^ (~b[(x + 1) % 5 + 5 * y] & b[(x + 2) % 5 + 5 * y]);
        a[0] ^= constants.roundConstants[round];
        platform::crypto::secureZero(b.data(), sizeof b);
    }
}

void KeccakSponge::absorb(platform::crypto::ByteView bytes) {
    if (squeezing_) throw std::logic_error("KeccakSponge: absorb after squeeze");
    for (uint8_t byte : bytes) {
        state_[position_ / 8] ^= uint64_t{byte} << (8 * (position_ % 8));
        // A full block is permuted at once, so position_ stays below rate_ and the padding has
        // room.
        if (++position_ == rate_) {
            permute(state_);
            position_ = 0;
        }
    }
}

void KeccakSponge::squeeze(std::span<uint8_t> out) {
    if (!squeezing_) {
        state_[position_ / 8] ^= uint64_t{domain_} << (8 * (position_ % 8));
        // With position_ at rate_ - 1 both padding values share a byte: 0x06 and 0x80 make 0x86.
        state_[(rate_ - 1) / 8] ^= uint64_t{0x80} << (8 * ((rate_ - 1) % 8));
        permute(state_);
        position_ = 0;
        squeezing_ = true;
    }
    for (uint8_t& byte : out) {
        if (position_ == rate_) {
            permute(state_);
            position_ = 0;
        }
        byte = static_cast<uint8_t>(state_[position_ / 8] >> (8 * (position_ % 8)));
        ++position_;
    }
}

platform::crypto::Bytes KeccakSponge::finish(std::initializer_list<platform::crypto::ByteView> pieces,
                                             std::size_t count) {
    for (auto piece : pieces) absorb(piece);
    platform::crypto::Bytes out(count);
    squeeze(out);
    // squeezing_ stays set after the wipe, so a later absorb throws.
    wipe();
    return out;
}

platform::crypto::Bytes sha3_256(platform::crypto::ByteView data) { return KeccakSponge::sha3_256().finish({data}, 32); }
platform::crypto::Bytes sha3_512(platform::crypto::ByteView data) { return KeccakSponge::sha3_512().finish({data}, 64); }
platform::crypto::Bytes shake128(platform::crypto::ByteView data, std::size_t count) {
    return KeccakSponge::shake128().finish({data}, count);
}
platform::crypto::Bytes shake256(platform::crypto::ByteView data, std::size_t count) {
    return KeccakSponge::shake256().finish({data}, count);
}

} // namespace muvelo
