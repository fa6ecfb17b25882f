#pragma once

// One UDP flow the provider took: it opens the flow, hands every batch the app sends to its carrier
// (the object that moves the datagrams the way the flow's plan says), notices the flow's end, and
// ends it: it stops the carrier, closes the app's sides with the reason's error, closes the traffic
// meter and tells its creator. A routed session follows routing changes and policy-group switches:
// it plans again on its next read and swaps its carrier when the flow is to be carried another way.
// The datagrams an app sent before it closed, while the flow was still opening, are carried too.

#include "extension/udp/PlannedUDPRoute.h"
#include "platform/foundation/Bytes.h"
#include "platform/provider/AppProxyFlow.h"
#include "platform/runtime/Awaitable.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/SerialQueue.h"
#include "shared/groups/RoutedConnections.h"
#include "shared/runtime/OutboundDrain.h"
#include "shared/traffic/FlowCloseReason.h"
#include "shared/traffic/FlowTrafficMeter.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo {

class UDPFlowSession;

// What moves a session's datagrams. The session calls it only through these four, never under its
// own lock.
class UDPFlowCarrier {
public:
    virtual ~UDPFlowCarrier() = default;
    // Once, right after the carrier became the session's current one.
    virtual void start() = 0;
    // One batch the app sent: the datagrams and their destinations, in the order read.
    virtual void carryDatagrams(std::vector<Bytes> datagrams, std::vector<platform::provider::HostEndpoint> endpoints) = 0;
    // No live upstream state that replacing the carrier would cut.
    virtual bool isIdle() const = 0;
    // The session is done with the carrier: it ended, or replaced it ("routed again").
    virtual void stop(const std::string& reason) = 0;

    // Calls `body` with each datagram whose endpoint names a host and a port that reads as a decimal
    // number from 0 to 65535 ("+" allowed, "-" only for zero); the others are skipped. Stops at the
    // shorter array, or when `body` answers false (the carrier no longer carries).
    static void forEachHostDatagram(std::vector<Bytes>& datagrams,
                                    const std::vector<platform::provider::HostEndpoint>& endpoints,
                                    const std::function<bool(Bytes& datagram, const std::string& host,
                                                             std::uint16_t port)>& body);
    // The port of an endpoint's text as the walk reads it; none when it does not read.
    static std::optional<std::uint16_t> endpointPort(std::string_view text);
};

// Plans a routed session's flow again. Held by the session for its whole life; whoever implements
// it holds what it reaches weakly, and answers none once that is gone.
class UDPFlowReplanner {
public:
    virtual ~UDPFlowReplanner() = default;
    // The routing generation now.
    virtual std::uint64_t generation() const = 0;
    // A fresh plan of the flow, made under the generation it carries; none: no plan can be made now,
    // and the session keeps its carrier.
    virtual asio::awaitable<std::optional<PlannedUDPRoute>> replan(const PlannedUDPRoute& current) = 0;
    // After the rules were replaced: decides the flow again without waiting, and calls `moved` with
    // the change's description when the flow's route changed.
    virtual void recheck(const PlannedUDPRoute& current, std::function<void(std::string change)> moved) = 0;
};

// Builds the carrier a plan's carriage names for a session, wired but not started (the provider's
// is makeUDPCarrier over the live seams).
class UDPCarrierFactory {
public:
    virtual ~UDPCarrierFactory() = default;
    virtual std::shared_ptr<UDPFlowCarrier> make(const PlannedUDPRoute& route, UDPFlowSession& session) const = 0;
};

class UDPFlowSession final : public RoutedConnection, public std::enable_shared_from_this<UDPFlowSession> {
public:
    using FlowPtr = std::shared_ptr<platform::provider::AppProxyUDPFlow>;

    enum class Phase { opening, running, ended };

    // Reads in a row without a datagram after which the flow counts as closed.
    static constexpr int emptyReadLimit = 8;
    // How long the end after the app closed waits for writes still outstanding.
    static constexpr double drainWaitSeconds = 5;
    // How long the datagrams an app left when it closed before the open completed are waited for.
    static constexpr double leftDatagramsWait = 0.3;

    struct Options {
        FlowPtr flow;
        std::string bundleID;
        // None: the flow is not counted.
        std::shared_ptr<FlowTrafficMeter> traffic;
        std::string label = "UDP flow";
        PlannedUDPRoute route;
        // None: the session never plans again and passes no policy group (own measurements,
        // pass-throughs).
        std::shared_ptr<UDPFlowReplanner> replanner;
        // The sending app, when the creator knows it: a pass-through then sends as the app. The app's
        // own address binds the sockets (none: plain sockets).
        struct Sender {
            std::optional<std::string> appAddress;
        };
        std::optional<Sender> sender;
        // Builds the route's carrier, not yet started; none: nothing in this build carries it.
        std::shared_ptr<const UDPCarrierFactory> carriers;
        // Once, when the session has ended however it ended.
        std::function<void()> onEnded;
        // Records the extension event of a failed read (its details); none: no event.
        std::function<void(std::string details)> recordReadError;
        // The clock of the drain's deadline; the system's when absent.
        platform::runtime::Clock* clock = nullptr;
    };

