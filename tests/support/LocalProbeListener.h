#pragma once

// Header-only; include as "tests/support/LocalProbeListener.h". Where the probes of an app or a
// MuveloCore a test starts connect instead of public hosts: a listener on this machine's loopback
// that takes each connection and closes it. One for the process, kept until it exits, as the apps
// and cores the tests keep for the process may still probe it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>

namespace muvelo::testsupport {

class LocalProbeListener {
public:
    LocalProbeListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 128) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        // Blocks in accept for the process's life: the probes only need their connections taken.
        std::thread([fd = fd_] {
            for (;;) {
                const int taken = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (taken >= 0) ::close(taken);
                else if (errno != EINTR && errno != ECONNABORTED && errno != EMFILE && errno != ENFILE) return;
            }
        }).detach();
    }
    LocalProbeListener(const LocalProbeListener&) = delete;
    LocalProbeListener& operator=(const LocalProbeListener&) = delete;

    std::uint16_t port() const noexcept { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

inline LocalProbeListener& localProbeListener() {
    static auto* listener = new LocalProbeListener();
    return *listener;
}

// The core.conf line that sends MuveloCore's own probes to the listener.
inline std::string localProbeTargetsLine() {
    return "probe_targets = 127.0.0.1:" + std::to_string(localProbeListener().port()) + "\n";
}

} // namespace muvelo::testsupport
