#pragma once

// Internal to platform/net sources: kernel readings of a socket, kept apart from asio's headers
// because <linux/tcp.h> and <netinet/tcp.h> cannot meet in one file.

#include <cstdint>
#include <optional>
#include <utility>

namespace muvelo::platform::net {

// TCP_INFO: (bytes sent, retransmissions included; bytes retransmitted).
std::optional<std::pair<uint64_t, uint64_t>> transportBytes(int fd);
// SIOCOUTQ and SIOCOUTQNSD: (awaiting acknowledgement, not yet sent).
std::optional<std::pair<uint32_t, uint32_t>> sendQueue(int fd);

}  // namespace muvelo::platform::net
