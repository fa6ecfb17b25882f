#pragma once

// A passed-through flow's datagrams to literal addresses, sent from sockets made as the sending app:
// one per address family, bound to the app's own address where the flow came with one (a
// transparent socket) and to the interface the app's flow is bound to. Replies are written back as
// coming from the address the app sent to. When no such socket can be had or kept, the relay says so
// once and hands every later datagram back to its caller, which sends it as the extension. Sockets
// quiet for 30 seconds are let go of; DNS replies they bring teach the names they answer.

#include "extension/udp/PassThroughTally.h"
#include "platform/foundation/Bytes.h"
#include "platform/net/Interface.h"
#include "platform/net/SenderSocket.h"
#include "platform/provider/AppProxyFlow.h"
#include "platform/runtime/Timer.h"
#include "shared/runtime/OutboundDrain.h"
#include "shared/traffic/FlowTrafficMeter.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace muvelo {

// Makes the sockets that send as the app; tests give ones that fail.
class SenderSockets {
public:
    virtual ~SenderSockets() = default;
    // The socket, or the errno of why none could be made.
    virtual std::variant<std::shared_ptr<platform::net::SenderSocket>, int> open(
        const platform::net::SenderSocket::Options& options, platform::net::SenderSocket::Received received,
        std::function<void(int)> failed) = 0;
    // The platform's.
    static SenderSockets& live();
};

class DestinationAttributionCache;

class SenderSocketUDPRelay : public std::enable_shared_from_this<SenderSocketUDPRelay> {
public:
    // Destinations remembered for the replies, the least recently sent to let go first.
    static constexpr std::size_t peerLimit = 32;
    // The sockets, and the destinations with them, go after this long without a datagram either way;
    // looked at this often while sockets are held.
    static constexpr double idleTimeout = 30;
    static constexpr double idleLookInterval = 10;

    struct Sender {
        // The app's own address: the sockets are bound to it; none: plain sockets.
        std::optional<std::string> appAddress;
        std::optional<platform::net::Interface> interface;
    };
    SenderSocketUDPRelay(const std::shared_ptr<platform::provider::AppProxyUDPFlow>& flow, std::string bundleID,
                         std::shared_ptr<OutboundDrain> drain, std::shared_ptr<FlowTrafficMeter> traffic,
                         std::shared_ptr<SharedPassThroughTally> tally, Sender sender,
                         SenderSockets& sockets = SenderSockets::live(), platform::runtime::Clock* clock = nullptr,
                         DestinationAttributionCache* attribution = nullptr);
    ~SenderSocketUDPRelay();

    // Sends the datagram to the literal `address` from the family's socket; hands it to `fallback`
    // instead when no socket can be had.
    void send(Bytes datagram, const std::string& address, std::uint16_t port, const std::function<void(Bytes)>& fallback);
    bool holdsSockets() const;
    // Stops for good: the sockets close, later datagrams are dropped.
    void cancel();

private:
    std::shared_ptr<platform::net::SenderSocket> socketFor(bool ipv6);
    void received(Bytes datagram, const std::string& address, std::uint16_t port);
    enum class SocketFailure { making, keeping };
    void socketFailed(int error, SocketFailure when);
    // Sets `flag` (a field guarded by the lock) and closes the sockets; false when it was already set.
    bool letSocketsGo(bool& flag);
    // The sockets and their destinations go when nothing was sent or received for longer than the
    // idle timeout; the next datagram makes new ones.
    void releaseIfIdle();
    std::uint64_t uptimeNanoseconds() const;

    const std::weak_ptr<platform::provider::AppProxyUDPFlow> flow_;
    const std::string bundleID_;
    const std::shared_ptr<OutboundDrain> drain_;
    const std::shared_ptr<FlowTrafficMeter> traffic_;
    const std::shared_ptr<SharedPassThroughTally> tally_;
    const Sender sender_;
    SenderSockets& sockets_;
    platform::runtime::Clock& clock_;
    // None: DNS replies teach nothing.
    DestinationAttributionCache* const attribution_;

    mutable std::mutex lock_;
    std::shared_ptr<platform::net::SenderSocket> ipv4_;
    std::shared_ptr<platform::net::SenderSocket> ipv6_;
    // "address:port" -> the host text the app sent to, with its last use.
    std::map<std::string, std::pair<std::string, std::uint64_t>> peers_;
    std::uint64_t uses_ = 0;
    bool cancelled_ = false;
    bool socketUnavailable_ = false;
    bool loggedSendFailure_ = false;
    // The last datagram sent or reply received.
    platform::runtime::UptimeInstant lastActivity_;
    // Armed while sockets are held.
    platform::runtime::Timer idleTimer_;
    bool idleTimerArmed_ = false;
};

} // namespace muvelo
