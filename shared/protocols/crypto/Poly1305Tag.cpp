/*
 * Adds s to the accumulator word by word and writes the sum as 16 little-endian bytes.
 */
#include "shared/protocols/crypto/Poly1305Tag.h"

#include <stdexcept>

namespace muvelo {

std::array<uint8_t, 16> poly1305CompleteTag(std::span<const uint64_t> h, const std::array<uint32_t, 4>& s) {
    if (h.size() < 4) throw std::invalid_argument("poly1305CompleteTag: the accumulator has fewer than four limbs");
    std::array<uint8_t, 16> tag;
    uint64_t sum = 0;
    for (int i = 0; i < 4; ++i) {
        // The upper half of sum is the carry into this word; the carry out of the last one is
        // dropped, which gives the mod 2^128.
        sum = (sum >> 32) + h[i] + s[i];
        for (int b = 0; b < 4; ++b) tag[4 * i + b] = static_cast<uint8_t>(sum >> (8 * b));
    }
    return tag;
}

} // namespace muvelo
