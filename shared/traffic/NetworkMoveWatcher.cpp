/*
 * Tells the owner of a socket when the network under it changes. Each watch has a monitor and a
 * judge of its own: a path update goes to the judge together with freshly read interface
 * addresses, and a move it finds is passed to the owner's callback. The judge remembers the last
 * update that got through all its checks, and needs updates one at a time, since it has no lock.
 */
#include "shared/traffic/NetworkMoveWatcher.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace muvelo {

namespace net = platform::net;

namespace {

// The address bytes of an address text ("192.0.2.1", "2001:db8::1", "fe80::1%eth0"); none for another text.
std::optional<Bytes> addressBytesOf(std::string text) {
    // inet_pton takes no zone suffix, so it is cut off: "fe80::1%eth0" is parsed as "fe80::1".
    if (auto zone = text.find('%'); zone != std::string::npos) text.resize(zone);
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        const auto* b = reinterpret_cast<const uint8_t*>(&v4);
        return Bytes(b, b + sizeof v4);
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        const auto* b = reinterpret_cast<const uint8_t*>(&v6);
        return Bytes(b, b + sizeof v6);
    }
    return std::nullopt;
}

// Nothing moves under a socket on loopback, and an unspecified address names no interface.
bool isLoopbackOrUnspecified(const Bytes& address) {
    if (address.size() == 4) return address[0] == 127 || std::all_of(address.begin(), address.end(), [](uint8_t b) { return b == 0; });
    static const uint8_t loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // Addresses come from addressBytesOf as 4 or 16 bytes, so from here on there are 16 to
    // compare.
    if (std::memcmp(address.data(), loopback6, 16) == 0) return true;
    if (std::all_of(address.begin(), address.end(), [](uint8_t b) { return b == 0; })) return true;
    // An IPv4-mapped loopback address.
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(address.data(), mapped, 12) == 0 && address[12] == 127;
}

} // namespace

std::optional<UpstreamMove> SocketPathJudge::judge(const net::Path& path,
                                                   const std::vector<net::InterfaceAddress>& addresses) {
    std::optional<net::Endpoint> local = socket_.localEndpoint ? socket_.localEndpoint() : std::nullopt;
    const auto* hostPort = local ? local->asHostPort() : nullptr;
    if (!hostPort) return std::nullopt;  // not sending yet
    const std::optional<Bytes> address = addressBytesOf(hostPort->host);
    if (!address || isLoopbackOrUnspecified(*address)) return std::nullopt;

    std::optional<std::string> holder;
    for (const net::InterfaceAddress& entry : addresses)
        if (entry.address == *address) {
            holder = entry.name;
            break;
        }
    // The early returns leave seen_, first_ and egress_ alone, so the next update that gets
    // through is compared with the last one that did.
    if (!holder) return UpstreamMove::localAddressGone;
    const std::string egress = socket_.interface ? socket_.interface->name : *holder;
    const bool available = std::any_of(path.availableInterfaces.begin(), path.availableInterfaces.end(),
                                       [&](const net::Interface& i) { return i.name == egress; });
    if (!available) return UpstreamMove::notViable;

    std::optional<std::string> first;
    if (!path.availableInterfaces.empty()) first = path.availableInterfaces.front().name;
    std::optional<UpstreamMove> move;
    // A change of egress wins over a new first interface. For a socket on wlan0, a first interface
    // going from wlan0 to eth0 gives betterPath once; first_ is then eth0, so the same update
    // again gives nothing.
    if (seen_ && egress_ && *egress_ != egress) move = UpstreamMove::pathMoved;
    else if (seen_ && first != first_ && first && *first != egress) move = UpstreamMove::betterPath;
    seen_ = true;
    first_ = first;
    egress_ = egress;
    return move;
}

std::shared_ptr<PathMoveWatcher> PathMoveWatcher::make(MonitorFactory makeMonitor, AddressReader addresses) {
    return std::make_shared<PathMoveWatcher>(std::move(makeMonitor), std::move(addresses));
}

PathMoveWatcher::PathMoveWatcher(MonitorFactory makeMonitor, AddressReader addresses)
    : makeMonitor_(std::move(makeMonitor)), addresses_(std::move(addresses)),
      queue_("com.ravik.Muvelo.network-moves") {}

NetworkMoveWatcher::Watch PathMoveWatcher::watch(Socket socket, std::function<void(UpstreamMove)> report) {
    // Cancels the monitor when the watch is let go of: no update arrives after that.
    struct Held {
        std::shared_ptr<net::PathMonitor> monitor;
        ~Held() { monitor->cancel(); }
    };
    auto held = std::make_shared<Held>();
    held->monitor = makeMonitor_();
    auto judge = std::make_shared<SocketPathJudge>(std::move(socket));
    // The handler must not capture held: the monitor would then keep alive the object whose
    // destructor cancels it, and releasing the watch would end nothing.
    held->monitor->setPathUpdateHandler([judge, addresses = addresses_, report = std::move(report)](net::Path path) {
        if (std::optional<UpstreamMove> move = judge->judge(path, addresses())) report(*move);
    });
    held->monitor->start(queue_);
    // Even with its type erased, the pointer runs Held's destructor when the last copy goes.
    return held;
}

} // namespace muvelo
