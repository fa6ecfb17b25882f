#include "extension/tcp/BidirectionalPump.h"

#include "extension/rules/PolicyGroups.h"
#include "extension/tcp/SharedRelayRoutes.h"
#include "extension/tcp/detail/BidirectionalPumpParts.h"
#include "platform/net/Splice.h"
#include "shared/logging/PubLog.h"
#include "shared/runtime/ResourceCensus.h"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <utility>

// The relay's run and its legs' bookkeeping, its settings and its route. The copied legs, the
// spliced legs, the watchdogs and the ending are in the files named after them.

namespace muvelo {

std::shared_ptr<BidirectionalPump> BidirectionalPump::create(std::shared_ptr<platform::provider::AppProxyTCPFlow> flow,
                                                             std::shared_ptr<platform::net::Connection> upstream,
                                                             std::string bundleID, Bytes prefix,
                                                             platform::runtime::Seconds halfClosedQuiet,
                                                             platform::runtime::Clock& clock,
                                                             std::shared_ptr<PendingFlowRead> pendingFirstRead,
                                                             Registers registers) {
    return std::shared_ptr<BidirectionalPump>(new BidirectionalPump(std::move(flow), std::move(upstream),
                                                                    std::move(bundleID), std::move(prefix),
                                                                    halfClosedQuiet, clock, std::move(pendingFirstRead),
                                                                    registers));
}

BidirectionalPump::BidirectionalPump(std::shared_ptr<platform::provider::AppProxyTCPFlow> flow,
                                     std::shared_ptr<platform::net::Connection> upstream, std::string bundleID,
                                     Bytes prefix, platform::runtime::Seconds halfClosedQuiet,
                                     platform::runtime::Clock& clock, std::shared_ptr<PendingFlowRead> pendingFirstRead,
                                     Registers registers)
    : flow_(std::move(flow)), upstream_(std::move(upstream)), bundleID_(std::move(bundleID)),
      prefix_(std::move(prefix)), halfClosedQuiet_(halfClosedQuiet), clock_(clock),
      census_(registers.census), connections_(registers.connections),
      firstRead_(pendingFirstRead ? std::make_unique<FirstRead>(FirstRead{std::move(pendingFirstRead), std::nullopt})
                                  : nullptr),
      queue_(upstream_->makeSameThreadQueue("com.ravik.Muvelo.pump")) {
    if (census_) census_->increment(ResourceCensus::Gauge::tcpPumps);
}

BidirectionalPump::~BidirectionalPump() {
    if (census_) census_->decrement(ResourceCensus::Gauge::tcpPumps);
}

std::optional<std::int32_t> BidirectionalPump::upstreamServerAlert() const {
    const std::int32_t status = serverAlert_.load();
    return status != 0 ? std::optional<std::int32_t>(status) : std::nullopt;
}

// The settings come before run(), whose hop onto the queue hands them over to it.
void BidirectionalPump::setHooks(Hooks hooks) {
    startHooks_ = std::make_unique<StartHooks>(StartHooks{std::move(hooks.onFirstData), std::move(hooks.onUpstreamFirstData),
                                                          std::move(hooks.onUpstreamClosedWithoutData),
                                                          std::move(hooks.onUpstreamRefusedByLayer)});
    dropSpentStartHooks();
    onFinished_ = std::move(hooks.onFinished);
    upstreamLayerFailure_ = std::move(hooks.upstreamLayerFailure);
    upstreamLayersHoldOutput_ = std::move(hooks.upstreamLayersHoldOutput);
}

std::function<void(const Bytes&)> BidirectionalPump::takeFirstDataHook(Side from) {
    if (!startHooks_) return nullptr;
    auto hook = std::exchange(from == Side::app ? startHooks_->onFirstData : startHooks_->onUpstreamFirstData, nullptr);
    dropSpentStartHooks();
    return hook;
}

bool BidirectionalPump::hasFirstDataHook(Side from) const {
    return startHooks_ && (from == Side::app ? startHooks_->onFirstData : startHooks_->onUpstreamFirstData);
}

void BidirectionalPump::dropSpentStartHooks() {
    if (startHooks_ && !startHooks_->onFirstData && !startHooks_->onUpstreamFirstData &&
        !startHooks_->onUpstreamClosedWithoutData && !startHooks_->onUpstreamRefusedByLayer)
        startHooks_.reset();
}

void BidirectionalPump::countPrefixSent(std::uint64_t count) {
    sentUpstream_ += count;
    prefixCounted_ += count;
}

void BidirectionalPump::setTrafficMeter(std::shared_ptr<FlowTrafficMeter> meter) {
    meter_ = std::move(meter);
}

void BidirectionalPump::setRoute(RelayRoute route, RouteRecheck recheck, RoutedConnections& registry,
                                 SharedRelayRoutes* routes) {
    std::unique_ptr<const ProxyGroupPassage> passage;
    if (auto found = groupPassage(route.decision, route.decidedAt)) {
        passage = std::make_unique<const ProxyGroupPassage>(std::move(*found));
    }
    auto shared = routes ? routes->share(std::move(route)) : std::make_shared<const RelayRoute>(std::move(route));
    routing_ = std::make_unique<const Routing>(Routing{std::move(shared), std::move(recheck), &registry, std::move(passage)});
}

// From any thread; the re-check runs there too, only its interruption goes to the queue.
void BidirectionalPump::reconsider() {
    if (!routing_ || !routing_->recheck || phase_.load(std::memory_order_acquire) != Phase::running) {
        return;
    }
    std::weak_ptr<BidirectionalPump> weak = weak_from_this();
    routing_->recheck(*routing_->route, [weak](std::string change) {
        if (auto pump = weak.lock()) {
            PubLog::flow().infoDeferred([&pump, &change] {
                return "[" + pump->bundleID_ + "] The configuration changed and " + change + " — connection interrupted";
            });
            pump->giveUp(std::move(change));
        }
    });
}

std::optional<ProxyGroupPassage> BidirectionalPump::passage() const {
    // A relay that is over passes no group any more.
    if (!routing_ || phase_.load(std::memory_order_acquire) == Phase::over) {
        return std::nullopt;
    }
    if (!routing_->passage) return std::nullopt;
    return *routing_->passage;
}

void BidirectionalPump::interrupt(const std::string& groupName) {
    giveUp("policy group \"" + groupName + "\" switched to another member");
}

// The legs' bookkeeping. A stop ends a leg waiting on an operation at once (its completion is
// dropped when it comes); a leg running a completion ends as it asks to wait again.
bool BidirectionalPump::legWaits(Side from) {
    if (!legsStopped_) {
        ++(from == Side::app ? upLeg_ : downLeg_).waiting;
        return true;
    }
    legOver(from);
    return false;
}

bool BidirectionalPump::legResumes(Side from) {
    Leg& leg = from == Side::app ? upLeg_ : downLeg_;
    if (leg.over) {
        return false;
    }
    --leg.waiting;
    return true;
}

void BidirectionalPump::legOver(Side from) {
    Leg& leg = from == Side::app ? upLeg_ : downLeg_;
    if (leg.over) {
        return;
    }
    leg.over = true;
    leg.waiting = 0;
    resumeRunOnceLegsOver();
}

PumpIOGate& BidirectionalPump::gate() {
    if (!gate_) {
        gate_ = std::make_unique<PumpIOGate>();
        if (legsStopped_) {
            gate_->stop(std::make_exception_ptr(PumpStopped()));
        }
    }
    return *gate_;
}

void BidirectionalPump::gateUserDone() {
    if (--gateUsers_ == 0) {
        gate_.reset();
    }
}

// From the upstream's queue, after the completion that ended the last leg has let go of the pump:
// once run() has returned, nothing of the legs keeps the relay.
void BidirectionalPump::resumeRunOnceLegsOver() {
    if (!upLeg_.over || !downLeg_.over || !legsDone_) {
        return;
    }
    queue_.async(std::exchange(legsDone_, nullptr));
}

void BidirectionalPump::stopLegs() {
    legsStopped_ = true;
    for (Leg* leg : {&upLeg_, &downLeg_}) {
        if (leg->waiting > 0) {
            leg->waiting = 0;
            leg->over = true;
        }
    }
    if (gate_) {
        gate_->stop(std::make_exception_ptr(PumpStopped()));
    }
    resumeRunOnceLegsOver();
}

void BidirectionalPump::failLeg(Side leg, Side failed, std::string cause) {
    fail(failed, std::move(cause));
    legOver(leg);
}

// The relay's start on the queue: marks it running and joins the live relays.
bool BidirectionalPump::begin() {
    if (phase_.load(std::memory_order_relaxed) != Phase::idle) {
        return false;
    }
    phase_.store(Phase::running, std::memory_order_release);
    // A relay runs only over an upstream that is ready: a source holding its app's answer back (the
    // local proxy's reply) gives it now, before the app's first bytes are awaited.
    flow_->upstreamReady();
    startedAt_ = clock_.uptimeNow();
    meterUpstream(prefixCounted_);
    if (routing_ && routing_->registry) {
        joinRouted(*routing_->registry, shared_from_this(), routing_->route->decidedAt, "[" + bundleID_ + "] ");
    }
    if (census_) census_->increment(ResourceCensus::Gauge::tcpPumpsRunning);
    PubLog::flow().infoStartingBidirectionalPump(bundleID_);
    return true;
}

void BidirectionalPump::bindFlowToQueue() {
    if (!std::exchange(flowBound_, true)) {
        flow_->bindCompletionQueue(queue_);
    }
}

void BidirectionalPump::startDirections(std::shared_ptr<platform::net::Connection> taken, std::function<void()> legsDone) {
    app_ = std::move(taken);
    spliced_ = app_ && platform::net::isSpliceable(*upstream_);
    if (spliced_) {
        appStall_ = std::make_unique<SplicedAppStall>();
    } else if (!app_) {
        // A copied flow completes on the queue too, so a chunk crosses no thread between the two sides.
        bindFlowToQueue();
    }
    legsDone_ = std::move(legsDone);
    if (!spliced_) {
        upstreamBudget_ = appBudget_ = pumpLegBudgetLeast;
        receiveUpstream();
        startAppToUpstream();
        return;
    }
    // A spliced direction's leading bytes go through a coroutine that ends before the first data's
    // wait, itself a plain receive: an idle spliced relay keeps no frame.
    for (const Side from : {Side::upstream, Side::app}) {
        if (!hasLeadingData(from)) {
            receiveFirstData(from);
            continue;
        }
        ++gateUsers_;
        asio::co_spawn(queue_.executor(), relayLeadingData(from),
                       [self = shared_from_this(), from](std::exception_ptr error, bool goOn) {
                           self->gateUserDone();
                           self->afterFirstData(from, error, goOn);
                       });
    }
}

// The relay's only home is the upstream's queue: everything it keeps is touched there alone. The
// caller goes on on its own executor once the relay is over. No coroutine frame waits out the relay:
// an idle one keeps only its legs' completions and the caller's continuation.
asio::awaitable<BidirectionalPump::Ending> BidirectionalPump::run() {
    auto self = shared_from_this();
    return platform::runtime::withCheckedContinuation<Ending>(
        [self](platform::runtime::Continuation<Ending> done) {
            self->startRun([done](std::exception_ptr error, Ending ending) {
                if (error) return done.resume(error);
                done.resume(std::move(ending));
            });
        },
        "BidirectionalPump.run");
}

asio::awaitable<void> BidirectionalPump::runToEnd() {
    auto self = shared_from_this();
    return platform::runtime::withCheckedContinuation<void>(
        [self](platform::runtime::Continuation<void> done) {
            self->startRun([done](std::exception_ptr error, Ending) {
                if (error) return done.resume(error);
                done.resume();
            });
        },
        "BidirectionalPump.run");
}

void BidirectionalPump::startRun(RunEnded done) {
    queue_.async([self = shared_from_this(), done = std::move(done)]() mutable {
        if (self->begin()) return self->relayOnQueue(std::move(done));
        // Run twice: the caller hears at once.
        Ending ending = self->endingNow();
        self.reset();
        done(nullptr, std::move(ending));
    });
}

void BidirectionalPump::relayOnQueue(RunEnded done) {
    // Taking the app's connection waits on its source; that coroutine ends before the legs' long wait.
    ++gateUsers_;
    asio::co_spawn(queue_.executor(), takeAppConnection(),
                   [self = shared_from_this(), done = std::move(done)](
                       std::exception_ptr error, std::shared_ptr<platform::net::Connection> taken) mutable {
                       self->gateUserDone();
                       if (error) {
                           Ending ending = self->endingNow();
                           self.reset();
                           done(error, std::move(ending));
                           return;
                       }
                       // The relay lets go of itself before its caller goes on: whoever waited
                       // for it may count on it being gone from the live relays.
                       self->startDirections(std::move(taken), [self, done = std::move(done)]() mutable {
                           Ending ending = self->finish();
                           self.reset();
                           done(nullptr, std::move(ending));
                       });
                   });
}

} // namespace muvelo
