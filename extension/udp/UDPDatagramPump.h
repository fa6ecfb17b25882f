#pragma once

// The carrier of a UDP flow whose route is a proxy. Each datagram the app sends is routed by the
// rule's Target Hosts filter and the private-network reach of the proxy; DNS to port 53 is answered on
// the device, left with the resolver the app asked, or redirected to the remote DNS server; datagrams
// to fake addresses go out under their names; everything the proxy carries travels through per-flow
// UDP relays to the proxy server, built on the first datagram that needs one, and the replies reach
// the app as coming from the address it sent to. The pump marks a proxy UDP-unhealthy when its relays
// refuse, stay silent or end before answering.
//
// Files: UDPDatagramPump.cpp (state and lifecycle), UDPDatagramPumpRouting.cpp (datagram routing, the
// first datagram's row, fake-address mapping), UDPDatagramPumpDNS.cpp (DNS plan, direct relay,
// watchdog), UDPDatagramPumpRelays.cpp (relay slots, building, writing, the watch of built relays),
// UDPDatagramPumpHealth.cpp (relay replies, UDP health, failures).
//
// The pump lives on one serial queue, its flow's (the session's), as the TCP pump and the direct relay
// do: the flow's reads complete there once the pump starts, its relays' events are handed there, its
// direct relay runs there too, and its state is the queue's and takes no lock. Only whether it runs is
// read from anywhere.

#include "extension/dns/DNSQueryResponder.h"
#include "extension/dns/DNSQueryRoutePolicy.h"
#include "extension/dns/FakeDestinationNamer.h"
#include "extension/dns/ResolvedFakeDestinations.h"
#include "extension/decision/PrivateNetworkReach.h"
#include "extension/rules/RuleStore.h"
#include "extension/udp/DNSTCPHandler.h"
#include "extension/udp/DirectUDPRelay.h"
#include "extension/udp/UDPFlowSession.h"
#include "extension/udp/UDPRelayTunnel.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/EventLoop.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/SerialQueue.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/Timer.h"
#include "shared/model/ConnectionLogDTO.h"
#include "shared/model/FlowAttribution.h"
#include "shared/model/ProxyProfileDTO.h"
#include "shared/groups/ProxyGroupTestResult.h"
#include "shared/model/ProxySettings.h"
#include "shared/traffic/FlowCloseReason.h"
#include "shared/transport/ConnectionSupportTypes.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace muvelo {

class ConnectionLogger;
class ExtensionEventLogger;
class LiveFailureNotes;
class LogThrottle;
class LocalInterfaceAddressStore;
class ObservedResolvers;
class ProxyDeliveryHealthTracker;
class ProxyIPv6HealthTracker;
class ProxyUDPHealthTracker;
class ResourceCensus;
class TCPConnectionRegistry;
class TrafficStats;

// The tasks a pump started that may still reach its services (loggers, trackers, the relay builder)
// after its flow ended. Each holds a count until it has ended and its captures are gone, so that the
// owner of those services can wait for none to be left before letting them go.
class UDPPumpWork final : public std::enable_shared_from_this<UDPPumpWork> {
public:
    // Starts `body` (a callable returning asio::awaitable<void>) on the shared executor, counted.
    template <class F>
    platform::runtime::Task<> spawn(F body);
    // Waits until no counted task is left; false when `limit` passed first.
    bool waitUntilDone(std::chrono::milliseconds limit);
    std::size_t running() const;
    // Counts the caller's own work (a stop or a callback under way) until the handle goes.
    std::shared_ptr<void> hold();

private:
    // The count changes with no lock; the lock only pairs a wait with the last release's wake.
    mutable std::mutex lock_;
    std::condition_variable done_;
    std::atomic<std::size_t> running_{0};
};

class UDPDatagramPump final : public UDPFlowCarrier, public std::enable_shared_from_this<UDPDatagramPump> {
public:
    // Replies taken from a datagram relay, and written to the app, in one go at most.
    static constexpr std::size_t replyBatch = 32;
    static constexpr std::size_t pendingLimit = 64;
    static constexpr std::size_t relayLimit = 32;
    static constexpr double retryDelay = 2;
    static constexpr double dnsWatchdogSeconds = 5;
    static constexpr double relaySuccessReportInterval = 1;
    static constexpr double defaultIdleTimeout = 300;

