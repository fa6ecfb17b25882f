#pragma once

#include "platform/crypto/SecureBytes.h"

#include <cstddef>
#include <optional>

namespace muvelo::platform::crypto {

// Brotli (RFC 7932) decoded into a buffer one byte longer than announced: the result exists only when
// exactly `announcedLength` bytes came out. An empty input or an announced length of 0 gives none.
std::optional<Bytes> brotliDecode(ByteView input, std::size_t announcedLength);

} // namespace muvelo::platform::crypto
