#pragma once

// One flow an app sent to a system proxy endpoint on this machine: its proxy handshake read and
// answered here, or the flow handed on to that proxy, replayed or unread. Also the host the direct
// paths dial for a name whose own resolution would lead back into the tunnel.

#include "extension/dns/DirectDNSResolver.h"
#include "extension/tcp/BidirectionalPump.h"
#include "extension/tcp/DirectDialer.h"
#include "platform/net/Connection.h"
#include "platform/provider/AppProxyFlow.h"
#include "platform/runtime/Clock.h"
#include "extension/decision/RelayRoute.h"
#include "shared/transport/InboundProxyRequest.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace muvelo {

class SystemProxyFlowHandler {
public:
    using TCPFlow = std::shared_ptr<platform::provider::AppProxyTCPFlow>;

    // Why a hand-on to the proxy failed after its connection was made.
    class HandOnFailure : public std::runtime_error {
    public:
        enum class Kind { noAcceptableMethod, authenticationRefused, closed, timedOut };
        explicit HandOnFailure(Kind kind);
        Kind kind() const { return kind_; }

    private:
        Kind kind_;
    };

    struct Environment {
        // Plain TCP to the proxy endpoint, unstarted.
        std::function<std::shared_ptr<platform::net::Connection>(const std::string& host, std::uint16_t port)>
            makeConnection;
        // Starts the connection and returns once it is ready; throws the connector's errors.
        std::function<asio::awaitable<void>(std::shared_ptr<platform::net::Connection>, double timeout)> waitUntilReady;
        platform::runtime::Seconds handshakeDeadline{30};
        platform::runtime::Seconds handOnTimeout{10};
        platform::runtime::Clock* clock = &platform::runtime::Clock::system();
        // None: the relay's cleanly ended upstream is cancelled at once.
        BidirectionalPump::DepartureWatchStart departureWatch;
        // Where the relay's pump counts itself; none: it is not counted.
        ResourceCensus* census = nullptr;
        // Where the connection to the proxy endpoint is cut by a stop of the tunnel; none: it is not.
        TCPConnectionRegistry* connections = nullptr;

        static Environment live();
    };

    // None when the flow's destination is no host endpoint with a decimal port.
    static std::optional<SystemProxyFlowHandler> make(TCPFlow flow, std::string bundleID,
                                                      Environment environment = Environment::live());

    const std::string& proxyHost() const { return proxyHost_; }
    std::uint16_t proxyPort() const { return proxyPort_; }
    // "host:port", "[v6]:port".
    std::string endpointText() const;

    // Opens the flow, answers the app's negotiation and returns the destination it asks for, the flow
    // left open; none once the flow was refused or closed (the app went quiet, closed or failed).
    asio::awaitable<std::optional<InboundProxyRequest>> readProxyRequest();

    // After readProxyRequest: replays the app's handshake to the proxy and relays. A proxy that
    // cannot be reached or turns the handshake down gets the app the refusal its handshake expects.
    asio::awaitable<void> handOn(InboundProxyRequest request, RelayRoute route);

    // Relays the flow to the proxy as the app sent it.
    asio::awaitable<void> handOnUnread();

    // What the direct paths dial for a name; a name held by the fake-address pool is resolved
    // outside the tunnel, else the name itself goes to the OS resolver.
    static asio::awaitable<std::string> directDialHost(std::string host, std::string label,
                                                       std::shared_ptr<DirectDialer> dialer);

private:
    SystemProxyFlowHandler(TCPFlow flow, std::string proxyHost, std::uint16_t proxyPort, std::string bundleID,
                           Environment environment);

    std::string linePrefix() const;
    void closeQuietly() const;
    asio::awaitable<void> replay(const InboundProxyRequest::Exchange& exchange,
                                 std::shared_ptr<platform::net::Connection> connection) const;
    asio::awaitable<void> relay(std::shared_ptr<platform::net::Connection> connection) const;

    TCPFlow flow_;
    std::string proxyHost_;
    std::uint16_t proxyPort_ = 0;
    std::string bundleID_;
    Environment environment_;
};

} // namespace muvelo
