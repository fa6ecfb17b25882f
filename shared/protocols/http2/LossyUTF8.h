#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace muvelo {

// Peer bytes as text: every invalid sequence (bad lead byte, missing continuation, overlong form,
// surrogate, beyond U+10FFFF) becomes U+FFFD; never an error.
std::string lossyUTF8(std::span<const uint8_t> bytes);

} // namespace muvelo
