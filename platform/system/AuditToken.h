#pragma once

#include "platform/foundation/Bytes.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace muvelo::platform::system {

// The synthesised audit token: eight little-endian 32-bit words
//   [loginuid, euid, egid, ruid, rgid, pid, session id, generation]
// where the generation is the low 32 bits of the process's start time (clock ticks since boot), so a
// reused pid gives a different token.
namespace auditToken {

inline constexpr std::size_t size = 32;

enum Word : std::size_t {
    loginUID = 0,
    effectiveUID = 1,
    effectiveGID = 2,
    realUID = 3,
    realGID = 4,
    processID = 5,
    sessionID = 6,
    generation = 7,
};

// The word at `index`, when the token is long enough to hold it.
std::optional<std::uint32_t> word(const Bytes& token, Word index);
// Stores `value` at `index`; the token must be at least 32 bytes long.
void setWord(Bytes& token, Word index, std::uint32_t value);

} // namespace auditToken

} // namespace muvelo::platform::system
