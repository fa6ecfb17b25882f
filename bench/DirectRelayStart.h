// Starting a direct pass-through of one flow in the benchmarks, as the flow handler does.
#pragma once

#include <asio/awaitable.hpp>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "extension/tcp/DirectPassThrough.h"
#include "extension/tcp/DirectUpstream.h"
#include "extension/tcp/SharedRelayRoutes.h"
#include "extension/tcp/TCPConnectionRegistry.h"
#include "shared/runtime/ConnectionLogger.h"
#include "platform/provider/AppProxyFlow.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"

namespace muvelo::bench {

// Every destination allowed and taken as given: no interface, no name to resolve.
class BenchDirectDialer final : public DirectDialer {
public:
    asio::awaitable<OutboundInterfaceLookup> lookupInterface(std::string) override { co_return OutboundInterfaceLookup{}; }
    std::optional<platform::net::Interface> appBoundInterface(const platform::provider::AppProxyFlow&) override {
        return std::nullopt;
    }
    asio::awaitable<std::optional<DirectDNSResolver::Resolution>> resolve(std::string,
                                                                           std::optional<platform::net::Interface>) override {
        co_return std::nullopt;
    }
    bool isFakeMapped(const std::string&) override { return false; }
    bool egressAllowed(const std::string&, const DirectEntryDTO&) override { return true; }
    std::shared_ptr<platform::net::Connection> makeConnection(const std::string& host, std::uint16_t port,
                                                              const std::optional<platform::net::Interface>& bound) override {
        return makeDirectTCPConnection(host, port, bound);
    }
};

inline DirectPassThroughSeams directRelayEnvironment() {
    static const auto dialer = std::make_shared<BenchDirectDialer>();
    DirectPassThroughSeams seams;
    seams.dialer = dialer;
    // Counted as the program counts a pass-through, in the bench's own ledger, never freed.
    static TrafficLedger* const ledger = new TrafficLedger();
    seams.ledger = ledger;
    // The bench's own, never stopped.
    static TCPConnectionRegistry* const connections = new TCPConnectionRegistry();
    seams.connections = connections;
    static ConnectionLogger* const rows = new ConnectionLogger(*new ConnectionLogger::LoggingStateBox);
    seams.rows = rows;
    static RoutedConnections* const routed = new RoutedConnections();
    seams.routedConnections = routed;
    static SharedRelayRoutes* const routes = new SharedRelayRoutes();
    seams.relayRoutes = routes;
    return seams;
}

// Passes `flow` through direct on a task of its own; the future is ready once the relay ended.
inline std::shared_future<void> startDirectRelay(std::shared_ptr<platform::provider::AppProxyTCPFlow> flow,
                                                 std::string bundleID) {
    auto finished = std::make_shared<std::promise<void>>();
    auto done = finished->get_future().share();
    auto request = std::make_shared<DirectPassThroughRequest>();
    request->flow = std::move(flow);
    request->decision.route = FlowRoute::direct();
    request->decision.bundleID = std::move(bundleID);
    request->writesRow = false;
    // The request is handed on and dropped before the relay waits: neither the task's body (kept
    // for as long as the task runs) nor its frame (which would keep the arguments of an awaited
    // call) holds it while the flow is idle.
    auto body = [request, finished]() mutable -> asio::awaitable<void> {
        asio::awaitable<void> relay = handleDirectPassThrough(std::move(*request), directRelayEnvironment());
        request.reset();
        co_await std::move(relay);
        finished->set_value();
    };
    platform::runtime::Task<>::spawn(platform::runtime::Executor::shared().executor(), std::move(body));
    return done;
}

} // namespace muvelo::bench