    // What the pump reaches outside itself, every one required (hasRequired): the composition hands
    // the process's, a test its own.
    struct Services {
        UDPRelayBuilder* relays = nullptr;
        ProxyUDPHealthTracker* udpHealth = nullptr;
        ProxyIPv6HealthTracker* ipv6Health = nullptr;
        ProxyDeliveryHealthTracker* deliveryHealth = nullptr;
        FakeIPAllocator* allocator = nullptr;
        ObservedResolvers* observedResolvers = nullptr;
        LocalInterfaceAddressStore* localAddresses = nullptr;
        DestinationAttributionCache* attribution = nullptr;
        ConnectionLogger* rows = nullptr;
        ExtensionEventLogger* events = nullptr;
        TrafficStats* stats = nullptr;
        const DNSPolicyLists* policyLists = nullptr;
        // Lets a proxy's undecodable relay datagrams be told at most once per window, so that a server
        // sending garbage cannot flood the log and the event buffer.
        LogThrottle* relayErrors = nullptr;
        // The real address of a fake destination that leaves directly.
        FakeNameResolver* names = nullptr;
        DirectUDPRelay::Seams directRelay;
        platform::runtime::Clock* clock = nullptr;
        // Who weighs a relay through the proxy that could not be built: the group tester, held.
        std::shared_ptr<LiveFailureNotes> groupFailures;
        // Where the pump counts itself; none: it is not counted.
        ResourceCensus* census = nullptr;
        // Asked whether the tunnel is stopping, when failures are not the proxy's; none: it never is.
        const TCPConnectionRegistry* connections = nullptr;

        bool hasRequired() const {
            return relays && udpHealth && ipv6Health && deliveryHealth && allocator && observedResolvers &&
                   localAddresses && attribution && rows && events && stats && policyLists && relayErrors && names &&
                   clock && groupFailures;
        }
    };

    struct Route {
        ProxyProfileDTO proxy;
        // Of the planned route; `direct` is noted, UDP never falls back to it.
        ProxyFailureBehavior failureBehavior = ProxyFailureBehavior::block;
        std::optional<RuleStore::UDPFilterContext> filterContext;
        std::optional<ProxySettings> settings;
        FlowAttribution attribution;
        FakeIPHolder holder;
        // The app asking, as the flow's decision knew it (own-measurement lookups stay real).
        std::optional<std::string> asker;
    };

    enum class RuleRoute { carry, direct, block, otherProxy };
    enum class TunnelState { idle, connecting, ready, failed };

    struct PlannedDNSQuery {
        enum class Way { answer, originalResolver, upstream, asAddressed };
        std::optional<DNSQueryResponder::Question> question;
        Way way = Way::asAddressed;
        Bytes response;                                        // answer
        std::optional<DNSLookupRecord::Answer> lookupAnswer;   // answer
        DNSQueryRoutePolicy::OriginalResolverReason reason{};  // originalResolver
        std::string upstreamHost;                              // upstream
        std::uint16_t upstreamPort = 0;                        // upstream
    };

    static std::shared_ptr<UDPDatagramPump> make(UDPFlowSession& session, Route route, Services services);
    UDPDatagramPump(UDPFlowSession& session, Route route, Services services);
    ~UDPDatagramPump() override;
    UDPDatagramPump(const UDPDatagramPump&) = delete;
    UDPDatagramPump& operator=(const UDPDatagramPump&) = delete;

    void start() override;
    void carryDatagrams(std::vector<Bytes> datagrams, std::vector<platform::provider::HostEndpoint> endpoints) override;
    bool isIdle() const override;
    void stop(const std::string& reason) override;

    // What the pump does with a destination the app addressed; exposed for the first datagram's row.
    RuleRoute ruleRoute(const std::string& host, std::uint16_t port) const;
    // False for destinations that leave directly instead of through the proxy.
    bool usesRelay(const std::string& host) const;
    PlannedDNSQuery planDNSQuery(const Bytes& datagram, const std::string& host);

    // The pump's queue.
    const platform::runtime::SerialQueue& queue() const noexcept { return queue_; }

    // After stop: waits until nothing the pump started can reach its services any more. False when
    // `limit` passed first. For an owner whose services go before the process does (a test's); the
    // live services are process-wide or parts of the extension graph, which goes only after the
    // executors stopped, so the provider's stop ends the sessions and does not wait here.
    bool join(std::chrono::milliseconds limit);

