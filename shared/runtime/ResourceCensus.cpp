#include "shared/runtime/ResourceCensus.h"

#include "platform/net/ReadBuffers.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Timer.h"
#include "shared/logging/PubLog.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

namespace muvelo {

using platform::runtime::ClockKind;
using platform::runtime::Seconds;
using platform::runtime::SerialQueue;
using platform::runtime::Timer;

std::string_view ResourceCensus::rawValue(Gauge gauge) {
    switch (gauge) {
    case Gauge::tcpPumps:
        return "tcpPumps";
    case Gauge::tcpPumpsRunning:
        return "tcpPumpsRunning";
    case Gauge::tcpHandlers:
        return "tcpHandlers";
    case Gauge::udpPumps:
        return "udpPumps";
    }
    return "";
}

void ResourceCensus::increment(Gauge gauge) {
    std::lock_guard guard(lock_);
    const auto i = static_cast<std::size_t>(gauge);
    peaks_[i] = std::max(peaks_[i], ++values_[i]);
}

void ResourceCensus::decrement(Gauge gauge) {
    std::lock_guard guard(lock_);
    --values_[static_cast<std::size_t>(gauge)];
}

std::int64_t ResourceCensus::value(Gauge gauge) const {
    std::lock_guard guard(lock_);
    return values_[static_cast<std::size_t>(gauge)];
}

ResourceCensus::Snapshot ResourceCensus::snapshot() const {
    std::lock_guard guard(lock_);
    return values_;
}

ResourceCensus::Snapshot ResourceCensus::takePeaks() {
    std::lock_guard guard(lock_);
    Snapshot peaks = peaks_;
    for (std::size_t i = 0; i < peaks.size(); ++i) peaks[i] = std::max(peaks[i], values_[i]);
    peaks_ = values_;
    return peaks;
}

ProcessResourceReading readProcessResources() {
    return platform::system::readOwnResourceUsage();
}

namespace {

template <class N>
std::string orNotAvailable(const std::optional<N>& value) {
    return value ? std::to_string(*value) : "n/a";
}

std::string footprintText(const std::optional<std::uint64_t>& bytes) {
    if (!bytes) {
        return "n/a";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.1fMB", static_cast<double>(*bytes) / 1048576.0);
    return text;
}

} // namespace

std::string censusReportText(std::string_view reason, const ResourceCensus::Snapshot& snapshot,
                             const ProcessResourceReading& reading) {
    std::string text = "Resource census (";
    text += reason;
    text += "): ";
    for (std::size_t i = 0; i < ResourceCensus::allGauges.size(); ++i) {
        if (i > 0) {
            text += ' ';
        }
        text += ResourceCensus::rawValue(ResourceCensus::allGauges[i]);
        text += '=';
        text += std::to_string(snapshot[i]);
    }
    text += " | fds=" + orNotAvailable(reading.openDescriptors);
    text += " fdLimit=" + orNotAvailable(reading.descriptorLimit);
    text += " machPorts=" + orNotAvailable(reading.machPorts);
    text += " threads=" + orNotAvailable(reading.threads);
    text += " footprint=" + footprintText(reading.footprintBytes);
    return text;
}

struct ResourceCensusReporter::State : std::enable_shared_from_this<State> {
    State(std::shared_ptr<ResourceCensus> held, Seconds interval, Seconds pressureInterval, SerialQueue queue,
          Reader reader, Releaser releaser)
        : heldCensus(std::move(held)),
          census(*heldCensus),
          interval(interval),
          pressureInterval(pressureInterval),
          queue(std::move(queue)),
          reader(std::move(reader)),
          releaser(std::move(releaser)) {}

    const std::shared_ptr<ResourceCensus> heldCensus;
    ResourceCensus& census;
    const Seconds interval;
    const Seconds pressureInterval;
    const SerialQueue queue;
    const Reader reader;
    const Releaser releaser;

    // On the queue only.
    DescriptorPressure pressure;

    // Timers are started on the queue and stopped by the reporter's destructor on any thread.
    std::mutex timersLock;
    bool retired = false;
    Timer timer;
    Timer pressureTimer;

    void writeReport(std::string_view reason) {
        const auto reading = reader();
        const auto snapshot = census.snapshot();
        PubLog::lifecycle().infoResourceCensus([&] { return censusReportText(reason, snapshot, reading); });
    }

