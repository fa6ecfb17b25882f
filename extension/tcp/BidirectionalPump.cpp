#include "extension/tcp/BidirectionalPump.h"

#include "platform/net/ConnectionAwait.h"
#include "extension/tcp/TCPConnectionRegistry.h"
#include "platform/net/NWError.h"
#include "platform/net/Splice.h"
#include "platform/runtime/Guarded.h"
#include "shared/runtime/ResourceCensus.h"
#include "platform/runtime/Continuation.h"
#include "shared/logging/PubLog.h"
#include "shared/network/ServerTLSAlert.h"
#include "shared/traffic/FlowTrafficMeter.h"
#include "shared/traffic/UpstreamDeparture.h"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <limits>
#include <stdexcept>
#include <utility>

namespace muvelo {

namespace {

constexpr std::size_t pumpUpstreamReceiveMaximum = 65536;

struct PumpStopped : std::runtime_error {
    PumpStopped() : std::runtime_error("pump stopped") {}
};

// An error of one of the pump's connections, with the side it belongs to when the thrower knows it.
struct PumpSideError : std::runtime_error {
    explicit PumpSideError(const platform::net::NWError& error, std::optional<BidirectionalPump::Side> at = std::nullopt)
        : std::runtime_error(platform::net::NWErrorException(error).what()), side(at) {}
    std::optional<BidirectionalPump::Side> side;
};

// A side's failure in the stop line's words: a read of the app's flow or of the upstream, or a
// write to one of them.
std::string failureCause(BidirectionalPump::Side side, bool writing, std::string_view text) {
    const bool app = side == BidirectionalPump::Side::app;
    std::string cause = app ? (writing ? "flow-write-error: " : "flow-error: ")
                            : (writing ? "upstream-write-error: " : "upstream-error: ");
    return cause.append(text);
}

std::string endCause(BidirectionalPump::Side side) {
    return side == BidirectionalPump::Side::app ? "flow-eof" : "upstream-eof";
}

// Sends `content` (none with `final`: the half-close) on `connection` through the gate.
asio::awaitable<void> sendThroughGate(PumpIOGate& gate, platform::net::Connection& connection,
                                      std::optional<Bytes> content, bool final,
                                      std::optional<BidirectionalPump::Side> side = std::nullopt) {
    auto send = [&connection, &content, final, side](GatedContinuation<bool> c) {
        connection.send(std::move(content),
                        final ? platform::net::ContentContext::finalMessage : platform::net::ContentContext::defaultMessage,
                        true, [c, side](std::optional<platform::net::NWError> error) {
                            if (error) c.resume(std::make_exception_ptr(PumpSideError(*error, side)));
                            else c.resume(true);
                        });
    };
    co_await gate.wait<bool>(send);
}

} // namespace

std::shared_ptr<BidirectionalPump> BidirectionalPump::create(std::shared_ptr<platform::provider::AppProxyTCPFlow> flow,
                                                             std::shared_ptr<platform::net::Connection> upstream,
                                                             std::string bundleID, Bytes prefix,
                                                             platform::runtime::Seconds halfClosedQuiet,
                                                             platform::runtime::Clock& clock,
                                                             std::shared_ptr<PendingFlowRead> pendingFirstRead) {
    return std::shared_ptr<BidirectionalPump>(new BidirectionalPump(std::move(flow), std::move(upstream),
                                                                    std::move(bundleID), std::move(prefix),
                                                                    halfClosedQuiet, clock, std::move(pendingFirstRead)));
}

BidirectionalPump::BidirectionalPump(std::shared_ptr<platform::provider::AppProxyTCPFlow> flow,
                                     std::shared_ptr<platform::net::Connection> upstream, std::string bundleID,
                                     Bytes prefix, platform::runtime::Seconds halfClosedQuiet,
                                     platform::runtime::Clock& clock, std::shared_ptr<PendingFlowRead> pendingFirstRead)
    : flow_(std::move(flow)), upstream_(std::move(upstream)), bundleID_(std::move(bundleID)),
      prefix_(std::move(prefix)), halfClosedQuiet_(halfClosedQuiet), clock_(clock),
      firstRead_(pendingFirstRead ? std::make_unique<FirstRead>(FirstRead{std::move(pendingFirstRead), std::nullopt})
                                  : nullptr),
      queue_(upstream_->makeSameThreadQueue("com.ravik.Muvelo.pump")) {
    ResourceCensus::shared().increment(ResourceCensus::Gauge::tcpPumps);
}

BidirectionalPump::~BidirectionalPump() {
    ResourceCensus::shared().decrement(ResourceCensus::Gauge::tcpPumps);
}

void BidirectionalPump::setTransferMeter(std::shared_ptr<UpstreamTransferMeter> meter) {
    transferMeter_ = std::move(meter);
}

namespace {

platform::runtime::Guarded<BidirectionalPump::DepartureWatchStart>& installedDeparture() {
    static platform::runtime::Guarded<BidirectionalPump::DepartureWatchStart> start;
    return start;
}

} // namespace

void BidirectionalPump::installDepartureWatch(DepartureWatchStart start) {
    installedDeparture().with([&start](DepartureWatchStart& installed) { installed = std::move(start); });
}

void BidirectionalPump::setDepartureWatch(DepartureWatchStart start) {
    departure_ = std::make_unique<const DepartureWatchStart>(std::move(start));
}

std::optional<std::int32_t> BidirectionalPump::upstreamServerAlert() const {
    const std::int32_t status = serverAlert_.load();
    return status != 0 ? std::optional<std::int32_t>(status) : std::nullopt;
}

// The settings come before run(), whose hop onto the queue hands them over to it.
void BidirectionalPump::setHooks(Hooks hooks) {
    hooks_ = std::move(hooks);
}

void BidirectionalPump::countPrefixSent(std::uint64_t count) {
    ending_.bytesSentUpstream += count;
    prefixCounted_ += count;
}

void BidirectionalPump::setTrafficMeter(std::shared_ptr<FlowTrafficMeter> meter) {
    meter_ = std::move(meter);
}

namespace {

std::int64_t pumpMeterCount(std::uint64_t count) {
    constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(count < most ? count : most);
}

} // namespace

// The meter is set before run() and never changes after it.
void BidirectionalPump::meterUpstream(std::uint64_t count) {
    if (!meter_ || count == 0) {
        return;
    }
    meteredUpstream_.fetch_add(count, std::memory_order_relaxed);
    meter_->addUp(pumpMeterCount(count));
}

void BidirectionalPump::meterToApp(std::uint64_t count) {
    if (!meter_ || count == 0) {
        return;
    }
    meteredToApp_.fetch_add(count, std::memory_order_relaxed);
    meter_->addDown(pumpMeterCount(count));
}

void BidirectionalPump::splicedToApp(std::uint64_t moved, bool waitsForApp) {
    meterToApp(moved);
    const bool arm = appStall_->with([moved, waitsForApp](SplicedAppStall& stall) {
        stall.moved += moved;
        stall.waiting = waitsForApp;
        if (!waitsForApp || stall.armed) {
            return false;
        }
        stall.armed = true;
        stall.movedWhenArmed = stall.moved;
        return true;
    });
    if (arm) {
        keepAppStallWake(armAppWriteStall(true));
    }
}

void BidirectionalPump::keepAppStallWake(std::shared_ptr<platform::runtime::ScheduledWake> wake) {
    appStall_->with([&wake](SplicedAppStall& stall) { stall.wake = std::move(wake); });
}

// One wake per stall limit however fast the splice pauses: a wait in which bytes still went to the
// app is looked at again one limit later.
void BidirectionalPump::appStallCheck() {
    enum class Next { nothing, giveUp, lookAgain };
    const Next next = appStall_->with([](SplicedAppStall& stall) {
        if (!stall.waiting) {
            stall.armed = false;
            return Next::nothing;
        }
        if (stall.moved == stall.movedWhenArmed) {
            stall.armed = false;
            return Next::giveUp;
        }
        stall.movedWhenArmed = stall.moved;
        return Next::lookAgain;
    });
    if (next == Next::giveUp) {
        cutShort("the app stopped reading");
    } else if (next == Next::lookAgain) {
        keepAppStallWake(armAppWriteStall(true));
    }
}

void BidirectionalPump::setAppWriteStallLimit(platform::runtime::Seconds limit) {
    appWriteStall_ = limit;
}

// From the queue, or for a spliced relay from the splice's own thread; the wake comes on the queue.
std::shared_ptr<platform::runtime::ScheduledWake> BidirectionalPump::armAppWriteStall(bool spliced) {
    std::weak_ptr<BidirectionalPump> weak = weak_from_this();
    return clock_.schedule(platform::runtime::ClockKind::uptime,
                           clock_.deadlineAfter(platform::runtime::ClockKind::uptime, appWriteStall_),
                           queue_.executor(), [weak, spliced] {
                               if (auto pump = weak.lock()) {
                                   if (spliced) pump->appStallCheck();
                                   else pump->cutShort("the app stopped reading");
                               }
                           });
}

void BidirectionalPump::noteEnd(Side side) {
    if (!ending_.failedSide && !ending_.abortCause && !ending_.firstToEnd) {
        ending_.firstToEnd = side;
        ending_.firstCause = endCause(side);
    }
}

std::exception_ptr BidirectionalPump::upstreamLayerFailure() {
    return hooks_.upstreamLayerFailure ? hooks_.upstreamLayerFailure() : nullptr;
}

void BidirectionalPump::recordEnd(Side side) {
    if (ending_.failedSide || ending_.abortCause) {
        return;
    }
    (side == Side::app ? ending_.appEnded : ending_.upstreamEnded) = true;
    if (!ending_.firstToEnd) {
        ending_.firstToEnd = side;
        ending_.firstCause = endCause(side);
    }
    if (!(ending_.appEnded && ending_.upstreamEnded)) {
        armQuietTimer();
    }
}

void BidirectionalPump::fail(Side side, std::string cause) {
    if (ending_.failedSide || ending_.abortCause || (ending_.appEnded && ending_.upstreamEnded)) {
        return;
    }
    ending_.failedSide = side;
    if (!ending_.firstToEnd) {
        ending_.firstToEnd = side;
        ending_.firstCause = cause;
    }
    ending_.abortCause = std::move(cause);
    stopLegs();
    stopConnections();
}

// From any thread: the give-up itself is the queue's.
void BidirectionalPump::giveUp(std::string reason) {
    onQueue([weak = weak_from_this(), reason = std::move(reason)]() mutable {
        if (auto pump = weak.lock()) pump->cutShort(std::move(reason));
    });
}

bool BidirectionalPump::cutShort(std::optional<std::string> reason) {
    if (phase_.load(std::memory_order_relaxed) != Phase::running || ending_.abortCause ||
        (ending_.appEnded && ending_.upstreamEnded)) {
        return false;
    }
    ending_.abortCause = "given up: " + reason.value_or("half-closed relay quiet");
    ending_.givenUp = true;
    ending_.givenUpBecause = std::move(reason);
    stopLegs();
    stopConnections();
    return true;
}

std::string BidirectionalPump::Ending::description() const {
    const std::string first = firstCause ? ", first " + *firstCause : std::string();
    if (givenUpBecause && !failedSide) {
        return "given up: " + *givenUpBecause + first;
    }
    if (failedSide) {
        return std::string("torn down, the ") + (*failedSide == Side::app ? "app" : "upstream") + " failed" + first;
    }
    // An end is passed on as a half-close, so either side's stream may end first.
    if (appEnded && upstreamEnded) {
        return (firstToEnd == Side::upstream ? "the app's stream ended after the upstream's"
                                             : "the upstream's stream ended after the app's") +
               first;
    }
    if (givenUp) {
        const char* after = upstreamEnded ? " after the upstream's stream ended"
                            : appEnded    ? " after the app's stream ended"
                                          : "";
        return "given up" + std::string(after) + first;
    }
    return "unknown";
}

void BidirectionalPump::setRoute(RelayRoute route, RouteRecheck recheck, RoutedConnections& registry) {
    routing_ = std::make_unique<const Routing>(Routing{std::move(route), std::move(recheck), &registry});
}

// From any thread; the re-check runs there too, only its interruption goes to the queue.
void BidirectionalPump::recheckRoute() {
    if (!routing_ || !routing_->recheck || phase_.load(std::memory_order_acquire) != Phase::running) {
        return;
    }
    std::weak_ptr<BidirectionalPump> weak = weak_from_this();
    routing_->recheck(routing_->route, [weak](std::string change) {
        if (auto pump = weak.lock()) {
            PubLog::flow().infoDeferred([&pump, &change] {
                return "[" + pump->bundleID_ + "] The configuration changed and " + change + " — connection interrupted";
            });
            pump->giveUp(std::move(change));
        }
    });
}

// The member each group on the route handed the flow to: the next group, and from the last one
// the route's own proxy, direct entry, direct or block.
std::optional<OutboundReference> BidirectionalPump::memberThrough(const UUID& groupID) const {
    // A relay that is over passes no group any more.
    if (!routing_ || phase_.load(std::memory_order_acquire) == Phase::over) {
        return std::nullopt;
    }
    const auto& groups = routing_->route.decision.groups;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        if (groups[i].id != groupID) {
            continue;
        }
        if (i + 1 < groups.size()) {
            return OutboundReference::entry(groups[i + 1].id);
        }
        const FlowRoute& taken = routing_->route.decision.route;
        if (const auto* proxy = taken.proxyProfile()) return OutboundReference::entry(proxy->id);
        if (const auto* entry = taken.directEntryRecord()) return OutboundReference::entry(entry->id);
        if (taken.isBlock()) return OutboundReference::block();
        return OutboundReference::direct();
    }
    return std::nullopt;
}