    // Counts of what the pump dropped because a relay's queue or the flow's relay count was full.
    std::size_t droppedOverPendingLimit() const { return droppedOverPendingLimit_.load(std::memory_order_relaxed); }
    std::size_t droppedOverRelayLimit() const { return droppedOverRelayLimit_.load(std::memory_order_relaxed); }
    // Datagrams from a relay that could not be decoded (a SOCKS5 fragment among them), dropped.
    std::size_t droppedUndecodable() const { return droppedUndecodable_.load(std::memory_order_relaxed); }

private:
    struct RelaySlot {
        TunnelState state = TunnelState::connecting;
        std::vector<RelayDatagram> pending;
        std::optional<platform::runtime::Task<>> task;
        std::optional<UDPRelayTunnel> tunnel;
        std::optional<Date> retryAfter;
    };
    struct FirstDatagramRow {
        ConnectionLogDTO row;
        std::string endpoint;
        platform::runtime::Task<> delivery;
    };
    struct MatchInfo {
        std::optional<MatchLevel> matchLevel;
        ConnectionLogDTO::ConnectionAction action = ConnectionLogDTO::ConnectionAction::proxy;
        std::optional<std::string> proxyName;
        std::optional<std::string> matchedVia;
    };
    struct Decision {  // of one relay datagram
        enum class Kind { write, establish, dropped, queued };
        Kind kind = Kind::dropped;
        std::optional<UDPRelayTunnel> tunnel;
        std::optional<std::string> log;
    };
    // Relay messages of one window for one relay connection, handed to it in one call.
    struct RelayWriteRun {
        std::optional<UDPRelayTunnel> tunnel;
        std::vector<Bytes> messages;
        std::vector<std::size_t> payloadBytes;  // of each message's datagram
        std::vector<std::pair<std::uint16_t, bool>> destinations;  // each one's port, and whether it is DNS
    };
    struct BuildFailure {
        bool isRunning = false;
        std::optional<FirstDatagramRow> firstDatagramRow;
        bool endsFlow = false;
        std::size_t droppedCount = 0;
        bool firstRebuildFailure = false;
    };
    enum class RelayEndOutcome { replace, stopPump, stale };

    // State and lifecycle.
    // Runs `work` on the queue: at once when called there; from a thread of no event loop (a test's,
    // the shared executor's), which may wait for the queue, before returning; from another loop's
    // thread, which must not wait on a loop, queued behind what is there and counted in work_ until
    // it has run, so that a join after a stop waits for it.
    template <class Work>
    void onQueue(Work work);
    // The same for work that never waits: queued unless called there.
    template <class Work>
    void laterOnQueue(Work work);
    // While running: a count in work_ for the caller's handling, so that a join after a stop waits
    // for it to end. Null once stopped.
    std::shared_ptr<void> enterRunning();
    void stopOnQueue(const std::string& reason);
    // The count of slots that are connecting or ready, for isIdle off the queue; after each change.
    void publishSlots();
    void endFlow(FlowCloseReason reason);
    // The idle watch, on the queue: armed as the pump starts, moved on by each datagram either way.
    void armIdleWake(double timeout);
    void restartIdleWatch();
    void idleWakeFired();
    void idleTimerFired(double timeout);
    double idleTimeout() const;
    Date now() const;
    std::string tag() const { return "[" + route_.attribution.bundleID + "]"; }
    void finishWrites(std::size_t count) const;
    void recordEvent(std::string title, std::string details) const;

    // Datagram routing.
    void carry(const Bytes& datagram, const std::string& host, std::uint16_t port, const std::optional<PlannedDNSQuery>& plan,
               RelayWriteRun* run = nullptr);
    void sendDirectOnFilterMiss(const Bytes& datagram, const std::string& host, std::uint16_t port);
    std::optional<std::string> mapFakeDestination(const std::string& host, std::uint16_t port);
    void dropUnmappedFakeDestination(const std::string& host, std::uint16_t port, bool neverHanded, bool proxied);
    void noteFirstDatagram(const platform::provider::HostEndpoint& endpoint, std::uint16_t port,
                           const std::optional<PlannedDNSQuery>& plan);
    MatchInfo matchInfo(const std::string& host, std::uint16_t port, const std::vector<std::string>& candidates) const;
    std::optional<std::string> fakeSource(const std::string& host) const;
    std::vector<std::string> candidateNames(const std::string& host) const;

