/*
 * Runs the end of a TCP connection's life as a chain of steps on one serial queue, so its state
 * needs no lock. begin hands the connection to a new watch, and start sets the state handler, the
 * reading loop and the timer. Each tick may first ask the meter for totals, then look takes a
 * reading and lets departure_ judge it. Each way out goes through finish, which cancels the
 * connection, logs and lets the watch go. The callbacks hold weak references, so self_ alone keeps
 * the watch alive between steps.
 */
#include "extension/udp/UpstreamDepartureWatch.h"

#include "extension/tcp/TCPConnectionRegistry.h"
#include "shared/logging/PubLog.h"

#include <chrono>
#include <algorithm>
#include <utility>

namespace muvelo {

namespace {

// Each part starts with ", " so the result can follow a phrase directly, and is empty without a
// reading. A held layer, 1200 unacknowledged and 0 unsent bytes give ", a layer still holding
// bytes, 1200 bytes unacknowledged": an unacknowledged count is told even when 0, an unsent one is
// not.
std::string departureDetailOf(const std::optional<UpstreamDeparture::Reading>& reading, bool withHold) {
    std::string text;
    if (!reading) return text;
    if (withHold && reading->layersHoldOutput) text += ", a layer still holding bytes";
    if (reading->awaitingAcknowledgement)
        text += ", " + std::to_string(*reading->awaitingAcknowledgement) + " bytes unacknowledged";
    if (reading->unsentBytes && *reading->unsentBytes != 0)
        text += ", " + std::to_string(*reading->unsentBytes) + " bytes not yet sent";
    return text;
}

// A missing peak is taken to mean that no look found TCP figures. With 3 looks and a peak of 1200
// the text is " (3 looks, at most 1200 bytes unacknowledged)".
std::string departureLooksOf(const UpstreamDeparture& departure) {
    std::string text = " (" + std::to_string(departure.looks) + " looks, ";
    if (departure.peakAwaitingAcknowledgement)
        text += "at most " + std::to_string(*departure.peakAwaitingAcknowledgement) + " bytes unacknowledged)";
    else
        text += "no TCP)";
    return text;
}

} // namespace

void UpstreamDepartureWatch::begin(std::shared_ptr<platform::net::Connection> connection,
                                   std::function<bool()> layersHoldOutput, std::shared_ptr<UpstreamTransferMeter> meter,
                                   std::string bundleID, TCPConnectionRegistry& registry) {
    begin(std::move(connection), std::move(layersHoldOutput), std::move(meter), std::move(bundleID), registry, Settings{});
}

void UpstreamDepartureWatch::begin(std::shared_ptr<platform::net::Connection> connection,
                                   std::function<bool()> layersHoldOutput, std::shared_ptr<UpstreamTransferMeter> meter,
                                   std::string bundleID, TCPConnectionRegistry& registry, Settings settings) {
    // The constructor dereferences the connection, so null must stop here; no watch is made and
    // onFinished is not called.
    if (!connection) return;
    auto watch = std::make_shared<UpstreamDepartureWatch>(std::move(connection), std::move(layersHoldOutput),
                                                          std::move(meter), std::move(bundleID), registry, std::move(settings));
    // A deliberate cycle: the object owns itself until finish moves self_ out. Without it the
    // watch would die after start, as the callbacks hold only weak references.
    watch->self_ = watch;
    watch->queue_.async([watch] { watch->start(); });
}

// Needs a non-null connection. Members are initialised in the header's order, so connection_ must
// stay declared before queue_, and settings_ before startedAt_, which are built from them.
UpstreamDepartureWatch::UpstreamDepartureWatch(std::shared_ptr<platform::net::Connection> connection,
                                               std::function<bool()> layersHoldOutput,
                                               std::shared_ptr<UpstreamTransferMeter> meter, std::string bundleID,
                                               TCPConnectionRegistry& registry, Settings settings)
    : connection_(std::move(connection)),
      layersHoldOutput_(std::move(layersHoldOutput)),
      meter_(std::move(meter)),
      bundleID_(std::move(bundleID)),
      settings_(std::move(settings)),
      registry_(registry),
      queue_(connection_->makeSameThreadQueue("com.ravik.Muvelo.upstream-departure")),
      startedAt_(settings_.clock->uptimeNow()) {
    departure_.stall = settings_.stall;
    departure_.limit = settings_.limit;
}

// Seconds as a double, the unit of stall and limit.
double UpstreamDepartureWatch::uptime() const {
    return std::chrono::duration<double>(settings_.clock->uptimeNow().time_since_epoch()).count();
}

void UpstreamDepartureWatch::start() {
    std::weak_ptr<UpstreamDepartureWatch> weak = weak_from_this();
    // The handler only queues the change, and holds its own copy of the queue so it can post
    // without touching the watch.
    connection_->setStateUpdateHandler([weak, queue = queue_](platform::net::ConnectionState state) {
        queue.async([weak, state] {
            if (auto watch = weak.lock()) watch->stateChanged(state);
        });
    });
    // A connection that ended before the handler was set tells no more states.
    stateChanged(connection_->state());
    // The state just read may have ended the watch already. A timer started now would not be
    // cancelled, since finish acts only once.
    if (finished_) return;
    receiveNext();
    timer_ = platform::runtime::Timer::repeating(
        queue_.executor(), platform::runtime::Seconds(0), settings_.lookInterval,
        [weak] {
            if (auto watch = weak.lock()) watch->tick();
        },
        platform::runtime::ClockKind::uptime, *settings_.clock);
}

// A waiting connection counts as ended, just like a failed one. The cancelled state that follows
// finish's own cancel is ignored, because finished_ is set by then.
void UpstreamDepartureWatch::stateChanged(const platform::net::ConnectionState& state) {
    using Kind = platform::net::ConnectionState::Kind;
    const std::string description = state.error ? state.error->description() : std::string();
    switch (state.kind) {
    case Kind::waiting: return finish({Ending::Kind::connection, "waiting: " + description});
    case Kind::failed: return finish({Ending::Kind::connection, "failed: " + description});
    case Kind::cancelled: return finish({Ending::Kind::cancelledElsewhere, {}});
    default: return;
    }
}

// The server's late bytes are read and dropped: left unread they would turn the close into a reset
// that throws the app's last bytes away.
void UpstreamDepartureWatch::receiveNext() {
    std::weak_ptr<UpstreamDepartureWatch> weak = weak_from_this();
    connection_->receive(1, 65536,
                         [weak](std::optional<Bytes>, std::optional<platform::net::ContentContext>, bool isComplete,
                                std::optional<platform::net::NWError> error) {
                             // The end of the server's data, or an error, stops only the reading;
                             // the timer goes on watching the app's bytes.
                             if (isComplete || error) return;
                             if (auto watch = weak.lock()) watch->receiveNext();
                         });
}

void UpstreamDepartureWatch::tick() {
    if (finished_) return;
    // Tested before measuring_, so a teardown ends the watch even while a measurement is
    // outstanding.
    if (registry_.isTearingDown()) return finish({Ending::Kind::tunnelStopping, {}});
    // One measurement at a time: ticks that come meanwhile are skipped, so looks can be further
    // apart than lookInterval.
    if (measuring_) return;
    // Whether the connection is TCP is known from the last look: it is not read again here.
    if (meter_ && tcp_) {
        measuring_ = true;
        std::weak_ptr<UpstreamDepartureWatch> weak = weak_from_this();
        meter_->measure(queue_, [weak](UpstreamTransferMeter::Totals totals) {
            auto watch = weak.lock();
            if (!watch) return;
            watch->measuring_ = false;
            // The watch may have finished, through a state change for instance, while the meter
            // was working.
            if (watch->finished_) return;
            // The totals are unsigned, so the difference is held at 0: 5000 handed and 4200
            // transmitted give 800 unsent, but 5100 transmitted gives 0 instead of wrapping to a
            // huge count.
            watch->look(totals.handed > totals.transmitted ? totals.handed - totals.transmitted : 0);
        });
        return;
    }
    look(std::nullopt);
}

void UpstreamDepartureWatch::look(std::optional<std::uint64_t> unsentBytes) {
    UpstreamDeparture::Reading reading;
    reading.layersHoldOutput = layersHoldOutput_ && layersHoldOutput_();
    const auto metadata = connection_->tcpMetadata();
    // Decides whether the next tick asks the meter. Without TCP metadata both byte counts stay
    // empty, even if unsentBytes was measured.
    tcp_ = metadata.has_value();
    if (metadata) {
        reading.awaitingAcknowledgement = metadata->availableSendBuffer;
        reading.unsentBytes = unsentBytes;
    }
    if (settings_.onLook) settings_.onLook(reading);
    switch (departure_.look(reading, uptime())) {
    case UpstreamDeparture::Verdict::departed: return finish({Ending::Kind::cleared, {}});
    case UpstreamDeparture::Verdict::gaveUp: return finish({Ending::Kind::gaveUp, {}});
    case UpstreamDeparture::Verdict::keepWatching: return;
    }
}

void UpstreamDepartureWatch::finish(Ending ending) {
    // The first ending wins; later calls change nothing and log nothing.
    if (finished_) return;
    finished_ = true;
    timer_.cancel();
    connection_->cancel();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(settings_.clock->uptimeNow() - startedAt_);
    const auto milliseconds = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
    const auto& last = departure_.previous;
    const auto& log = PubLog::flow();
    switch (ending.kind) {
    case Ending::Kind::cleared:
        // A quick, clean departure is not logged: 99 ms stays silent, 100 ms is told.
        if (milliseconds >= 100) log.infoUpstreamClosedAfterAppEnd(bundleID_, milliseconds, departureLooksOf(departure_));
        break;
    case Ending::Kind::gaveUp:
        log.debugUpstreamClosedWithLastBytesNotGone(bundleID_, milliseconds,
                                                    departureDetailOf(last, true) + departureLooksOf(departure_));
        break;
    case Ending::Kind::cancelledElsewhere:
        // The held layer is passed as an argument of its own here, so departureDetailOf is told to
        // leave it out.
        log.debugUpstreamCancelledAfterAppEnd(bundleID_, milliseconds,
                                              last && last->layersHoldOutput ? ", a layer still holding bytes" : "",
                                              departureDetailOf(last, false));
        break;
    case Ending::Kind::tunnelStopping:
        log.infoUpstreamClosedTunnelStopping(bundleID_, milliseconds);
        break;
    case Ending::Kind::connection:
        log.debugUpstreamEndedAfterAppEnd(bundleID_, ending.text, milliseconds, departureDetailOf(last, true));
        break;
    }
    if (settings_.onFinished) settings_.onFinished(ending, departure_);
    // Let go once this call has returned.
    queue_.async([self = std::move(self_)] {});
}

} // namespace muvelo
