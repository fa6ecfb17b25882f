#pragma once

// What the relay tests hand a TCP flow handler or a direct pass-through: their seams, the
// trackers those feed, stand-ins for the proxy's connect, and readers of the shared logs that
// detached tasks append to.

#include "extension/tcp/DirectPassThrough.h"
#include "extension/tcp/DirectUpstream.h"
#include "extension/tcp/SharedRelayRoutes.h"
#include "extension/tcp/TCPFlowHandler.h"
#include "platform/provider/testing/TestFlowDriver.h"
#include "shared/runtime/ConnectionLogger.h"
#include "shared/runtime/ExtensionEventLogger.h"
#include "shared/traffic/ProxyDeliveryHealthTracker.h"
#include "shared/traffic/ProxyIPv6HealthTracker.h"
#include "shared/traffic/TrafficLedger.h"
#include "tests/support/RuntimeTestSupport.h"
#include "extension/tcp/TCPConnectionRegistry.h"
#include "shared/runtime/ResourceCensus.h"
#include "shared/runtime/TrafficStats.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace muvelo::tcptest {

inline platform::provider::testing::TestFlowOptions flowOptions(std::string host, std::string port) {
    platform::provider::testing::TestFlowOptions options;
    options.remoteEndpoint = {std::move(host), std::move(port)};
    return options;
}

// A stand-in for the proxy's connect, written as a function.
using TCPProxyConnect = std::function<asio::awaitable<ProxiedTCPConnection>(SharedProxyProfile proxy, std::string host,
                                                                            std::uint16_t port)>;

class FunctionProxyDialer final : public ProxyDialer {
public:
    explicit FunctionProxyDialer(TCPProxyConnect connect) : connect_(std::move(connect)) {}
    asio::awaitable<ProxiedTCPConnection> dial(SharedProxyProfile proxy, std::string host, std::uint16_t port) override {
        return connect_(std::move(proxy), std::move(host), port);
    }

private:
    TCPProxyConnect connect_;
};

// A direct dial with no bound interface, no resolver answer, no fake addresses and every egress
// allowed, that dials for real; a test sets what it needs otherwise.
// Makes a connection, unstarted.
using DirectConnectionMaker = std::function<std::shared_ptr<platform::net::Connection>(
    const std::string& host, std::uint16_t port, const std::optional<platform::net::Interface>& bound)>;

struct DirectDialerStandIn final : DirectDialer {
    DirectConnectionMaker connect = makeDirectTCPConnection;
    std::function<asio::awaitable<OutboundInterfaceLookup>(std::string name)> interfaceLookup =
        [](std::string) -> asio::awaitable<OutboundInterfaceLookup> { co_return OutboundInterfaceLookup{}; };
    std::function<bool(const std::string& name)> fakeMapped = [](const std::string&) { return false; };
    std::function<asio::awaitable<std::optional<DirectDNSResolver::Resolution>>(
        std::string name, std::optional<platform::net::Interface> through)>
        resolution = [](std::string, std::optional<platform::net::Interface>)
        -> asio::awaitable<std::optional<DirectDNSResolver::Resolution>> { co_return std::nullopt; };

    asio::awaitable<OutboundInterfaceLookup> lookupInterface(std::string name) override {
        return interfaceLookup(std::move(name));
    }
    std::optional<platform::net::Interface> appBoundInterface(const platform::provider::AppProxyFlow&) override {
        return std::nullopt;
    }
    asio::awaitable<std::optional<DirectDNSResolver::Resolution>> resolve(
        std::string name, std::optional<platform::net::Interface> through) override {
        return resolution(std::move(name), std::move(through));
    }
    bool isFakeMapped(const std::string& name) override { return fakeMapped(name); }
    bool egressAllowed(const std::string&, const DirectEntryDTO&) override { return true; }
    std::shared_ptr<platform::net::Connection> makeConnection(const std::string& host, std::uint16_t port,
                                                              const std::optional<platform::net::Interface>& bound) override {
        return connect(host, port, bound);
    }
};