    // DNS.
    std::optional<PlannedDNSQuery> aaaaFilterAnswer(const Bytes& datagram);
    void answerLocally(Bytes response, const std::string& host);
    void sendToOriginalResolver(const Bytes& datagram, const std::string& host, std::uint16_t port,
                                const std::optional<DNSQueryResponder::Question>& question,
                                DNSQueryRoutePolicy::OriginalResolverReason reason);
    std::shared_ptr<DirectUDPRelay> directRelayIfRunning(bool& made);
    std::shared_ptr<DirectUDPRelay> directRelayFor(const std::string& creationReason);
    // Through the pump's direct relay, made now when needed (and logged with the reason); replies reach
    // the app as coming from `replySourceHost`, the host itself when none.
    void sendDirect(const std::string& creationReason, const Bytes& datagram, const std::string& host,
                    std::uint16_t port, std::optional<std::string> replySourceHost, TrafficLane lane);
    void armDNSWatchdog();

    // Relay slots and the watch of built relays.
    // With a run, a relay connection's message joins it (written once the run is flushed).
    void sendThroughRelay(RelayDatagram datagram, RelayWriteRun* run = nullptr);
    Decision route(RelayDatagram& datagram, const UDPRelayKey& key);
    void startBuildingRelay(const UDPRelayKey& key, const RelayDatagram& first);
    void relayBuilt(UDPRelayTunnel tunnel, const UDPRelayKey& key);
    void write(const RelayDatagram& datagram, const UDPRelayTunnel& tunnel, RelayWriteRun* run = nullptr);
    void flushWrites(RelayWriteRun& run);
    // What a datagram handed to a relay connection starts: the DNS watchdog, the count of unanswered writes.
    void noteWritten(std::uint16_t port, bool isDNS);
    std::optional<UDPRelayKey> slotKey(const UDPRelayTunnel& tunnel) const;
    RelayEndOutcome judgeRelayEnd(const UDPRelayTunnel& tunnel);
    void watchTunnel(const UDPRelayTunnel& tunnel);
    void relayConnectionChanged(const UDPRelayTunnel& tunnel, const platform::net::ConnectionState& state);
    void relaySessionEnded(const UDPRelayTunnel& tunnel, std::exception_ptr error);
    void controlConnectionChanged(const UDPRelayTunnel& tunnel, const platform::net::ConnectionState& state);
    void readControlConnection(const UDPRelayTunnel& tunnel);
    void controlConnectionRead(const UDPRelayTunnel& tunnel, bool isComplete,
                               const std::optional<platform::net::NWError>& error);
    void relayReplaced(const UDPRelayTunnel& tunnel, const std::string& reason) const;
    void relayFailedBeforeAnswer(const std::string& errorText, const UDPRelayTunnel& tunnel);
    void judgeStreamRelayEnd(const UDPRelayTunnel& tunnel);
    std::string kindName() const;

    // Replies, UDP health and failures.
    void startReadingRelay(const UDPRelayTunnel& tunnel);
    void receiveNext(const UDPRelayTunnel& tunnel);
    void receiveFromSession(Bytes payload, std::string host, std::uint16_t port);
    void relayReceiveCompleted(std::optional<Bytes> data, std::optional<platform::net::ContentContext> context,
                               bool isComplete, std::optional<platform::net::NWError> error, const UDPRelayTunnel& tunnel);
    // A datagram relay's replies, every one that had arrived, taken at once.
    void relayDatagramsReceived(std::vector<Bytes> messages, std::optional<platform::net::NWError> error,
                                const UDPRelayTunnel& tunnel);
    void noteRelayResponse();
    void deliverToApp(Bytes payload, std::string host, std::uint16_t port);
    // Where the app sees a reply from host:port come from (and what a DNS answer teaches).
    platform::provider::HostEndpoint replySource(const Bytes& payload, const std::string& host, std::uint16_t port);
    // The replies to the app in one write; completed on the pump's queue when they came from a relay's
    // connection, else on the flow's queue.
    void writeToApp(std::vector<Bytes> payloads, std::vector<platform::provider::HostEndpoint> sources,
                    bool fromConnection = false);
    void markClosedRelayUnhealthy();
    void relayBuildFailed(const UDPRelayKey& key, std::exception_ptr error);
    BuildFailure recordBuildFailure(const UDPRelayKey& key);
    void reportUDPRelayFailure(std::exception_ptr error, ConnectionLogDTO::FailureReason reason,
                               std::optional<FirstDatagramRow> row);
    void relaySendCompleted(std::optional<platform::net::NWError> error, std::size_t bytes, const UDPRelayTunnel& tunnel);
    void noteUnansweredWrite(std::uint16_t port);

    UDPRelayBuilder& relays() const;
    ProxyUDPHealthTracker& udpHealth() const;
    ExtensionEventLogger& events() const;
    ConnectionLogger& rows() const;
    TrafficStats& stats() const;