void BidirectionalPump::interrupt(const std::string& reason) {
    giveUp("policy group \"" + reason + "\" switched to another member");
}

void BidirectionalPump::stopConnections() {
    if (app_) {
        // The relay was cut short: the app's connection is reset, as a flow closed with an error is.
        app_->forceCancel();
        upstream_->cancel();
    }
}

// A half-closed relay ends when the open direction stays quiet this long, so that a peer that
// never ends its stream cannot hold the relay for ever.
void BidirectionalPump::armQuietTimer() {
    if (phase_.load(std::memory_order_relaxed) == Phase::over) {
        return;
    }
    if (quietWake_) {
        quietWake_->cancel();
    }
    std::weak_ptr<BidirectionalPump> weak = weak_from_this();
    const std::uint64_t seen = activity_;
    // Bytes the kernel moves pass no loop of ours: the upstream's own counters tell of them.
    auto moved = app_ ? upstream_->startDataTransferReport() : nullptr;
    quietWake_ = clock_.schedule(platform::runtime::ClockKind::uptime,
                                 clock_.deadlineAfter(platform::runtime::ClockKind::uptime, halfClosedQuiet_),
                                 queue_.executor(), [weak, seen, moved] {
                                     auto pump = weak.lock();
                                     if (!pump) {
                                         return;
                                     }
                                     if (!moved) {
                                         pump->quietCheck(seen, false);
                                         return;
                                     }
                                     moved->collect(pump->queue_, [weak, seen](platform::net::DataTransferReport report) {
                                         if (auto pump = weak.lock()) {
                                             pump->quietCheck(seen, report.applicationBytesSent > 0 ||
                                                                        report.applicationBytesReceived > 0);
                                         }
                                     });
                                 });
}

