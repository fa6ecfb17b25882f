/*
 * Runs one UDP flow from open to close: it opens the flow, has a carrier made for its plan, and
 * passes each batch it reads to that carrier, with one read outstanding at a time. Before a batch
 * is delivered, the session compares its plan's generation with the current one and may plan again
 * and swap the carrier. The phase goes from opening to running to ended, or straight to ended, and
 * never back. Phase changes, carrier and plan are guarded by stateLock_, which is released before
 * carriers, the flow or callbacks are called.
 */
#include "extension/udp/UDPFlowSession.h"
#include "extension/udp/UDPHostDatagrams.h"

#include "extension/rules/PolicyGroups.h"
#include "extension/tcp/AppFlowIO.h"
#include "extension/tcp/FlowClose.h"
#include "platform/runtime/EventLoop.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/SerialQueue.h"
#include "platform/runtime/Task.h"
#include "shared/logging/PubLog.h"
#include "shared/traffic/TrafficLedger.h"

#include <algorithm>
#include <utility>

namespace muvelo {

namespace pp = platform::provider;

// Accepts an optional sign and one to five digits: "53" and "+53" give 53, "-0" gives 0, while
// "-1", "65536", "" and "000053" give none. The length limit keeps the value at 99999 or less, so
// the sum cannot overflow.
std::optional<std::uint16_t> UDPFlowCarrier::endpointPort(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535 || (negative && value != 0)) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

void UDPFlowCarrier::forEachHostDatagram(
    std::vector<Bytes>& datagrams, const std::vector<pp::HostEndpoint>& endpoints,
    const std::function<bool(Bytes& datagram, const std::string& host, std::uint16_t port)>& body) {
    muvelo::forEachHostDatagram(datagrams, endpoints, [&](Bytes& datagram, const pp::HostEndpoint& endpoint,
                                                          std::uint16_t port) { return body(datagram, endpoint.hostname, port); });
}

// None for a pass-through, whose bytes are not counted. A refused route counts as blocked and
// without an exit, as when the entry refuses a new flow.
std::optional<TrafficAttribution> UDPFlowSession::trafficAttribution(const PlannedUDPRoute& route) {
    if (std::holds_alternative<UDPCarriage::PassThrough>(route.carriage.value)) return std::nullopt;
    TrafficAttribution attribution = route.decision.trafficAttribution();
    if (std::holds_alternative<UDPCarriage::Refused>(route.carriage.value)) {
        attribution.outcome = TrafficOutcome::blocked;
        attribution.exitID.reset();
    }
    return attribution;
}

std::shared_ptr<UDPFlowSession> UDPFlowSession::make(Options options) {
    return std::make_shared<UDPFlowSession>(std::move(options));
}

// Moves out everything except the route, which the constructor takes separately so that it can be
// let go of later.
UDPFlowSession::Kept UDPFlowSession::keep(Options& options) {
    return Kept{std::move(options.flow),      std::move(options.bundleID), std::move(options.traffic),
                std::move(options.label),     std::move(options.replanner), std::move(options.sender),
                std::move(options.carriers),  std::move(options.onEnded),  std::move(options.recordReadError),
                options.clock};
}

// clock_ is read from options_, so options_ has to stay declared before clock_ in the class;
// members are initialised in declaration order.
UDPFlowSession::UDPFlowSession(Options options)
    : options_(keep(options)),
      route_(std::make_unique<PlannedUDPRoute>(std::move(options.route))),
      clock_(options_.clock ? *options_.clock : platform::runtime::Clock::system()),
      queue_(platform::runtime::EventLoop::sharedQueue(platform::runtime::EventLoop::currentOrNext())) {}

std::string UDPFlowSession::prefix() const { return "[" + options_.bundleID + "] " + options_.label; }

UDPFlowSession::Phase UDPFlowSession::phase() const { return phase_.load(std::memory_order_acquire); }

// A copy made under the lock, as a re-plan can replace the plan on another thread. After
// installCarrier has let go of a pass-through's plan, a default plan with the kept generation
// stands in.
PlannedUDPRoute UDPFlowSession::route() const {
    std::lock_guard lock(stateLock_);
    if (route_) return *route_;
    PlannedUDPRoute passedThrough;
    passedThrough.generation = letGoGeneration_;
    return passedThrough;
}

// The callback holds the session strongly, so it lives until the open is answered.
void UDPFlowSession::start() {
    auto self = shared_from_this();
    options_.flow->open(std::nullopt, [self](std::optional<pp::ProviderError> error) { self->opened(std::move(error)); });
}

void UDPFlowSession::opened(std::optional<pp::ProviderError> error) {
    const auto self = weak_from_this().lock();
    if (error && isPeerClosedError(*error) && self) {
        // What the app sent before it closed is still carried.
        platform::runtime::Task<>::spawn(platform::runtime::Executor::shared().executor(),
                                         [self]() -> asio::awaitable<void> { co_await self->carryLeftDatagrams(); });
        return;
    }
    if (error) {
        PubLog::flow().warning(prefix() + ": flow open failed \u2014 " + error->description());
        closeAtOpen(FlowCloseReason::finished());
        return;
    }
    // The carrier is started before the first read, so no batch reaches one that has not been
    // started. With no carrier, installCarrier has already closed the flow.
    if (auto carrier = installCarrier()) {
        carrier->start();
        readNext();
    }
}

// For endings before a carrier is installed, so there is none to stop. An end() that arrives
// during opening only marks the phase; closing the flow and calling onEnded are left to the open
// path, here or in installCarrier.
void UDPFlowSession::closeAtOpen(FlowCloseReason reason) {
    {
        std::lock_guard lock(stateLock_);
        phase_ = Phase::ended;
    }
    closeFlow(reason);
    finishTraffic();
    if (options_.onEnded) options_.onEnded();
}

std::shared_ptr<UDPFlowCarrier> UDPFlowSession::installCarrier() {
    const PlannedUDPRoute plan = route();
    // Made outside the lock, because the factory is given this session and route(), for one, takes
    // the lock. The session may end meanwhile, so the phase is checked again below, and a carrier
    // that comes too late is dropped without being started.
    std::shared_ptr<UDPFlowCarrier> carrier = options_.carriers ? options_.carriers->make(plan, *this) : nullptr;
    bool endedWhileOpening = false;
    {
        std::lock_guard lock(stateLock_);
        if (phase_ == Phase::opening && carrier) {
            phase_ = Phase::running;
            carrier_ = carrier;
            // Nothing reads the plan of a pass-through that never plans again after this.
            if (!options_.replanner && std::holds_alternative<UDPCarriage::PassThrough>(route_->carriage.value)) {
                // Emptying route_ depends on needsReplanning, reconsider and passage returning
                // early without a replanner. New code that reads the plan should go through
                // route(), which copes with the empty pointer.
                letGoGeneration_ = route_->generation;
                route_.reset();
            }
        } else {
            // Noted before the phase is overwritten, since it is what tells an aborted flow from a
            // refused one afterwards.
            endedWhileOpening = phase_ != Phase::opening;
            phase_ = Phase::ended;
        }
    }
    if (!carrier && !endedWhileOpening) {
        PubLog::flow().infoDeferred([&] {
            return "[" + options_.bundleID + "] UDP flow refused: its route (" + plan.carriage.routeDescription() +
                   ") has no UDP carrier in this build";
        });
    }
    if (!carrier || endedWhileOpening) {
        // Ended while opening: the app sees its flow aborted. No carrier: nothing may carry it.
        closeFlow(endedWhileOpening ? FlowCloseReason::aborted() : FlowCloseReason::refused());
        finishTraffic();
        if (options_.onEnded) options_.onEnded();
        return nullptr;
    }
    if (options_.traffic) options_.traffic->ledger().registerMeter(options_.traffic);
    return carrier;
}

// Makes a single read with a time limit. A read error, the end of the flow, an empty batch and no
// answer in time all close the flow as finished; only real datagrams get a carrier.
asio::awaitable<void> UDPFlowSession::carryLeftDatagrams() {
    using Left = std::pair<std::vector<Bytes>, std::vector<pp::HostEndpoint>>;
    const FlowPtr flow = options_.flow;
    // Named, not a temporary of the co_await: g++ 12 destroys such a temporary twice, which released
    // the flow one time too many.
    std::function<void(std::function<void(Left)>)> read = [flow](std::function<void(Left)> deliver) {
        flow->readDatagrams([deliver](std::optional<std::vector<Bytes>> datagrams,
                                      std::optional<std::vector<pp::HostEndpoint>> endpoints,
                                      std::optional<pp::ProviderError> error) {
            if (error || !datagrams || !endpoints) {
                deliver({});
                return;
            }
            deliver({std::move(*datagrams), std::move(*endpoints)});
        });
    };
    std::optional<Left> left =
        co_await firstValue<Left>(platform::runtime::Seconds(leftDatagramsWait), std::move(read), clock_);
    if (!left || left->first.empty()) {
        closeAtOpen(FlowCloseReason::finished());
        co_return;
    }
    PubLog::flow().infoDeferred([&] {
        return prefix() + ": the app closed before the flow opened \u2014 carrying the " +
               std::to_string(left->first.size()) + " datagram(s) it had sent";
    });
    auto carrier = installCarrier();
    if (!carrier) co_return;
    carrier->start();
    deliver(std::move(left->first), std::move(left->second));
    // No further read follows: the app is gone, and the flow only has to wait for this batch to
    // leave.
    finishAfterDrain("the app closed before the flow opened");
}

// Called again only after the previous batch was handed on, which keeps batches in order. The
// callback holds the session weakly, so a read that never returns does not keep it alive.
void UDPFlowSession::readNext() {
    if (phase() != Phase::running) return;
    std::weak_ptr<UDPFlowSession> weak = weak_from_this();
    options_.flow->readDatagrams([weak](std::optional<std::vector<Bytes>> datagrams,
                                        std::optional<std::vector<pp::HostEndpoint>> endpoints,
                                        std::optional<pp::ProviderError> error) {
        if (auto self = weak.lock()) self->handleRead(std::move(datagrams), std::move(endpoints), std::move(error));
    });
}

void UDPFlowSession::handleRead(std::optional<std::vector<Bytes>> datagrams,
                                std::optional<std::vector<pp::HostEndpoint>> endpoints,
                                std::optional<pp::ProviderError> error) {
    if (phase() != Phase::running) return;
    // The read side failed, but what the app sent earlier may still be on its way, so the session
    // drains instead of ending at once.
    if (error) {
        const std::string description = error->description();
        PubLog::flow().error(prefix() + ": flow read error: " + description);
        if (options_.recordReadError) options_.recordReadError(description);
        finishAfterDrain("read error");
        return;
    }
    if (!datagrams || !endpoints) {
        finishAfterDrain("flow EOF");
        return;
    }
    if (!datagrams->empty()) {
        // Only empty reads in a row count; a single datagram starts the count afresh.
        // hasReadAnyDatagram_ stays set for the rest of the session.
        consecutiveEmptyReads_ = 0;
        hasReadAnyDatagram_ = true;
        if (needsReplanning()) {
            // The next read waits for the re-plan, so that the batch meets the new carrier.
            platform::runtime::Task<>::spawn(platform::runtime::Executor::shared().executor(),
                                             [self = shared_from_this(), datagrams = std::move(*datagrams),
                                              endpoints = std::move(*endpoints)]() mutable -> asio::awaitable<void> {
                                                 co_await self->replanThenCarry(std::move(datagrams), std::move(endpoints));
                                             });
            return;
        }
        deliver(std::move(*datagrams), std::move(*endpoints));
        readNext();
        return;
    }
    const int emptyReads = ++consecutiveEmptyReads_;
    const bool readAny = hasReadAnyDatagram_;
    // If the limit were 3, the first two empty reads would be tried again and the third would end
    // the flow. Without the limit, a flow that keeps answering with nothing would be read in an
    // endless loop.
    if (emptyReads < emptyReadLimit) {
        readNext();
        return;
    }
    // After real traffic, a run of empty reads is taken as a closed socket. Without any traffic
    // the flow never worked, which is worth a warning.
    if (readAny) {
        finishAfterDrain("the app closed its socket");
        return;
    }
    PubLog::flow().warning(prefix() + ": the flow returned " + std::to_string(emptyReads) +
                           " empty reads in a row without ever delivering a datagram");
    finishAfterDrain("degraded flow (" + std::to_string(emptyReads) + " empty reads)");
}

// The local shared_ptr keeps the carrier alive during the call even if end() removes it meanwhile.
// Once the session has ended, the batch is dropped.
void UDPFlowSession::deliver(std::vector<Bytes> datagrams, std::vector<pp::HostEndpoint> endpoints) {
    std::shared_ptr<UDPFlowCarrier> carrier;
    {
        // The batch's one lock: an end on another thread takes the carrier away.
        std::lock_guard lock(stateLock_);
        if (phase_ == Phase::running) carrier = carrier_;
    }
    if (carrier) carrier->carryDatagrams(std::move(datagrams), std::move(endpoints));
}

// Take a plan of generation 4 while the routing is at 5. An idle carrier is replaced at this
// batch. A busy one without an occasion goes on and the question returns with the next batch; with
// an occasion it is replaced although busy.
bool UDPFlowSession::needsReplanning() {
    const auto& replanner = options_.replanner;
    if (!replanner) return false;
    const std::uint64_t current = replanner->generation();
    std::shared_ptr<UDPFlowCarrier> carrier;
    std::uint64_t planned = 0;
    bool hasOccasion = false;
    {
        std::lock_guard lock(stateLock_);
        // The plan is already current, so an occasion noted earlier has nothing left to explain
        // and must not cut a busy carrier later.
        if (route_->generation == current) reroutingOccasion_.reset();
        carrier = carrier_;
        planned = route_->generation;
        hasOccasion = reroutingOccasion_ != nullptr;
    }
    // A busy carrier is only cut for a reason that concerns this flow.
    if (carrier && !carrier->isIdle() && !hasOccasion) return false;
    return planned != current;
}

// No read is outstanding while this runs, so two re-plans of one session cannot overlap. The batch
// is held back and delivered at the end, to the old carrier or the new one.
asio::awaitable<void> UDPFlowSession::replanThenCarry(std::vector<Bytes> datagrams, std::vector<pp::HostEndpoint> endpoints) {
    PlannedUDPRoute current;
    std::optional<std::string> occasion;
    {
        std::lock_guard lock(stateLock_);
        current = *route_;
        // Taken before planning starts: an occasion that arrives while the planner is suspended is
        // stored anew and waits for the next batch.
        if (auto taken = std::exchange(reroutingOccasion_, nullptr)) occasion = std::move(*taken);
    }
    std::optional<PlannedUDPRoute> fresh;
    try {
        fresh = co_await options_.replanner->replan(current);
    } catch (const std::exception& error) {
        PubLog::flow().warning(prefix() + ": planning the flow again failed (" + error.what() + "); its route stays");
    }
    if (!fresh) {
        // No new plan was had, so the route stays. Recording the current generation keeps each
        // following batch from planning again until the routing changes once more.
        const std::uint64_t now = options_.replanner->generation();
        std::lock_guard lock(stateLock_);
        route_->generation = now;
    } else if (fresh->carriage == current.carriage) {
        {
            std::lock_guard lock(stateLock_);
            route_->generation = fresh->generation;
        }
        // The carrier goes on untouched, but another rule may have led to the same carriage, so
        // the meter gets the new attribution.
        if (options_.traffic) options_.traffic->setAttribution(trafficAttribution(*fresh));
        PubLog::flow().debugDeferred([&] {
            return prefix() + ": routing changed, this flow's route did not (" + current.carriage.routeDescription() + ")";
        });
    } else {
        std::shared_ptr<UDPFlowCarrier> made = options_.carriers ? options_.carriers->make(*fresh, *this) : nullptr;
        std::shared_ptr<UDPFlowCarrier> old;
        bool swapped = false;
        {
            std::lock_guard lock(stateLock_);
            // The session may have ended during planning; then the new carrier is dropped without
            // being started and the batch goes nowhere.
            if (phase_ == Phase::running && made) {
                old = std::exchange(carrier_, made);
                *route_ = *fresh;
                swapped = true;
            }
        }
        if (swapped) {
            if (options_.traffic) options_.traffic->setAttribution(trafficAttribution(*fresh));
            // Stopped only after the swap. If the old carrier reports its own end now, end() sees
            // that it is no longer the installed one and leaves the flow open.
            if (old) old->stop("routed again");
            made->start();
            PubLog::flow().infoDeferred([&] {
                return prefix() + " routed again " +
                       occasion.value_or("after the routing changed, at the start of a new session") + ": " +
                       current.carriage.routeDescription() + " \u2192 " + fresh->carriage.routeDescription();
            });
        } else if (!made && phase() == Phase::running) {
            // Nothing in this build carries the new plan: the flow is not sent another way than its
            // rule now says.
            PubLog::flow().infoDeferred([&] {
                return prefix() + " routed again: " + fresh->carriage.routeDescription() +
                       " has no UDP carrier in this build \u2014 the flow ends";
            });
            end(FlowCloseReason::refused(), "routed again");
        }
    }
    // Reached from every branch. If the flow has ended, deliver drops the batch and readNext
    // returns at its phase check.
    deliver(std::move(datagrams), std::move(endpoints));
    readNext();
}

// Does not plan by itself. It asks whether the route would change and, if so, leaves an occasion
// for needsReplanning to find at the next batch.
void UDPFlowSession::reconsider() {
    const auto& replanner = options_.replanner;
    if (!replanner) return;
    PlannedUDPRoute current;
    {
        std::lock_guard lock(stateLock_);
        if (phase_ == Phase::ended) return;
        current = *route_;
    }
    std::weak_ptr<UDPFlowSession> weak = weak_from_this();
    // Called without the lock, because the callback takes it and would deadlock if it were run at
    // once.
    replanner->recheck(current, [weak](std::string change) {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard lock(self->stateLock_);
        self->reroutingOccasion_ = std::make_unique<std::string>("after the configuration changed (" + change + ")");
    });
}

// None when the flow cannot be planned again or has ended.
std::optional<ProxyGroupPassage> UDPFlowSession::passage() const {
    if (!options_.replanner) return std::nullopt;
    std::lock_guard lock(stateLock_);
    if (phase_ == Phase::ended) return std::nullopt;
    return groupPassage(route_->decision, route_->generation);
}

// Only leaves the occasion; the flow moves at its next batch. needsReplanning discards it if the
// plan's generation is still current, so the switch must also have advanced the generation to have
// an effect.
void UDPFlowSession::interrupt(const std::string& groupName) {
    if (!options_.replanner) return;
    std::lock_guard lock(stateLock_);
    reroutingOccasion_ = std::make_unique<std::string>("after policy group \"" + groupName + "\" switched");
}

// The session ends when the drain is empty or when the wait runs out, whichever comes first. The
// later of the two finds the phase ended, and end() returns without doing anything.
void UDPFlowSession::finishAfterDrain(const std::string& reason) {
    std::weak_ptr<UDPFlowSession> weak = weak_from_this();
    drain_->end([weak, reason] {
        if (auto self = weak.lock()) self->end(FlowCloseReason::finished(), reason);
    });
    // Nothing was outstanding: the session ended just now.
    if (phase() == Phase::ended) return;
    PubLog::flow().infoDeferred(
        [&] { return prefix() + ": the app has closed its side \u2014 letting what it sent leave before the flow ends"; });
    // The timer runs on the session's clock, so a clock given in the options also governs this
    // wait.
    const platform::runtime::SerialQueue timers("com.ravik.Muvelo.udp-flow-session",
                                                platform::runtime::Executor::shared().executor(), clock_);
    timers.asyncAfter(platform::runtime::Seconds(drainWaitSeconds), [weak, reason] {
        if (auto self = weak.lock()) self->end(FlowCloseReason::finished(), reason);
    });
}

// A carrier passes itself when it ends the flow, and is heard only while it is the installed one.
// Without a carrier the call concerns the session itself and also counts during opening.
void UDPFlowSession::end(FlowCloseReason reason, const std::string& text, const UDPFlowCarrier* carrier) {
    // The creator's table may hold the last reference and let it go in onEnded.
    const auto self = weak_from_this().lock();
    std::shared_ptr<UDPFlowCarrier> taken;
    {
        std::lock_guard lock(stateLock_);
        switch (phase_) {
        case Phase::opening:
            // The open path closes the flow when it completes.
            if (!carrier) phase_ = Phase::ended;
            return;
        case Phase::running:
            if (carrier && carrier != carrier_.get()) return;
            phase_ = Phase::ended;
            // Phase and carrier change under one lock, so of several callers just one goes on to
            // close the flow. stop() is called after the lock is released: if it leads back into
            // end(), that call finds the phase ended and returns.
            taken = std::move(carrier_);
            break;
        case Phase::ended: return;
        }
    }
    if (taken) taken->stop(text);
    closeFlow(reason);
    finishTraffic();
    if (options_.onEnded) options_.onEnded();
}

// Both directions get the same error, or none when the reason has no POSIX code.
void UDPFlowSession::closeFlow(FlowCloseReason reason) {
    std::optional<pp::ProviderError> error;
    if (const auto code = reason.posixError()) error = pp::ProviderError::posix(*code);
    options_.flow->closeRead(error);
    options_.flow->closeWrite(error);
}

// The ledger is asked to arm its sealing only when finish reports true for this meter.
void UDPFlowSession::finishTraffic() {
    if (!options_.traffic) return;
    TrafficLedger& ledger = options_.traffic->ledger();
    if (ledger.finish(*options_.traffic)) ledger.armSealing();
}

} // namespace muvelo
