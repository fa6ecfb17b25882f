/*
 * Judges from repeated readings whether a connection's output has left, and sums its transfer
 * reports. The caller passes each reading to look() with the time until the verdict is no longer
 * keepWatching; the meter's handed and transmitted totals supply the unsent figure.
 */
#include "shared/traffic/UpstreamDeparture.h"

#include <algorithm>
#include <utility>

namespace muvelo {

bool UpstreamDeparture::Reading::isClear() const {
    return !layersHoldOutput && awaitingAcknowledgement.value_or(0) == 0 && unsentBytes.value_or(0) == 0;
}

UpstreamDeparture::Verdict UpstreamDeparture::look(const Reading& reading, double now) {
    if (!startedAt) startedAt = now;
    // Must run before `previous` is overwritten, or no change would ever be seen.
    if (!lastMovedAt || !previous || reading != *previous) lastMovedAt = now;
    previous = reading;
    ++looks;
    if (reading.awaitingAcknowledgement)
        peakAwaitingAcknowledgement = std::max(peakAwaitingAcknowledgement.value_or(0), *reading.awaitingAcknowledgement);
    if (reading.isClear()) {
        if (++clearInARow >= 2) return Verdict::departed;
    } else {
        clearInARow = 0;
    }
    // Checked after the clear looks, so a second clear look at the limit still counts as departed.
    // Readings that keep changing hold off the stall but not the limit.
    if (now - *lastMovedAt >= stall || now - *startedAt >= limit) return Verdict::gaveUp;
    return Verdict::keepWatching;
}

UpstreamTransferMeter::UpstreamTransferMeter(std::shared_ptr<platform::net::Connection> connection)
    : connection_(std::move(connection)) {
    if (connection_) running_ = connection_->startDataTransferReport();
}

void UpstreamTransferMeter::measure(platform::runtime::SerialQueue queue, std::function<void(Totals)> handler) {
    std::lock_guard guard(lock_);
    if (!running_) {
        // Queued rather than called here, because totals() takes the lock this method still holds.
        queue.async([self = shared_from_this(), handler = std::move(handler)] {
            if (handler) handler(self->totals());
        });
        return;
    }
    // The one report goes on from each collect: the socket is read once a measurement, and collects
    // (under the lock) end one after another.
    running_->collect(queue, [self = shared_from_this(), handler = std::move(handler)](platform::net::DataTransferReport report) {
        const Totals now = self->add(report);
        if (handler) handler(now);
    });
}

UpstreamTransferMeter::Totals UpstreamTransferMeter::totals() const {
    std::lock_guard guard(lock_);
    return totals_;
}

UpstreamTransferMeter::Totals UpstreamTransferMeter::add(const platform::net::DataTransferReport& report) {
    const std::uint64_t sent = report.transportBytesSent;
    const std::uint64_t again = report.transportBytesRetransmitted;
    std::lock_guard guard(lock_);
    totals_.handed += report.applicationBytesSent;
    // The min keeps the unsigned difference from wrapping: 1000 sent with 200 again adds 800, 100
    // with 300 adds 0.
    totals_.transmitted += sent - std::min(sent, again);
    return totals_;
}

} // namespace muvelo