// The settings the relay tests run under: the defaults, never changed.
inline ProxySettingsStore& defaultSettingsStore() {
    static ProxySettingsStore* const store = new ProxySettingsStore();
    return *store;
}

// The census the bare seams' handlers count into, of these tests' own; never freed, as a relay may
// still count out after its test.
inline ResourceCensus& bareCensus() {
    static ResourceCensus* const census = new ResourceCensus();
    return *census;
}

// The registry of upstream connections the bare seams' relays join, of these tests' own and never
// stopped; never freed, as a relay may still leave it after its test.
inline TCPConnectionRegistry& bareConnections() {
    static TCPConnectionRegistry* const connections = new TCPConnectionRegistry();
    return *connections;
}

// The connection log the bare seams' flows write their rows to, of these tests' own; never freed, as
// a relay's hook may still write after its test.
inline ConnectionLogger& bareRows() {
    static ConnectionLogger* const rows = new ConnectionLogger(*new ConnectionLogger::LoggingStateBox);
    return *rows;
}

// The event log the bare seams' handlers tell.
inline ExtensionEventLogger& bareEvents() {
    static ExtensionEventLogger* const events = new ExtensionEventLogger();
    return *events;
}

// The routed relays the bare seams' flows join.
inline RoutedConnections& bareRouted() {
    static RoutedConnections* const routed = new RoutedConnections();
    return *routed;
}

// The route records the bare seams' relays share.
inline SharedRelayRoutes& bareRelayRoutes() {
    static SharedRelayRoutes* const routes = new SharedRelayRoutes();
    return *routes;
}

// The proxies' health the bare seams' relays write, kept for the test process like the rest of them.
inline ProxyDeliveryHealthTracker& bareDeliveryHealth() {
    static ProxyDeliveryHealthTracker* const tracker = new ProxyDeliveryHealthTracker();
    return *tracker;
}
inline ProxyIPv6HealthTracker& bareIPv6Health() {
    static ProxyIPv6HealthTracker* const tracker = new ProxyIPv6HealthTracker();
    return *tracker;
}

// The traffic and the open connections the bare seams' relays count, kept for the test process too.
inline TrafficLedger& bareLedger() {
    static TrafficLedger* const ledger = new TrafficLedger();
    return *ledger;
}
inline TrafficStats& bareOpenConnections() {
    static TrafficStats* const stats = new TrafficStats();
    return *stats;
}

// A handler's seams with the stand-in direct dial, default settings and the test process's own trackers,
// ledger and counts.
inline TCPFlowHandler::Seams bareHandlerEnvironment(TCPProxyConnect connect) {
    TCPFlowHandler::Seams env;
    env.dialer = std::make_shared<FunctionProxyDialer>(std::move(connect));
    env.direct = std::make_shared<DirectDialerStandIn>();
    env.settings = &defaultSettingsStore();
    env.ledger = &bareLedger();
    env.deliveryHealth = &bareDeliveryHealth();
    env.ipv6Health = &bareIPv6Health();
    env.routedConnections = &bareRouted();
    env.relayRoutes = &bareRelayRoutes();
    env.connections = &bareConnections();
    env.census = &bareCensus();
    env.rows = &bareRows();
    env.events = &bareEvents();
    env.openConnections = &bareOpenConnections();
    return env;
}

// The stand-in direct dial of seams made above.
inline DirectDialerStandIn& fallbackOf(TCPFlowHandler::Seams& env) { return static_cast<DirectDialerStandIn&>(*env.direct); }

// The pass-through's seams to match, every egress allowed, no ledger.
inline DirectPassThroughSeams bareDirectEnvironment() {
    DirectPassThroughSeams env;
    env.dialer = std::make_shared<DirectDialerStandIn>();
    env.routedConnections = &bareRouted();
    env.relayRoutes = &bareRelayRoutes();
    env.connections = &bareConnections();
    env.rows = &bareRows();
    return env;
}

