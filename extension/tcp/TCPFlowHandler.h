#pragma once

// The handler of one TCP flow routed to a proxy: connects through the proxy, answers a taken-over
// proxy handshake, relays through the pump, and on a failed connect either refuses the flow or falls
// back to a direct connection, as the flow's failure behaviour says.
//
//   co_await TCPFlowHandler::run({.flow = flow, .decision = decision, .proxy = proxy,
//                                 .failureBehavior = ProxyFailureBehavior::direct,
//                                 .prefixBytes = probe.prefixBytes},
//                                seams);
//   // returns once the flow is closed or relayed to its end

#include "extension/decision/FlowDecision.h"
#include "extension/decision/RelayRoute.h"
#include "extension/dns/DirectDNSResolver.h"
#include "extension/dns/FakeIPAllocator.h"
#include "extension/rules/ProxySettingsStore.h"
#include "extension/tcp/DirectDialer.h"
#include "extension/tcp/DirectUpstream.h"
#include "extension/tcp/PendingFlowRead.h"
#include "extension/tcp/RelayTraffic.h"
#include "platform/foundation/Bytes.h"
#include "platform/net/Connection.h"
#include "platform/provider/AppProxyFlow.h"
#include "platform/runtime/Clock.h"
#include "shared/model/ConnectionLogDTO.h"
#include "shared/model/EstablishedConnection.h"
#include "shared/model/ProxySettings.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/UUID.h"
#include "shared/groups/ProxyGroupTestResult.h"
#include "shared/groups/RoutedConnections.h"
#include "shared/traffic/ProxyDeliveryHealthTracker.h"
#include "shared/traffic/ProxyIPv6HealthTracker.h"
#include "shared/traffic/TrafficAttribution.h"
#include "shared/traffic/TrafficLedger.h"
#include "shared/transport/InboundProxyRequest.h"
#include "shared/transport/ProxyLayerRecord.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

class BidirectionalPump;
class ConnectionLogger;
class ExtensionEventLogger;
class ResourceCensus;
class TCPConnectionRegistry;
class TrafficStats;
struct FlowCloseReason;

// A connection through the proxy, ready for the relay, with the bytes of the destination the
// connector read past its handshake (owed to the app first). `layerRecord` is where the protocol
// layers running over the connection report their first failure; when none is given, the handler
// takes the one the connector registered for the connection, if any.
struct ProxiedTCPConnection : EstablishedConnection {
    std::shared_ptr<ProxyLayerRecord> layerRecord = nullptr;
};

// Connects to a destination through a proxy.
class ProxyDialer {
public:
    virtual ~ProxyDialer() = default;
    // Throws the connector's errors.
    virtual asio::awaitable<ProxiedTCPConnection> dial(SharedProxyProfile proxy, std::string host,
                                                       std::uint16_t port) = 0;
};

// Where a connect that failed on live traffic is told: the proxy groups retest their member.
class LiveFailureNotes {
public:
    virtual ~LiveFailureNotes() = default;
    virtual void noteLiveFailure(const UUID& proxyID, ProxyFailureWeight weight) = 0;
};

// A flow routed to a proxy, with what its relay learnt before the handler took it over; the flow,
// the bytes read and any pending read become the handler's.
struct ProxiedFlowStart {
    std::shared_ptr<platform::provider::AppProxyTCPFlow> flow;
    FlowDecision decision;
    SharedProxyProfile proxy;
    ProxyFailureBehavior failureBehavior = ProxyFailureBehavior::block;
    Bytes prefixBytes;
    bool flowAlreadyOpen = false;
    std::optional<std::string> knownSNI;
    FakeIPFlowDisposition fakeIPDisposition;
    std::shared_ptr<PendingFlowRead> pendingFirstRead;
    // The handshake of a flow sent to the system proxy endpoint, answered once the upstream is ready.
    std::optional<InboundProxyRequest> inbound;
    // The decision the relay runs under.
    std::optional<RelayRoute> route;
    // Without an attribution the flow's bytes are not counted.
    std::optional<TrafficAttribution> traffic;
    std::optional<std::string> trafficHost;
};

class TCPFlowHandler : public std::enable_shared_from_this<TCPFlowHandler> {
public:
    // What the handler reaches outside its flow: made once and shared by every flow; the trackers
    // must outlive the handler.
    struct Seams {
        std::shared_ptr<ProxyDialer> dialer;
        // The fall-back's own dial, when the proxy fails and the flow may go direct.
        std::shared_ptr<DirectDialer> direct;
        // Read once at the flow's start; required.
        ProxySettingsStore* settings = nullptr;
        platform::runtime::Seconds readinessTimeout{30};
        platform::runtime::Seconds openTimeout{30};
        platform::runtime::Clock* clock = &platform::runtime::Clock::system();
        // Where the relay's bytes and the proxy's health go; none: not counted.
        TrafficLedger* ledger = nullptr;
        ProxyDeliveryHealthTracker* deliveryHealth = nullptr;
        ProxyIPv6HealthTracker* ipv6Health = nullptr;
        // None: no group hears of failed connects.
        LiveFailureNotes* liveFailures = nullptr;
        Date (*now)() = &Date::now;
        // The live relays a routed flow's pump joins, and how such a relay re-decides its route;
        // without rechecks a replacement of the rules leaves running relays alone; none: it joins none.
        RoutedConnections* routedConnections = nullptr;
        RelayRouteRechecks* rechecks = nullptr;
        // The route records the relays under an equal route share.
        SharedRelayRoutes* relayRoutes = nullptr;
        // Takes over a relay's cleanly ended upstream until the app's last bytes have left it.
        BidirectionalPump::DepartureWatchStart departureWatch;
        // The relays' upstream connections (and whether the tunnel is stopping), the gauge of live
        // handlers, and each app's count of open connections.
        TCPConnectionRegistry* connections = nullptr;
        ResourceCensus* census = nullptr;
        TrafficStats* openConnections = nullptr;
        // Where the flow's connection-log rows go.
        ConnectionLogger* rows = nullptr;
        // Where the proxy's failures and IPv6 marks are told to the user; none: they are not.
        ExtensionEventLogger* events = nullptr;

