#pragma once

// Header-only; include as "tests/support/AcknowledgedTrickle.h".

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace muvelo::testsupport {

// A server's trickle that a test can follow: sends `text` a byte at a time, `gap` apart, and counts
// each byte in `across` once the client's side has acknowledged it. A test that moves a clock while
// bytes trickle waits for one more byte across between its steps, where a pause would hope for it.
// False when a send fails (the client is gone).
inline bool acknowledgedTrickle(int fd, const std::string& text, std::chrono::milliseconds gap, std::atomic<int>& across) {
    for (const char c : text) {
        if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return false;
        // A reset connection keeps its unacknowledged count: the wait ends with the connection.
        for (;;) {
            tcp_info info{};
            socklen_t length = sizeof info;
            int queued = 0;
            if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 || ::ioctl(fd, SIOCOUTQ, &queued) != 0) return false;
            if (info.tcpi_state != TCP_ESTABLISHED && info.tcpi_state != TCP_CLOSE_WAIT) return false;
            if (queued == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ++across;
        std::this_thread::sleep_for(gap);
    }
    return true;
}

} // namespace muvelo::testsupport
