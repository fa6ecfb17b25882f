#pragma once

// BLAKE2b (RFC 7693), unkeyed, with a 32-byte digest: the one form the Salamander obfuscation needs.

#include "platform/crypto/SecureBytes.h"

#include <array>
#include <cstdint>

namespace muvelo {

using BLAKE2bState = std::array<uint64_t, 8>;

// No key, salt or personalisation; any input length, the empty one included.
std::array<uint8_t, 32> blake2b256(platform::crypto::ByteView data) noexcept;

// The compression function F on one 128-byte block; `byteCount` is the counter t (low word only).
void blake2bCompress(BLAKE2bState& h, const uint8_t (&block)[128], uint64_t byteCount, bool isFinal) noexcept;

} // namespace muvelo