void BidirectionalPump::quietCheck(std::uint64_t seen, bool movedMeanwhile) {
    if (activity_ == seen && !movedMeanwhile) {
        if (cutShort(std::nullopt)) {
            PubLog::flow().infoHalfClosedRelayQuiet(bundleID_, static_cast<std::int64_t>(halfClosedQuiet_.count()));
        }
    } else {
        armQuietTimer();
    }
}

// The legs' bookkeeping. A stop ends a leg waiting on an operation at once (its completion is
// dropped when it comes); a leg running a completion ends as it asks to wait again.
bool BidirectionalPump::legWaits(Side from) {
    if (!legsStopped_) {
        (from == Side::app ? upLeg_ : downLeg_).waiting = true;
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
    leg.waiting = false;
    return true;
}

void BidirectionalPump::legOver(Side from) {
    Leg& leg = from == Side::app ? upLeg_ : downLeg_;
    if (leg.over) {
        return;
    }
    leg.over = true;
    leg.waiting = false;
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

// From the upstream's queue, after the completion that ended the last leg has let go of the pump:
// once run() has returned, nothing of the legs keeps the relay.
void BidirectionalPump::resumeRunOnceLegsOver() {
    if (!upLeg_.over || !downLeg_.over || !legsDone_) {
        return;
    }
    queue_.async([done = std::move(*legsDone_)] { done.resume(); });
    legsDone_.reset();
}

void BidirectionalPump::stopLegs() {
    legsStopped_ = true;
    for (Leg* leg : {&upLeg_, &downLeg_}) {
        if (leg->waiting) {
            leg->waiting = false;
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

// App to upstream: the prefix, then read, send, read... until the app's end of stream has gone
// upstream as a half-close; the other direction goes on.
void BidirectionalPump::startAppToUpstream() {
    if (prefix_.empty()) {
        readApp();
        return;
    }
    const auto count = prefix_.size();
    sendUpstream(std::exchange(prefix_, Bytes()), count);
}

// The app leg's send, then its next read; no content: the app's end of stream, passed on as a
// half-close, after which the other direction goes on alone. A prefix counts once it was sent (the
// app's own chunks count as they are handed over).
void BidirectionalPump::sendUpstream(std::optional<Bytes> content, std::uint64_t prefix) {
    if (!legWaits(Side::app)) {
        return;
    }
    const bool end = !content;
    std::weak_ptr<BidirectionalPump> weak = weak_from_this();
    upstream_->send(std::move(content),
                    end ? platform::net::ContentContext::finalMessage : platform::net::ContentContext::defaultMessage,
                    true, [weak, end, prefix](std::optional<platform::net::NWError> error) {
                        if (auto pump = weak.lock()) {
                            pump->onQueue([pump, end, prefix, error] { pump->upstreamSent(end, prefix, error); });
                        }
                    });
}

void BidirectionalPump::upstreamSent(bool end, std::uint64_t prefix, const std::optional<platform::net::NWError>& error) {
    if (!legResumes(Side::app)) {
        return;
    }
    if (error) {
        failLeg(Side::app, Side::upstream,
                failureCause(Side::upstream, true, platform::net::NWErrorException(*error).what()));
        return;
    }
    if (prefix > 0) {
        meterUpstream(prefix);
        ending_.bytesSentUpstream += prefix;
    }
    if (end) {
        recordEnd(Side::app);
        legOver(Side::app);
    } else {
        readApp();
    }
}

void BidirectionalPump::readApp() {
    if (!legWaits(Side::app)) {
        return;
    }
    std::weak_ptr<BidirectionalPump> weak = weak_from_this();
    auto firstRead = std::move(firstRead_);
    if (firstRead && firstRead->result) {
        appRead(std::move(*firstRead->result));
        return;
    }
    if (auto pending = firstRead ? std::move(firstRead->pending) : nullptr) {
        // The probe's read completes on the flow's own queue: its result goes on from the relay's.
        auto hand = [weak, queue = queue_](PendingFlowRead::Result result) {
            queue.async([weak, result = std::move(result)]() mutable {
                if (auto pump = weak.lock()) pump->appRead(std::move(result));
            });
        };
        if (auto ready = pending->take(hand)) {
            appRead(std::move(*ready));
        }
        return;
    }
    // The flow completes on the queue (bound before the legs started).
    flow_->readData([weak](std::optional<Bytes> data, std::optional<platform::provider::ProviderError> error) {
        auto pump = weak.lock();
        if (!pump) {
            return;
        }
        if (error) pump->appRead(std::move(*error));
        else pump->appRead(data ? std::move(*data) : Bytes{});
    });
}

void BidirectionalPump::appRead(PendingFlowRead::Result result) {
    if (!legResumes(Side::app)) {
        return;
    }
    if (auto* error = std::get_if<platform::provider::ProviderError>(&result)) {
        failLeg(Side::app, Side::app, failureCause(Side::app, false, error->what()));
        return;
    }
    Bytes data = std::get<Bytes>(std::move(result));
    const bool end = data.empty();
    const auto count = data.size();
    if (end) {
        noteEnd(Side::app);
    } else {
        if (auto first = std::exchange(hooks_.onFirstData, nullptr)) {
            try {
                first(data);
            } catch (const std::exception& error) {
                failLeg(Side::app, Side::upstream, failureCause(Side::upstream, true, error.what()));
                return;
            }
        }
        // Counted once handed to the upstream: a give-up may cut the wait for the send's completion
        // short after the bytes have already gone.
        ending_.bytesSentUpstream += count;
        ++activity_;
        meterUpstream(count);
    }
    sendUpstream(end ? std::nullopt : std::optional<Bytes>(std::move(data)));
}

// Upstream to app: receive, write, receive... until the upstream's end of stream has reached the
// app; what the app still sends goes out meanwhile.
void BidirectionalPump::receiveUpstream() {
    if (!legWaits(Side::upstream)) {
        return;
    }
    std::weak_ptr<BidirectionalPump> weak = weak_from_this();
    upstream_->receive(1, pumpUpstreamReceiveMaximum,
                       [weak](std::optional<Bytes> data, std::optional<platform::net::ContentContext>, bool isComplete,
                              std::optional<platform::net::NWError> error) {
                           if (auto pump = weak.lock()) {
                               pump->onQueue([pump, data = std::move(data), isComplete, error]() mutable {
                                   if (pump->legResumes(Side::upstream)) {
                                       pump->upstreamReceived(std::move(data), isComplete, error);
                                   }
                               });
                           }
                       });
}

void BidirectionalPump::upstreamReceived(std::optional<Bytes> data, bool isComplete,
                                         std::optional<platform::net::NWError> error) {
    if (error) {
        const platform::net::NWErrorException failure(*error);
        if (auto status = ServerTLSAlert::code(std::make_exception_ptr(failure))) {
            std::int32_t none = 0;
            serverAlert_.compare_exchange_strong(none, *status);
        }
        failLeg(Side::upstream, Side::upstream, failureCause(Side::upstream, false, failure.what()));
        return;
    }
    const bool hasData = data && !data->empty();
    if (!hasData && !isComplete) {
        failLeg(Side::upstream, Side::upstream,
                failureCause(Side::upstream, false, "Unexpected empty read from upstream (no data, not complete, no error)"));
        return;
    }
    if (isComplete) {
        noteEnd(Side::upstream);
    }
    if (!hasData) {
        upstreamEnded();
        return;
    }
    const auto count = data->size();
    if (auto first = std::exchange(hooks_.onUpstreamFirstData, nullptr)) {
        try {
            first(*data);
        } catch (const std::exception& error) {
            failLeg(Side::upstream, Side::upstream, failureCause(Side::upstream, false, error.what()));
            return;
        }
    }
    if (!legWaits(Side::upstream)) {
        return;
    }
    writeStall_ = armAppWriteStall(false);
    std::weak_ptr<BidirectionalPump> weak = weak_from_this();
    flow_->write(std::move(*data), [weak, count, isComplete](std::optional<platform::provider::ProviderError> error) {
        if (auto pump = weak.lock()) {
            pump->appWritten(count, isComplete, error);
        }
    });
}

void BidirectionalPump::appWritten(std::uint64_t count, bool endFollows,
                                   const std::optional<platform::provider::ProviderError>& error) {
    if (auto stall = std::exchange(writeStall_, nullptr)) {
        stall->cancel();
    }
    if (!legResumes(Side::upstream)) {
        return;
    }
    if (error) {
        failLeg(Side::upstream, Side::app, failureCause(Side::app, true, error->what()));
        return;
    }
    meterToApp(count);
    ending_.bytesSentToApp += count;
    ++activity_;
    if (endFollows) upstreamEnded();
    else receiveUpstream();
}

void BidirectionalPump::upstreamEnded() {
    // An end that a failed layer caused is no clean end of the destination's stream.
    if (upstreamLayerFailure()) {
        PubLog::flow().debugDeferred([this] { return "[" + bundleID_ + "] Upstream EOF after a layer failed"; });
        failLeg(Side::upstream, Side::upstream, "upstream-layer-failed");
        return;
    }
    // The app reads the end of the stream; what it still sends goes out.
    flow_->closeWrite(std::nullopt);
    recordEnd(Side::upstream);
    legOver(Side::upstream);
}

asio::awaitable<void> BidirectionalPump::finishPendingRead() {
    auto pending = std::exchange(firstRead_->pending, nullptr);
    auto wait = [&pending](GatedContinuation<PendingFlowRead::Result> c) {
        auto hand = [c](PendingFlowRead::Result result) { c.resume(std::move(result)); };
        if (auto ready = pending->take(hand)) {
            hand(std::move(*ready));
        }
    };
    try {
        auto result = co_await gate().wait<PendingFlowRead::Result>(wait);
        firstRead_->result = std::move(result);
    } catch (const PumpStopped&) {
    }
}

// They come after a probe's read, as they would have on the copy path.
void BidirectionalPump::keepHeldBytes(Bytes held) {
    if (held.empty()) {
        return;
    }
    if (!firstRead_) {
        firstRead_ = std::make_unique<FirstRead>();
    }
    if (!firstRead_->result) {
        firstRead_->result = std::move(held);
        return;
    }
    auto& before = std::get<Bytes>(*firstRead_->result);
    before.insert(before.end(), held.begin(), held.end());
}

asio::awaitable<std::shared_ptr<platform::net::Connection>> BidirectionalPump::takeAppConnection() {
    // An upstream the kernel cannot splice into keeps the flow's own I/O.
    if (!platform::net::isSpliceable(*upstream_) || upstream_->state().kind != platform::net::ConnectionState::Kind::ready) {
        co_return nullptr;
    }
    // A read a probe left outstanding is finished first: its bytes go on before the splice. An end
    // or an error there is the copy path's to handle.
    if (firstRead_ && firstRead_->pending) {
        co_await finishPendingRead();
    }
    if (firstRead_ && firstRead_->result) {
        const auto* bytes = std::get_if<Bytes>(&*firstRead_->result);
        if (!bytes || bytes->empty()) {
            co_return nullptr;
        }
    }
    if (ending_.abortCause) {
        co_return nullptr;
    }
    using Taken = platform::provider::TakenConnection;
    auto take = [this](GatedContinuation<Taken> c) {
        flow_->takeConnection([c](Taken taken) { c.resume(std::move(taken)); });
    };
    Taken taken = co_await withGatedThrowingContinuation<Taken>(take);
    keepHeldBytes(std::move(taken.held));
    auto connection = std::move(taken.connection);
    if (!connection) {
        co_return nullptr;
    }
    auto started = [&connection](GatedContinuation<bool> c) {
        connection->setStateUpdateHandler([c](platform::net::ConnectionState state) {
            using Kind = platform::net::ConnectionState::Kind;
            if (state.kind == Kind::ready) c.resume(true);
            else if (state.kind == Kind::failed || state.kind == Kind::cancelled) c.resume(false);
        });
        connection->start(connection->makeSameThreadQueue("com.ravik.Muvelo.pump-app"));
    };
    // A taken socket that did not come up still is the app's: the relay over it fails and resets it.
    co_await withGatedThrowingContinuation<bool>(started);
    connection->setStateUpdateHandler({});
    co_return connection;
}

// The bytes one direction moved: to the totals, and to the quiet watch when there were any.
void BidirectionalPump::countMoved(Side from, std::uint64_t count) {
    (from == Side::app ? ending_.bytesSentUpstream : ending_.bytesSentToApp) += count;
    if (count > 0) {
        ++activity_;
    }
}

// Everything before the splice of one direction; its frame is gone before the splice's long wait.
asio::awaitable<bool> BidirectionalPump::relayFirstData(Side from) {
    using platform::net::NWError;
    const Side to = from == Side::app ? Side::upstream : Side::app;
    std::shared_ptr<platform::net::Connection> source = from == Side::app ? app_ : upstream_;
    std::shared_ptr<platform::net::Connection> sink = from == Side::app ? upstream_ : app_;
    try {
        if (from == Side::app && !prefix_.empty()) {
            const auto count = prefix_.size();
            co_await sendThroughGate(gate(), *upstream_, std::exchange(prefix_, Bytes()), false, Side::upstream);
            meterUpstream(count);
            ending_.bytesSentUpstream += count;
        }
        if (from == Side::app && firstRead_ && firstRead_->result) {
            Bytes chunk = std::get<Bytes>(std::move(*firstRead_->result));
            firstRead_.reset();
            if (auto hook = std::exchange(hooks_.onFirstData, nullptr)) {
                hook(chunk);
            }
            const auto count = chunk.size();
            co_await sendThroughGate(gate(), *upstream_, std::move(chunk), false, Side::upstream);
            countMoved(from, count);
            meterUpstream(count);
        }
        // A first-data hook sees its chunk here; the kernel moves everything after it.
        if (auto first = std::exchange(from == Side::app ? hooks_.onFirstData : hooks_.onUpstreamFirstData, nullptr)) {
            auto receive = [&source](GatedContinuation<platform::net::ReceivedContent> c) {
                source->receive(1, pumpUpstreamReceiveMaximum,
                                [c](std::optional<Bytes> data, std::optional<platform::net::ContentContext> context,
                                    bool isComplete, std::optional<NWError> error) {
                                    if (error) c.resume(std::make_exception_ptr(PumpSideError(*error)));
                                    else c.resume(platform::net::ReceivedContent{std::move(data), context, isComplete});
                                });
            };
            auto received = co_await gate().wait<platform::net::ReceivedContent>(receive);
            const bool hasData = received.data && !received.data->empty();
            if (!hasData && !received.isComplete) {
                throw std::runtime_error("Unexpected empty read (no data, not complete, no error)");
            }
            if (received.isComplete) {
                noteEnd(from);
            }
            if (hasData) {
                const auto count = received.data->size();
                first(*received.data);
                co_await sendThroughGate(gate(), *sink, std::move(*received.data), false, to);
                countMoved(from, count);
                if (from == Side::app) meterUpstream(count);
                else meterToApp(count);
            }
            if (received.isComplete) {
                recordEnd(from);
                co_await sendThroughGate(gate(), *sink, std::nullopt, true, to);
                co_return false;
            }
        }
    } catch (const PumpStopped&) {
        co_return false;
    } catch (const PumpSideError& error) {
        // A side named by the error is the one a send went to; else the source's receive failed.
        fail(error.side.value_or(from), failureCause(error.side.value_or(from), error.side.has_value(), error.what()));
        co_return false;
    } catch (const std::exception& error) {
        fail(from, failureCause(from, false, error.what()));
        co_return false;
    }
    co_return !ending_.abortCause;
}

// The kernel moves one direction's bytes from here on. Not a stoppable wait: the splice always
// completes, also when the connections are cancelled, and brings the count of what it moved. Its
// completion comes after the half-close went on, while the two directions may run on two loops:
// the other direction's end, an answer to that half-close, can be completed first. The order is
// taken from the source's own end instead, seen on the relay's thread before it is passed on. The
// relay's run keeps the pump until both legs are over.
void BidirectionalPump::spliceLeg(Side from) {
    using platform::net::NWError;
    std::shared_ptr<platform::net::Connection> source = from == Side::app ? app_ : upstream_;
    std::shared_ptr<platform::net::Connection> sink = from == Side::app ? upstream_ : app_;
    platform::net::spliceRelay(
        source, sink, queue_,
        [this, from](std::uint64_t bytes, std::optional<NWError> error) {
            if (!error) {
                countMoved(from, bytes);
                recordEnd(from);
            } else {
                spliceFailed(from, SpliceMoved{bytes, error});
            }
            legOver(from);
        },
        // Queued ahead of the half-close it comes before, and so ahead of any answer to it.
        [self = shared_from_this(), from] { self->onQueue([self, from] { self->noteEnd(from); }); },
        // The meter takes spliced bytes as the kernel moves them, not all at the end.
        [this, from](std::uint64_t movedNow, bool waitsForSink) {
            if (from == Side::app) meterUpstream(movedNow);
            else splicedToApp(movedNow, waitsForSink);
        });
}

void BidirectionalPump::spliceFailed(Side from, const SpliceMoved& moved) {
    using Kind = platform::net::ConnectionState::Kind;
    const Side to = from == Side::app ? Side::upstream : Side::app;
    countMoved(from, moved.bytes);
    std::shared_ptr<platform::net::Connection> source = from == Side::app ? app_ : upstream_;
    std::shared_ptr<platform::net::Connection> sink = from == Side::app ? upstream_ : app_;
    const auto sourceState = source->state().kind;
    const auto sinkState = sink->state().kind;
    Side failed = to;
    if (sourceState == Kind::failed || (sourceState == Kind::cancelled && sinkState != Kind::failed)) {
        failed = from;
    }
    fail(failed, failureCause(failed, failed == to, platform::net::NWErrorException(*moved.error).what()));
}

// Kept out of run(), as startDirections() and finish() are: a coroutine keeps every local in its
// frame, and run()'s frame stays for as long as the relay does.
bool BidirectionalPump::begin() {
    if (phase_.load(std::memory_order_relaxed) != Phase::idle) {
        return false;
    }
    phase_.store(Phase::running, std::memory_order_release);
    // A relay runs only over an upstream that is ready: a source holding its app's answer back (the
    // local proxy's reply) gives it now, before the app's first bytes are awaited.
    flow_->upstreamReady();
    startedAt_ = std::chrono::steady_clock::now();
    meterUpstream(prefixCounted_);
    if (routing_ && routing_->registry) {
        const auto answer =
            routing_->registry->join(shared_from_this(), static_cast<std::int64_t>(routing_->route.decidedAt));
        if (answer.switchedGroup) {
            const std::string& name = answer.switchedGroup->second;
            PubLog::flow().infoDeferred([this, &name] {
                return "[" + bundleID_ + "] A connection whose route was decided before policy group \"" + name +
                       "\" was switched joined after it — interrupted";
            });
            interrupt(name);
        } else if (answer.decidedBeforeReplacement) {
            recheckRoute();
        }
    }
    ResourceCensus::shared().increment(ResourceCensus::Gauge::tcpPumpsRunning);
    PubLog::flow().infoStartingBidirectionalPump(bundleID_);
    return true;
}

asio::awaitable<void> BidirectionalPump::startDirections(std::shared_ptr<platform::net::Connection> taken) {
    app_ = std::move(taken);
    const bool spliced = app_ != nullptr;
    if (spliced) {
        appStall_ = std::make_unique<platform::runtime::Guarded<SplicedAppStall>>();
    } else {
        // A copied flow completes on the queue too, so a chunk crosses no thread between the two sides.
        flow_->bindCompletionQueue(queue_);
    }
    auto start = [this, spliced](platform::runtime::Continuation<void> both) {
        legsDone_ = std::move(both);
        if (!spliced) {
            receiveUpstream();
            startAppToUpstream();
            return;
        }
        // A spliced direction's first data goes through a coroutine that ends before the splice's
        // long wait: an idle spliced relay keeps no frame.
        for (const Side from : {Side::upstream, Side::app}) {
            asio::co_spawn(queue_.executor(), relayFirstData(from),
                           [self = shared_from_this(), from](std::exception_ptr error, bool goOn) {
                               if (error) {
                                   try {
                                       std::rethrow_exception(error);
                                   } catch (const std::exception& failure) {
                                       self->fail(from, failureCause(from, false, failure.what()));
                                   } catch (...) {
                                       self->fail(from, failureCause(from, false, "relay failed"));
                                   }
                               }
                               if (goOn && !error) self->spliceLeg(from);
                               else self->legOver(from);
                           });
        }
    };
    return platform::runtime::withCheckedContinuation<void>(std::move(start), "BidirectionalPump.directions");
}

// The relay's only home is the upstream's queue: everything it keeps is touched there alone. The
// caller goes on on its own executor once the relay is over.
asio::awaitable<BidirectionalPump::Ending> BidirectionalPump::run() {
    return asio::co_spawn(queue_.executor(), relay(), asio::use_awaitable);
}

asio::awaitable<BidirectionalPump::Ending> BidirectionalPump::relay() {
    if (!begin()) {
        co_return ending_;
    }
    auto self = shared_from_this();
    auto taken = co_await takeAppConnection();
    asio::awaitable<void> directions = startDirections(std::move(taken));
    co_await std::move(directions);
    co_return finish();
}

// Kept out of run(): its locals would otherwise sit in the frame of every relayed flow while it waits.
BidirectionalPump::Ending BidirectionalPump::finish() {
    Ending ending = ending_;
    phase_.store(Phase::over, std::memory_order_release);
    for (auto* pending : {&quietWake_, &writeStall_}) {
        if (auto wake = std::exchange(*pending, nullptr)) wake->cancel();
    }
    ending.spliced = app_ != nullptr;
    ending.meteredUpstream = meteredUpstream_.load(std::memory_order_relaxed);
    ending.meteredToApp = meteredToApp_.load(std::memory_order_relaxed);
    if (appStall_) {
        auto stallWake = appStall_->with([](SplicedAppStall& stall) {
            stall.waiting = false;
            return std::exchange(stall.wake, nullptr);
        });
        if (stallWake) stallWake->cancel();
    }
    std::function<bool()> layersHoldOutput = std::move(hooks_.upstreamLayersHoldOutput);
    // The app's last bytes may still be held by a layer, queued, or unacknowledged: cancelling now
    // would throw them away, so the upstream departs by itself under a watch.
    DepartureWatchStart departure;
    if (departure_) {
        departure = *departure_;
    } else {
        departure = installedDeparture().with([](const DepartureWatchStart& installed) { return installed; });
    }
    if (departure && ending.appEnded && !ending.failedSide && !TCPConnectionRegistry::shared().isTearingDown()) {
        if (!layersHoldOutput) {
            layersHoldOutput = [] { return false; };
        }
        departure(upstream_, std::move(layersHoldOutput), transferMeter_, bundleID_);
    } else {
        upstream_->cancel();
    }
    if (app_) {
        // Both streams have ended on it already, or it is reset; the flow's closes are only recorded.
        if (ending.cleanEnd()) app_->cancel();
        else app_->forceCancel();
    }
    if (ending.cleanEnd()) {
        flow_->closeRead(std::nullopt);
        flow_->closeWrite(std::nullopt);
    } else {
        // An aborted relay must not look like a clean end to the app: its connection is reset.
        const auto error = platform::provider::ProviderError::posix(ECONNABORTED);
        flow_->closeRead(error);
        flow_->closeWrite(error);
    }
    PubLog::flow().infoPumpStopped(bundleID_, [&ending] { return ending.description(); }, ending.bytesSentUpstream);

    Hooks hooks = std::exchange(hooks_, Hooks{});
    const bool upstreamFirst = ending.firstToEnd == Side::upstream;
    std::exception_ptr refusal = ending.bytesSentToApp == 0 && hooks.upstreamLayerFailure ? hooks.upstreamLayerFailure() : nullptr;
    if (refusal) {
        if (hooks.onUpstreamRefusedByLayer) {
            hooks.onUpstreamRefusedByLayer(refusal);
        }
    } else if (upstreamFirst && ending.bytesSentUpstream > 0 && ending.bytesSentToApp == 0 &&
               TCPConnectionRegistry::shared().isTearingDown()) {
        PubLog::flow().infoUpstreamClosedDuringTeardown(bundleID_, ending.firstCause.value_or("unknown"));
    } else if (hooks.onUpstreamClosedWithoutData && upstreamFirst && ending.bytesSentUpstream > 0 &&
               ending.bytesSentToApp == 0) {
        ZeroDataClose report;
        report.elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt_).count();
        report.cause = ending.firstCause.value_or("unknown");
        report.bytesSent = ending.bytesSentUpstream;
        report.livePumps = static_cast<long>(ResourceCensus::shared().value(ResourceCensus::Gauge::tcpPumpsRunning));
        hooks.onUpstreamClosedWithoutData(report);
    }
    ResourceCensus::shared().decrement(ResourceCensus::Gauge::tcpPumpsRunning);
    if (hooks.onFinished) {
        hooks.onFinished(ending);
    }
    return ending;
}

} // namespace muvelo
