/*
 * Reads a TCP socket's byte counters and send queue from the kernel, giving nullopt when the query
 * fails.
 */
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <utility>

#include "platform/net/detail/SocketInfo.h"

namespace muvelo::platform::net {

std::optional<std::pair<uint64_t, uint64_t>> transportBytes(int fd) {
    struct tcp_info info {};
    socklen_t length = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
    // An older kernel fills in a shorter struct and lowers length to match; the retransmit counter
    // lies after the sent one, so this check covers both.
    if (length < offsetof(struct tcp_info, tcpi_bytes_retrans) + sizeof info.tcpi_bytes_retrans) return std::nullopt;
    return std::make_pair(static_cast<uint64_t>(info.tcpi_bytes_sent), static_cast<uint64_t>(info.tcpi_bytes_retrans));
}

std::optional<std::pair<uint32_t, uint32_t>> sendQueue(int fd) {
    int queued = 0, unsent = 0;
    if (ioctl(fd, SIOCOUTQ, &queued) != 0) return std::nullopt;
    // The unsent bytes are a part of the queue: an empty queue holds none.
    if (queued > 0 && ioctl(fd, SIOCOUTQNSD, &unsent) != 0) unsent = 0;
    uint32_t q = static_cast<uint32_t>(queued > 0 ? queued : 0);
    uint32_t u = static_cast<uint32_t>(unsent > 0 ? unsent : 0);
    // Sent but unacknowledged bytes, then unsent ones: 5000 queued with 2000 unsent gives 3000 and
    // 2000. The queue can move between the two calls, so the subtraction is kept from wrapping.
    return std::make_pair(q > u ? q - u : 0, u);
}

}  // namespace muvelo::platform::net
