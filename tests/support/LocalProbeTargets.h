#pragma once

// Header-only; include as "tests/support/LocalProbeTargets.h". Where an app a test makes sends its
// data-plane heartbeat: a listener on this machine's loopback that takes each connection and closes
// it, pinged at its address, in place of the public hosts the app probes by default. One for the
// process, kept until it exits, as the apps the tests keep for the process may still probe it.

#include "app/launch/HeartbeatWiring.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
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

// The heartbeat's targets, all on the process's one loopback listener.
inline DataPlaneHeartbeatTargets localProbeTargets() {
    static auto* listener = new LocalProbeListener();
    DataPlaneHeartbeatTargets targets;
    targets.burst = {ProbeTarget{"127.0.0.1", listener->port(), "local"}};
    targets.pings = {"127.0.0.1"};
    return targets;
}

} // namespace muvelo::testsupport