    const std::shared_ptr<platform::provider::AppProxyUDPFlow> flow_;
    const std::weak_ptr<UDPFlowSession> session_;
    const std::shared_ptr<FlowTrafficMeter> traffic_;
    const std::shared_ptr<OutboundDrain> drain_;
    const Route route_;
    const Services services_;
    const std::shared_ptr<UDPPumpWork> work_ = std::make_shared<UDPPumpWork>();
    platform::runtime::Clock& clock_;
    const PrivateNetworkReach privateReach_;
    const FakeDestinationNamer fakeNamer_;
    const std::shared_ptr<ResolvedFakeDestinations> fakeDirectTargets_;
    const platform::runtime::SerialQueue queue_;

    // Read from anywhere: a stop from any thread ends the running at once, its teardown on the queue.
    std::atomic<bool> isRunning_{false};
    std::atomic<bool> hasStarted_{false};
    // isIdle from another loop's thread, which must not wait on this one: what the queue last left,
    // a direct relay counted as busy (its peers are its own queue's).
    std::atomic<std::size_t> busySlotsSeen_{0};
    std::atomic<bool> directRelaySeen_{false};

    // The queue's.
    // The idle watch: activity moves the deadline on, with no timer per datagram; the one wake armed
    // fires on the queue and, when there was activity since, arms itself for what is left.
    platform::runtime::Timer idleWake_;
    platform::runtime::UptimeInstant idleDeadline_{};
    double idleWatchTimeout_ = 0;
    bool idleWatchStarted_ = false;
    bool idleWakeArmed_ = false;
    std::shared_ptr<DirectUDPRelay> directRelay_;
    std::optional<FirstDatagramRow> firstDatagramRow_;
    std::unordered_map<std::string, std::string> fakeDestinationsByDomain_;
    bool sawNonFakeUpstream_ = false;
    bool hasLoggedUnmappedRelaySource_ = false;
    std::optional<std::string> originalDNSServer_;
    // The port the app sent each redirected query to, by the query's ID, so that its answer returns
    // from that port.
    std::unordered_map<std::uint16_t, std::pair<std::string, std::uint16_t>> redirectedQueries_;
    bool dnsWatchdogArmed_ = false;
    bool sawRelayResponse_ = false;
    bool rebuildFailureReported_ = false;
    bool streamRelayEndJudged_ = false;
    std::optional<platform::runtime::Task<>> relayWatchdogTask_;
    std::optional<Date> lastRelaySuccessReport_;
    std::unordered_map<UDPRelayKey, RelaySlot> relaySlots_;
    bool hasLoggedPendingOverflow_ = false;
    bool hasLoggedRelayLimit_ = false;
    std::atomic<std::size_t> droppedOverPendingLimit_{0};
    std::atomic<std::size_t> droppedOverRelayLimit_{0};
    std::atomic<std::size_t> droppedUndecodable_{0};

    // Once-per-pump lines of the datagram path, which handles one batch at a time.
    bool hasLoggedDestination_ = false;
    bool hasLoggedDNSRedirection_ = false;
    bool hasLoggedAAAAFilter_ = false;
    bool hasLoggedFakeIPAnswer_ = false;
    bool hasLoggedFakeUDPMapping_ = false;
    bool hasLoggedAlwaysRealIP_ = false;
    bool hasLoggedLocalZonePassthrough_ = false;
    bool hasLoggedForeignFakeDNS_ = false;
};

template <class F>
platform::runtime::Task<> UDPPumpWork::spawn(F body) {
    return platform::runtime::Task<>::spawn(
        platform::runtime::Executor::shared().executor(),
        [held = hold(), body = std::move(body)]() mutable -> asio::awaitable<void> { return body(); });
}

template <class Work>
void UDPDatagramPump::onQueue(Work work) {
    if (queue_.isCurrent()) return work();
    if (!platform::runtime::EventLoop::current()) return queue_.syncOrInline(work);
    queue_.async([weak = weak_from_this(), held = work_->hold(), work = std::move(work)]() mutable {
        if (auto self = weak.lock()) work();
    });
}

template <class Work>
void UDPDatagramPump::laterOnQueue(Work work) {
    if (queue_.isCurrent()) return work();
    queue_.async([weak = weak_from_this(), held = work_->hold(), work = std::move(work)]() mutable {
        if (auto self = weak.lock()) work();
    });
}

} // namespace muvelo