    static std::shared_ptr<UDPFlowSession> make(Options options);
    explicit UDPFlowSession(Options options);

    // Opens the flow, makes and starts the carrier and reads; the work continues in completions.
    void start();
    // Ends the session once: an end from a carrier that is no longer the current one is ignored, and
    // an end while the flow still opens takes effect when the open completes.
    void end(FlowCloseReason reason, const std::string& text, const UDPFlowCarrier* carrier = nullptr);
    // The app closed its side: the session ends once the writes still outstanding are done, or after
    // drainWaitSeconds.
    void finishAfterDrain(const std::string& reason);

    const FlowPtr& flow() const noexcept { return options_.flow; }
    const std::string& bundleID() const noexcept { return options_.bundleID; }
    const std::shared_ptr<OutboundDrain>& drain() const noexcept { return drain_; }
    const std::shared_ptr<FlowTrafficMeter>& traffic() const noexcept { return options_.traffic; }
    const std::string& label() const noexcept { return options_.label; }
    const std::optional<Options::Sender>& sender() const noexcept { return options_.sender; }
    // The flow's queue, chosen as the session is made (the shared queue of the caller's event loop, or
    // of the next): every carrier of the flow and every relay of theirs runs on it, whichever carrier
    // the flow has, so that a batch meets the relay where it runs and a new carrier inherits the queue.
    const platform::runtime::SerialQueue& queue() const noexcept { return queue_; }
    // "[" + bundle id + "] " + label, which the session's lines begin with.
    std::string prefix() const;
    Phase phase() const;
    // The flow's plan. A session that never plans again and passes its flow through keeps, once its
    // carrier is made, only the plan's generation: the plan is large and nothing reads it again.
    PlannedUDPRoute route() const;

    // RoutedConnection: a configuration change that moved this flow, or a switch of a policy group it
    // passed, makes its next read plan again.
    void reconsider() override;
    std::optional<ProxyGroupPassage> passage() const override;
    void interrupt(const std::string& groupName) override;

    // What a carriage's traffic counts for: nothing for a pass-through, blocked for a refusal.
    static std::optional<TrafficAttribution> trafficAttribution(const PlannedUDPRoute& route);

private:
    bool needsReplanning();
    asio::awaitable<void> replanThenCarry(std::vector<Bytes> datagrams, std::vector<platform::provider::HostEndpoint> endpoints);
    void deliver(std::vector<Bytes> datagrams, std::vector<platform::provider::HostEndpoint> endpoints);
    void opened(std::optional<platform::provider::ProviderError> error);
    void closeAtOpen(FlowCloseReason reason);
    // Makes the plan's carrier and makes it current; none when the session ended meanwhile or
    // nothing carries the plan (the flow is closed then).
    std::shared_ptr<UDPFlowCarrier> installCarrier();
    asio::awaitable<void> carryLeftDatagrams();
    void readNext();
    void handleRead(std::optional<std::vector<Bytes>> datagrams,
                    std::optional<std::vector<platform::provider::HostEndpoint>> endpoints,
                    std::optional<platform::provider::ProviderError> error);
    void closeFlow(FlowCloseReason reason);
    void finishTraffic();

    // The options but the plan, which is kept apart so that it can be let go.
    struct Kept {
        FlowPtr flow;
        std::string bundleID;
        std::shared_ptr<FlowTrafficMeter> traffic;
        std::string label;
        std::shared_ptr<UDPFlowReplanner> replanner;
        std::optional<Options::Sender> sender;
        std::shared_ptr<const UDPCarrierFactory> carriers;
        std::function<void()> onEnded;
        std::function<void(std::string details)> recordReadError;
        platform::runtime::Clock* clock = nullptr;
    };
    static Kept keep(Options& options);

    Kept options_;
    // None once let go (see route()); then only its generation is kept.
    std::unique_ptr<PlannedUDPRoute> route_;
    std::uint64_t letGoGeneration_ = 0;
    std::shared_ptr<OutboundDrain> drain_ = std::make_shared<OutboundDrain>();
    // Of the drain's deadline (a late one finds the session ended and does nothing); its queue is
    // made only when a drain begins, so that an idle session keeps none.
    platform::runtime::Clock& clock_;
    const platform::runtime::SerialQueue queue_;
    // Guards the carrier, the plan and the occasion, which an end, a re-plan or a routing change on
    // another thread may change while a batch is read.
    mutable std::mutex stateLock_;
    // Changed under the lock; read with no lock (each read of the app's flow asks it).
    std::atomic<Phase> phase_{Phase::opening};
    std::shared_ptr<UDPFlowCarrier> carrier_;
    // The read chain's, with no lock: one read of the flow is outstanding at a time, and each
    // completion follows the read before it.
    int consecutiveEmptyReads_ = 0;
    bool hasReadAnyDatagram_ = false;
    // Why the next re-plan happens; taken by it. Made only then: most sessions never re-plan.
    std::unique_ptr<std::string> reroutingOccasion_;
};

} // namespace muvelo
