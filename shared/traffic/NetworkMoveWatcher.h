#pragma once

// Watches the network under sockets that are not connections of their own kind (a QUIC connection's one
// UDP socket): the interface the socket leaves through goes away, the address it sends from disappears,
// its traffic moves to another interface, or another interface takes the default route. Whoever owns such
// a socket is handed the watcher when it is made.

#include "platform/net/Endpoint.h"
#include "platform/net/Interface.h"
#include "platform/net/PathMonitor.h"
#include "platform/runtime/SerialQueue.h"
#include "shared/traffic/UpstreamMove.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

class NetworkMoveWatcher {
public:
    struct Socket {
        // The address the socket sends from, asked at every change of the network.
        std::function<std::optional<platform::net::Endpoint>()> localEndpoint;
        // The interface it is bound to; none: the one that holds its local address.
        std::optional<platform::net::Interface> interface;
    };
    // What a watch holds; releasing it ends the watch.
    using Watch = std::shared_ptr<void>;

    virtual ~NetworkMoveWatcher() = default;
    // Every move of the socket's network, on the watcher's own queue, until the watch is released.
    virtual Watch watch(Socket socket, std::function<void(UpstreamMove)> report) = 0;
};

// The network moves of one socket, judged from one path update after another.
class SocketPathJudge {
public:
    explicit SocketPathJudge(NetworkMoveWatcher::Socket socket) : socket_(std::move(socket)) {}
    // The move this update shows, if any. A gone address or interface counts from the first update; a
    // move to another interface only from the second, the first being the network as it was.
    std::optional<UpstreamMove> judge(const platform::net::Path& path,
                                      const std::vector<platform::net::InterfaceAddress>& addresses);

private:
    const NetworkMoveWatcher::Socket socket_;
    bool seen_ = false;
    std::optional<std::string> first_;
    std::optional<std::string> egress_;
};

// The watcher over the host's path monitor: one monitor per watch (they share the process's one watch of
// the kernel's links, addresses and routes).
class PathMoveWatcher final : public NetworkMoveWatcher, public std::enable_shared_from_this<PathMoveWatcher> {
public:
    using MonitorFactory = std::function<std::shared_ptr<platform::net::PathMonitor>()>;
    using AddressReader = std::function<std::vector<platform::net::InterfaceAddress>()>;

    static std::shared_ptr<PathMoveWatcher> make(MonitorFactory makeMonitor = platform::net::PathMonitor::make,
                                                 AddressReader addresses = platform::net::interfaceAddresses);

    Watch watch(Socket socket, std::function<void(UpstreamMove)> report) override;

    PathMoveWatcher(MonitorFactory makeMonitor, AddressReader addresses);

private:
    const MonitorFactory makeMonitor_;
    const AddressReader addresses_;
    platform::runtime::SerialQueue queue_;
};

} // namespace muvelo
