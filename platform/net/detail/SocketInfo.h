#pragma once

// Internal to platform/net sources: kernel readings of a socket, kept apart from asio's headers
// because <linux/tcp.h> and <netinet/tcp.h> cannot meet in one file.

#include <cstdint>
#include <optional>

namespace muvelo::platform::net {

// TCP_INFO: bytes sent less bytes retransmitted.
std::optional<uint64_t> transportBytesSent(int fd);
// SIOCOUTQ and SIOCOUTQNSD: (awaiting acknowledgement, not yet sent).
std::optional<std::pair<uint32_t, uint32_t>> sendQueue(int fd);

}  // namespace muvelo::platform::net