    void startTimersOnce() {
        std::weak_ptr<State> weak = weak_from_this();
        std::lock_guard guard(timersLock);
        if (retired || !timer.isCancelled()) {
            return;
        }
        timer = Timer::repeating(
            queue.executor(), interval, interval,
            [weak] {
                if (auto self = weak.lock()) {
                    self->writeReport("periodic");
                }
            },
            ClockKind::uptime, queue.clock());
        pressureTimer = Timer::repeating(
            queue.executor(), pressureInterval, pressureInterval,
            [weak] {
                if (auto self = weak.lock()) {
                    self->checkPressure();
                    self->releaseWhatEndedFlowsFreed();
                }
            },
            ClockKind::uptime, queue.clock());
    }

    void retire() {
        Timer stopped;
        Timer stoppedPressure;
        {
            std::lock_guard guard(timersLock);
            retired = true;
            stopped = std::move(timer);
            stoppedPressure = std::move(pressureTimer);
        }
    }

    void releaseWhatEndedFlowsFreed() {
        const auto peaks = census.takePeaks();
        const auto now = census.snapshot();
        std::int64_t ended = 0;
        for (const auto gauge : {ResourceCensus::Gauge::tcpHandlers, ResourceCensus::Gauge::udpPumps}) {
            const auto i = static_cast<std::size_t>(gauge);
            ended += std::max<std::int64_t>(0, peaks[i] - now[i]);
        }
        if (ended >= releaseAfterEnded && releaser) releaser();
    }

    void checkPressure() {
        const auto reading = reader();
        if (!reading.openDescriptors || !reading.descriptorLimit || *reading.descriptorLimit < 1) {
            return;
        }
        const double share =
            static_cast<double>(*reading.openDescriptors) / static_cast<double>(*reading.descriptorLimit);
        std::string_view message;
        if (pressure.isNear) {
            if (!(share < pressure.relievedShare)) {
                return;
            }
            pressure.isNear = false;
            message = "Open descriptors back below the limit's warning line. ";
        } else {
            if (!(share >= pressure.nearShare)) {
                return;
            }
            pressure.isNear = true;
            message = "Open descriptors near the limit \xE2\x80\x94 once it is reached, new connections fail "
                      "(POSIX error 24, EMFILE). ";
        }
        const std::string reason = std::to_string(*reading.openDescriptors) + " of " +
                                   std::to_string(*reading.descriptorLimit) + " descriptors open";
        PubLog::lifecycle().warning(std::string(message) + censusReportText(reason, census.snapshot(), reading));
    }
};

ResourceCensusReporter::ResourceCensusReporter(std::shared_ptr<ResourceCensus> census, Seconds interval,
                                               Seconds pressureInterval)
    : ResourceCensusReporter(std::move(census), interval, pressureInterval,
                             SerialQueue("com.ravik.Muvelo.MuveloCore.resource-census",
                                         platform::runtime::Executor::background().executor()),
                             readProcessResources, [] {
                                 // The connections' pooled read buffers go with the rest, before it
                                 // is handed back: the pool refills as the next flows need it.
                                 platform::net::releasePooledReadBuffers([] {
                                     platform::runtime::Executor::background().async(platform::system::releaseFreedMemory);
                                 });
                             }) {}

ResourceCensusReporter::ResourceCensusReporter(std::shared_ptr<ResourceCensus> census, Seconds interval,
                                               Seconds pressureInterval, SerialQueue queue, Reader reader,
                                               Releaser releaseFreedMemory)
    : state_(std::make_shared<State>(std::move(census), interval, pressureInterval, std::move(queue), std::move(reader),
                                     std::move(releaseFreedMemory))) {}

ResourceCensusReporter::~ResourceCensusReporter() {
    state_->retire();
}

void ResourceCensusReporter::report(std::string reason) {
    state_->queue.async([state = state_, reason = std::move(reason)] {
        state->writeReport(reason);
        state->startTimersOnce();
    });
}

void ResourceCensusReporter::reportLater(std::string reason, Seconds delay) {
    state_->queue.asyncAfter(delay, [state = state_, reason = std::move(reason)] { state->writeReport(reason); });
}

const SerialQueue& ResourceCensusReporter::queue() const noexcept {
    return state_->queue;
}

} // namespace muvelo
