#include "extension/tcp/BidirectionalPump.h"

#include "extension/tcp/TCPConnectionRegistry.h"
#include "platform/runtime/Guarded.h"
#include "shared/logging/PubLog.h"
#include "shared/runtime/ResourceCensus.h"
#include "shared/traffic/FlowTrafficMeter.h"
#include "shared/traffic/UpstreamDeparture.h"

#include <cerrno>
#include <limits>
#include <utility>

// How the relay ends: the order of the two ends, failures and give-ups, the byte counts and the
// meter, and the closes, the upstream's departure and the last hooks.

namespace muvelo {

namespace {

std::string endCause(BidirectionalPump::Side side) {
    return side == BidirectionalPump::Side::app ? "flow-eof" : "upstream-eof";
}

std::int64_t pumpMeterCount(std::uint64_t count) {
    constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(count < most ? count : most);
}

} // namespace

void BidirectionalPump::setDepartureWatch(DepartureWatchStart start) {
    departure_ = std::move(start);
}

void BidirectionalPump::setTransferMeter(std::shared_ptr<UpstreamTransferMeter> meter) {
    transferMeter_ = std::move(meter);
}

// The meter is set before run() and never changes after it.
void BidirectionalPump::meterUpstream(std::uint64_t count) {
    if (!meter_ || count == 0) {
        return;
    }
    meteredUpstream_ += count;
    meter_->addUp(pumpMeterCount(count));
}

void BidirectionalPump::meterToApp(std::uint64_t count) {
    if (!meter_ || count == 0) {
        return;
    }
    meteredToApp_ += count;
    meter_->addDown(pumpMeterCount(count));
}

// The bytes one direction moved: to the totals, and to the quiet watch when there were any.
void BidirectionalPump::countMoved(Side from, std::uint64_t count) {
    (from == Side::app ? sentUpstream_ : sentToApp_) += count;
    if (count > 0) {
        ++activity_;
        if (from == Side::upstream) noteAnswered();
    }
}

// The hooks of a relay the upstream never answered are asked only without a byte to the app: once
// one went, what they hold goes too, and the relay keeps less while it is idle.
BidirectionalPump::Ending& BidirectionalPump::ending() {
    if (!ended_) ended_ = std::make_unique<Ending>();
    return *ended_;
}

bool BidirectionalPump::tunnelStopping() const { return connections_ && connections_->isTearingDown(); }

BidirectionalPump::Ending BidirectionalPump::endingNow() const {
    Ending now = ended_ ? *ended_ : Ending{};
    now.bytesSentUpstream = sentUpstream_;
    now.bytesSentToApp = sentToApp_;
    return now;
}

void BidirectionalPump::noteAnswered() {
    if (!startHooks_) return;
    startHooks_->onUpstreamClosedWithoutData = nullptr;
    startHooks_->onUpstreamRefusedByLayer = nullptr;
    dropSpentStartHooks();
}

void BidirectionalPump::Ending::noteFirst(Side side, std::string cause) {
    if (!firstToEnd) {
        firstToEnd = side;
        firstCause = std::move(cause);
    }
}

bool BidirectionalPump::Ending::takeEnd(Side side) {
    if (failedSide || abortCause) {
        return false;
    }
    (side == Side::app ? appEnded : upstreamEnded) = true;
    noteFirst(side, endCause(side));
    return true;
}

bool BidirectionalPump::Ending::takeFailure(Side side, std::string cause) {
    if (failedSide || abortCause || (appEnded && upstreamEnded)) {
        return false;
    }
    failedSide = side;
    noteFirst(side, cause);
    abortCause = std::move(cause);
    return true;
}

bool BidirectionalPump::Ending::takeGiveUp(std::optional<std::string> reason) {
    if (abortCause || (appEnded && upstreamEnded)) {
        return false;
    }
    abortCause = "given up: " + reason.value_or("half-closed relay quiet");
    givenUp = true;
    givenUpBecause = std::move(reason);
    return true;
}

void BidirectionalPump::noteEnd(Side side) {
    if (!ending().failedSide && !ending().abortCause) {
        ending().noteFirst(side, endCause(side));
    }
}

std::exception_ptr BidirectionalPump::upstreamLayerFailure() {
    return upstreamLayerFailure_ ? upstreamLayerFailure_() : nullptr;
}

void BidirectionalPump::recordEnd(Side side) {
    if (ending().takeEnd(side) && !(ending().appEnded && ending().upstreamEnded)) {
        armQuietTimer();
    }
}

void BidirectionalPump::fail(Side side, std::string cause) {
    if (!ending().takeFailure(side, std::move(cause))) {
        return;
    }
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
    if (phase_.load(std::memory_order_relaxed) != Phase::running || !ending().takeGiveUp(std::move(reason))) {
        return false;
    }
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

void BidirectionalPump::stopConnections() {
    if (spliced_) {
        // The relay was cut short: the app's connection is reset, as a flow closed with an error is.
        app_->forceCancel();
        upstream_->cancel();
    }
}

// Kept out of run(): its locals would otherwise sit in the frame of every relayed flow while it waits.
BidirectionalPump::Ending BidirectionalPump::finish() {
    Ending ending = endingNow();
    phase_.store(Phase::over, std::memory_order_release);
    for (auto* pending : {&quietWake_, &writeStall_}) {
        if (auto wake = std::exchange(*pending, nullptr)) wake->cancel();
    }
    ending.spliced = spliced_;
    ending.meteredUpstream = meteredUpstream_;
    ending.meteredToApp = meteredToApp_;
    if (appStall_) {
        appStall_->waiting = false;
        if (auto stallWake = std::exchange(appStall_->wake, nullptr)) stallWake->cancel();
    }
    std::function<bool()> layersHoldOutput = std::move(upstreamLayersHoldOutput_);
    // The app's last bytes may still be held by a layer, queued, or unacknowledged: cancelling now
    // would throw them away, so the upstream departs by itself under a watch. Not a spliced upstream
    // whose own stream ended too: a plain socket with no layer and nothing left to read, whose close
    // the kernel turns into the rest of its bytes and the FIN, never a reset.
    const DepartureWatchStart departure = departure_;
    const bool leftToKernel = spliced_ && ending.upstreamEnded;
    if (departure && ending.appEnded && !ending.failedSide && !tunnelStopping() && !leftToKernel) {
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

    Hooks hooks;
    if (auto start = std::move(startHooks_)) {
        hooks.onUpstreamClosedWithoutData = std::move(start->onUpstreamClosedWithoutData);
        hooks.onUpstreamRefusedByLayer = std::move(start->onUpstreamRefusedByLayer);
    }
    hooks.onFinished = std::exchange(onFinished_, nullptr);
    hooks.upstreamLayerFailure = std::exchange(upstreamLayerFailure_, nullptr);
    const bool upstreamFirst = ending.firstToEnd == Side::upstream;
    std::exception_ptr refusal = ending.bytesSentToApp == 0 && hooks.upstreamLayerFailure ? hooks.upstreamLayerFailure() : nullptr;
    if (refusal) {
        if (hooks.onUpstreamRefusedByLayer) {
            hooks.onUpstreamRefusedByLayer(refusal);
        }
    } else if (upstreamFirst && ending.bytesSentUpstream > 0 && ending.bytesSentToApp == 0 &&
               tunnelStopping()) {
        PubLog::flow().infoUpstreamClosedDuringTeardown(bundleID_, ending.firstCause.value_or("unknown"));
    } else if (hooks.onUpstreamClosedWithoutData && upstreamFirst && ending.bytesSentUpstream > 0 &&
               ending.bytesSentToApp == 0) {
        ZeroDataClose report;
        report.elapsed = std::chrono::duration<double>(clock_.uptimeNow() - startedAt_).count();
        report.cause = ending.firstCause.value_or("unknown");
        report.bytesSent = ending.bytesSentUpstream;
        report.livePumps = census_ ? static_cast<long>(census_->value(ResourceCensus::Gauge::tcpPumpsRunning)) : 0;
        hooks.onUpstreamClosedWithoutData(report);
    }
    if (census_) census_->decrement(ResourceCensus::Gauge::tcpPumpsRunning);
    if (routing_ && routing_->registry) {
        routing_->registry->forget(this);
    }
    if (hooks.onFinished) {
        hooks.onFinished(ending);
    }
    return ending;
}

} // namespace muvelo
