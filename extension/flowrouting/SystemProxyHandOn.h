#pragma once

// A flow an app sent to the system proxy endpoint served on this machine: handed on to that proxy
// unread when no rule concerns the app and its default is direct; otherwise its proxy handshake is
// read, the flow is decided for the destination the handshake names, and it is handed on with the
// handshake replayed, relayed by its route, or refused.

#include "extension/flowrouting/TCPFlowRelay.h"
#include "extension/decision/PrivateNetworkReach.h"
#include "shared/transport/InboundProxyRequest.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

class LocalInterfaceAddressStore;

// The system proxy endpoint a flow was sent to, with the app's label.
struct SystemProxyTarget {
    std::string proxyHost;
    std::uint16_t proxyPort = 0;
    std::string bundleID;
    // "host:port", "[v6]:port".
    std::string endpointText() const;
};

// What the hand-on does with a flow it leaves to the system proxy endpoint or refuses there.
class SystemProxyHandlers {
public:
    using TCPFlow = std::shared_ptr<platform::provider::AppProxyTCPFlow>;
    virtual ~SystemProxyHandlers() = default;
    // Copies bytes both ways between the flow and the endpoint, unread.
    virtual asio::awaitable<void> handOnUnread(TCPFlow flow, SystemProxyTarget target) = 0;
    // Reads the app's handshake; none after it answered or closed the flow itself.
    virtual asio::awaitable<std::optional<InboundProxyRequest>> readRequest(TCPFlow flow, SystemProxyTarget target) = 0;
    // Replays the handshake to the endpoint and relays.
    virtual asio::awaitable<void> handOn(TCPFlow flow, SystemProxyTarget target, InboundProxyRequest request,
                                         RelayRoute route) = 0;
    // Counts one refused flow with no bytes and writes its row while connection logging is on.
    virtual asio::awaitable<void> recordBlocked(FlowDecision decision, std::string host, std::string destination) = 0;
    // Answers the handshake with its refusal and closes the flow.
    virtual asio::awaitable<void> refuseHandshake(TCPFlow flow, InboundProxyRequest request) = 0;
};

// Which destinations a route carries, as the settings and the route's proxies declare.
class RouteReach {
public:
    virtual ~RouteReach() = default;
    virtual PrivateNetworkReach reachOf(const FlowRoute& route) const = 0;
    virtual bool bypassesPrivateNetworks() const = 0;
};

class SystemProxyHandOn {
public:
    using TCPFlow = std::shared_ptr<platform::provider::AppProxyTCPFlow>;

    // Each must outlive the hand-on.
    struct Seams {
        // Decides the flow, first for its app and then for the destination its handshake names.
        const FlowDecider& decider;
        // The proxy and direct handlers take a flow the handshake sends there.
        RouteHandlers& routes;
        SystemProxyHandlers& endpoint;
        const RouteReach& reach;
        FakeIPAllocator& fakeIPs;
        LocalInterfaceAddressStore& localAddresses;
        // The wall clock the fake addresses are read at.
        Date (*now)() = &Date::now;
    };

    explicit SystemProxyHandOn(Seams seams);

    // Not started until awaited; while the flow is relayed only the relay's run is kept.
    asio::awaitable<void> run(TCPFlow flow);

    // A decision takes the flow when a rule is written for the app or its route is not direct.
    static bool takesFlow(const FlowDecision& decision);

private:
    // Decides and reads the flow's handshake; answers the run that relays, hands on or refuses it,
    // not started.
    asio::awaitable<asio::awaitable<void>> prepare(TCPFlow flow);

    Seams seams_;
};

} // namespace muvelo