// The stand-in direct dial of pass-through seams made above.
inline DirectDialerStandIn& dialerOf(DirectPassThroughSeams& env) { return static_cast<DirectDialerStandIn&>(*env.dialer); }

// The proxy's connect, standing in by dialling 127.0.0.1:`port` itself; `complete` may add what the
// proxy's handshake would have brought (bytes received ahead, a layer record).
inline TCPProxyConnect dialLoopback(std::uint16_t port, std::function<void(ProxiedTCPConnection&)> complete = {}) {
    return [port, complete](SharedProxyProfile, std::string, std::uint16_t) -> asio::awaitable<ProxiedTCPConnection> {
        auto connection = makeDirectTCPConnection("127.0.0.1", port, std::nullopt);
        co_await waitForDirectUpstream(connection, platform::runtime::Seconds(20), std::nullopt, false);
        ProxiedTCPConnection connected{{connection, {}}};
        if (complete) complete(connected);
        co_return connected;
    };
}

// The proxy's connect failing with `error`.
inline TCPProxyConnect failingConnect(std::exception_ptr error) {
    return [error](SharedProxyProfile, std::string, std::uint16_t) -> asio::awaitable<ProxiedTCPConnection> {
        std::rethrow_exception(error);
        co_return ProxiedTCPConnection{};
    };
}

// The trackers a relay feeds, and a group tester that writes down what it is told.
struct RelayWorld final : LiveFailureNotes {
    TrafficLedger ledger{Date::now};
    ProxyDeliveryHealthTracker delivery;
    ProxyIPv6HealthTracker ipv6;
    std::mutex notesLock;
    std::vector<std::pair<UUID, ProxyFailureWeight>> groupNotes;

    TCPFlowHandler::Seams handlerEnvironment(TCPProxyConnect connect) {
        TCPFlowHandler::Seams env = bareHandlerEnvironment(std::move(connect));
        env.ledger = &ledger;
        env.deliveryHealth = &delivery;
        env.ipv6Health = &ipv6;
        env.liveFailures = this;
        return env;
    }

    void noteLiveFailure(const UUID& proxy, ProxyFailureWeight weight) override {
        std::lock_guard guard(notesLock);
        groupNotes.emplace_back(proxy, weight);
    }

    DirectPassThroughSeams directEnvironment() {
        DirectPassThroughSeams env = bareDirectEnvironment();
        env.ledger = &ledger;
        return env;
    }

    std::vector<std::pair<UUID, ProxyFailureWeight>> notes() {
        std::lock_guard guard(notesLock);
        return groupNotes;
    }
};

// Rows of the bare seams' connection log (of `bundleID` only, when given) until `count` have come or a
// generous deadline has passed.
inline std::vector<ConnectionLogDTO> connectionLogRows(std::size_t count,
                                                       const std::optional<std::string>& bundleID = std::nullopt) {
    using platform::runtime::testsupport::blockOn;
    std::vector<ConnectionLogDTO> rows;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (rows.size() < count && std::chrono::steady_clock::now() < giveUp) {
        auto batch = blockOn(bareRows().drainLogs(
            [](const std::vector<ConnectionLogDTO>& logs) { return logs; }));
        for (auto& row : batch) {
            if (!bundleID || row.bundleID == *bundleID) rows.push_back(std::move(row));
        }
        if (rows.size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return rows;
}

// The first event of the bare seams' event log that `wanted` accepts, waiting for it up to a generous
// deadline; events drained on the way are dropped.
inline std::optional<ExtensionEventDTO> extensionEventMatching(const std::function<bool(const ExtensionEventDTO&)>& wanted) {
    using platform::runtime::testsupport::blockOn;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < giveUp) {
        auto batch = blockOn(bareEvents().drainEvents(
            [](const std::vector<ExtensionEventDTO>& events) { return events; }));
        for (const auto& event : batch) {
            if (wanted(event)) return event;
        }
        if (batch.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
}

} // namespace muvelo::tcptest
