#pragma once

// The last step of a Poly1305 tag for a caller that runs the accumulator itself (the SSH packet
// cipher): (h + s) mod 2^128.

#include <array>
#include <cstdint>
#include <span>

namespace muvelo {

// h: the fully reduced accumulator as at least four 32-bit limbs in 64-bit words, least significant
// first (only the first four are read); s: the key's second half as four 32-bit words, least
// significant first. Throws std::invalid_argument with fewer than four limbs.
std::array<uint8_t, 16> poly1305CompleteTag(std::span<const uint64_t> h, const std::array<uint32_t, 4>& s);

} // namespace muvelo
