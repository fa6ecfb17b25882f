#pragma once

// The names of the tunnel's connection status, which the log and the diagnostics report both write.

#include <cstdint>
#include <optional>
#include <string_view>

namespace muvelo {

// 0 "invalid", 1 "disconnected", 2 "connecting", 3 "connected", 4 "reasserting", 5 "disconnecting"; none
// for any other value, which each reader words as it always has.
std::optional<std::string_view> tunnelStatusName(std::int64_t status);

} // namespace muvelo
