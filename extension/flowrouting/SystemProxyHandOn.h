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

class SystemProxyHandOn {
public:
    using TCPFlow = std::shared_ptr<platform::provider::AppProxyTCPFlow>;

    struct Environment {
        std::function<std::uint64_t()> generation;
        std::function<asio::awaitable<FlowDecision>(TCPFlow flow, FlowDecisionRequest request)> decide;
        // Copies bytes both ways between the flow and the endpoint, unread.
        std::function<asio::awaitable<void>(TCPFlow flow, SystemProxyTarget target)> handOnUnread;
        // Reads the app's handshake; none after it answered or closed the flow itself.
        std::function<asio::awaitable<std::optional<InboundProxyRequest>>(TCPFlow flow, SystemProxyTarget target)>
            readRequest;
        // Replays the handshake to the endpoint and relays.
        std::function<asio::awaitable<void>(TCPFlow flow, SystemProxyTarget target, InboundProxyRequest request,
                                            RelayRoute route)>
            handOn;
        std::function<PrivateNetworkReach(const FlowRoute& route)> reachOf;
        std::function<bool()> bypassPrivateNetworks;
        // Counts one refused flow with no bytes and writes its row while connection logging is on.
        std::function<asio::awaitable<void>(FlowDecision decision, std::string host, std::string destination)>
            recordBlocked;
        // Answers the handshake with its refusal and closes the flow.
        std::function<asio::awaitable<void>(TCPFlow flow, InboundProxyRequest request)> refuseHandshake;
        TCPFlowRelay::Handler proxy;
        TCPFlowRelay::Handler direct;
        std::function<Date()> now;
        FakeIPAllocator* fakeIPs = nullptr;
        LocalInterfaceAddressStore* localAddresses = nullptr;

        std::vector<std::string> unsetHooks() const;
    };

    explicit SystemProxyHandOn(Environment environment);

    std::vector<std::string> unsetHooks() const { return environment_.unsetHooks(); }

    // Not started until awaited; while the flow is relayed only the relay's run is kept.
    asio::awaitable<void> run(TCPFlow flow);

    // A decision takes the flow when a rule is written for the app or its route is not direct.
    static bool takesFlow(const FlowDecision& decision);

private:
    // Decides and reads the flow's handshake; answers the run that relays, hands on or refuses it,
    // not started.
    asio::awaitable<asio::awaitable<void>> prepare(TCPFlow flow);

    Environment environment_;
};

} // namespace muvelo