        std::vector<std::string> unsetHooks() const;
    };

    static std::shared_ptr<TCPFlowHandler> create(ProxiedFlowStart start, Seams seams);
    // Over seams made once and shared by every flow's handler: a flow keeps no copy of its own.
    static std::shared_ptr<TCPFlowHandler> create(ProxiedFlowStart start, std::shared_ptr<const Seams> seams);
    // The flow's whole run, not started: while the relay runs, its frame holds the handler alone.
    static asio::awaitable<void> run(ProxiedFlowStart start, Seams seams);
    static asio::awaitable<void> run(ProxiedFlowStart start, std::shared_ptr<const Seams> seams);
    ~TCPFlowHandler();
    TCPFlowHandler(const TCPFlowHandler&) = delete;
    TCPFlowHandler& operator=(const TCPFlowHandler&) = delete;

    // Never throws; returns when the flow has been closed or relayed to its end.
    asio::awaitable<void> start();

    // The proxy asked for: the mapped domain, else (remote resolution) the flow's name or the known
    // server name, else the address the app dialled; `addressUsed` in the last case.
    struct TargetHost {
        std::string host;
        bool addressUsed = false;
    };
    static TargetHost targetHost(const platform::provider::HostEndpoint& endpoint,
                                 const std::optional<std::string>& remoteHostname,
                                 const std::optional<std::string>& knownSNI, const ProxySettings& settings,
                                 const std::optional<std::string>& mappedDomain);

private:
    TCPFlowHandler(ProxiedFlowStart start, std::shared_ptr<const Seams> seams);
    // start() over the handler it keeps alive.
    static asio::awaitable<void> runHeld(std::shared_ptr<TCPFlowHandler> self);

    // What the relay takes from the set-up: the connection through the proxy and what was asked of it.
    struct RelayStart {
        std::shared_ptr<platform::net::Connection> connection;
        std::string targetHost;
        std::uint16_t port = 0;
        bool addressUsed = false;
        bool toIPv6 = false;
        std::uint64_t receivedAhead = 0;
        std::shared_ptr<ProxyLayerRecord> layerRecord;
    };
    // Opens the flow, dials through the proxy and hands the app what came ahead; none when the flow
    // was closed on the way (a failure included, already answered).
    asio::awaitable<std::optional<RelayStart>> connectUpstream();
    // The relay made and started over the dialled connection; none when the flow was closed on the way.
    struct RunningRelay {
        std::shared_ptr<BidirectionalPump> pump;
        std::shared_ptr<platform::net::Connection> connection;
    };
    asio::awaitable<std::optional<RunningRelay>> setUpRelay();
    asio::awaitable<bool> answerInboundHandshake();
    asio::awaitable<void> writePrefixBytes(std::shared_ptr<platform::net::Connection> connection);
    asio::awaitable<void> connectFailed(std::exception_ptr error, std::string targetHost, std::uint16_t port,
                                        std::optional<std::string> mappedDomain, bool toIPv6);
    // Reports a failed connect to the group tester and, when it counts against the proxy, to its
    // delivery health; nothing while the tunnel stops.
    void noteConnectFailure(std::exception_ptr error);
    // The flow's relay over `connection`: its first read and prefix, its route, the re-checks.
    MeteredRelay meteredRelay(std::shared_ptr<platform::net::Connection> connection,
                              std::shared_ptr<FlowTrafficMeter> meter);
    // The flow's relay over the connection, started (its log row, meter, hooks and route); the
    // pump returned is to be run.
    std::shared_ptr<BidirectionalPump> startProxyRelay(RelayStart& start);
    asio::awaitable<void> fallBackToDirect(std::string host, std::uint16_t port, bool hostIsIPAddress,
                                           ConnectionLogDTO::FailureReason reason);
    void close(const FlowCloseReason& reason);

    // The flow's start, until its relay runs; the flow and its proxy, for as long as the handler lives.
    std::unique_ptr<ProxiedFlowStart> start_;
    std::shared_ptr<platform::provider::AppProxyTCPFlow> flow_;
    SharedProxyProfile proxy_;
    std::shared_ptr<const Seams> env_;
    // Until its relay runs, which keeps its own.
    std::string tag_;
    std::shared_ptr<platform::net::Connection> upstream_;
    std::shared_ptr<BidirectionalPump> pump_;
    bool answered_ = false;
};

} // namespace muvelo
