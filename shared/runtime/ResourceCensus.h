#pragma once

#include "platform/runtime/Clock.h"
#include "platform/runtime/SerialQueue.h"
#include "platform/system/ResourceUsage.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace muvelo {

// Live counts of the extension's heavy objects, raised and lowered by the flow code from any
// thread; each operation is one short critical section. The extension graph owns the one its flows
// count into.
class ResourceCensus {
public:
    enum class Gauge { tcpPumps, tcpPumpsRunning, tcpHandlers, udpPumps };
    static constexpr std::array<Gauge, 4> allGauges{Gauge::tcpPumps, Gauge::tcpPumpsRunning, Gauge::tcpHandlers,
                                                    Gauge::udpPumps};
    // Each gauge's count, in the order of allGauges.
    using Snapshot = std::array<std::int64_t, allGauges.size()>;

    // The gauge's name: "tcpPumps", "tcpPumpsRunning", "tcpHandlers", "udpPumps".
    static std::string_view rawValue(Gauge gauge);

    ResourceCensus() = default;
    ResourceCensus(const ResourceCensus&) = delete;
    ResourceCensus& operator=(const ResourceCensus&) = delete;

    void increment(Gauge gauge);
    // No floor: an unmatched decrement shows as a negative count.
    void decrement(Gauge gauge);
    std::int64_t value(Gauge gauge) const;
    // All gauges in one critical section.
    Snapshot snapshot() const;
    // The highest count each gauge reached since the last call (or since the census began), and from
    // now on the counts as they are: a burst that rose and fell between two looks shows.
    Snapshot takePeaks();

private:
    mutable std::mutex lock_;
    Snapshot values_{};
    Snapshot peaks_{};
};

// One reading of the process; every field is empty when its source fails.
using ProcessResourceReading = platform::system::ResourceUsage;

ProcessResourceReading readProcessResources();

// "Resource census (" reason "): tcpPumps=3 tcpPumpsRunning=2 tcpHandlers=5 udpPumps=1 | fds=120
// fdLimit=10240 machPorts=80 threads=12 footprint=25.0MB", an unreadable value written "n/a".
std::string censusReportText(std::string_view reason, const ResourceCensus::Snapshot& snapshot,
                             const ProcessResourceReading& reading);

// When open descriptors are near their limit: near from 80 % on, relieved again below 60 %.
struct DescriptorPressure {
    double nearShare = 0.8;
    double relievedShare = 0.6;
    bool isNear = false;

    friend bool operator==(const DescriptorPressure&, const DescriptorPressure&) = default;
};

// Writes the census to the lifecycle log at the tunnel's start and stop and every 10 minutes, and
// warns when open descriptors come near their limit (and once more when they fall back). At each
// pressure check, when flows have ended by the hundred since the last check (the live flows fell
// that far below their peak), what they freed is handed back to the system: the allocator keeps a
// burst's memory otherwise, scattered over the event loops' heaps. Owned by the provider object; its
// timers stop with it. Every action runs on its own serial queue.
class ResourceCensusReporter {
public:
    using Reader = std::function<ProcessResourceReading()>;
    using Releaser = std::function<void()>;
    // Flows (TCP handlers and UDP pumps) that must have ended, below their peak since the last check,
    // for their memory to be handed back: a few MB of flows, while a trim of the heaps costs the
    // background queue about 10 ms.
    static constexpr std::int64_t releaseAfterEnded = 256;

    // The census is held for as long as a report is due: one asked for later may come after the
    // reporter and its owner are gone.
    explicit ResourceCensusReporter(std::shared_ptr<ResourceCensus> census,
                                    platform::runtime::Seconds interval = platform::runtime::Seconds(600),
                                    platform::runtime::Seconds pressureInterval = platform::runtime::Seconds(15));
    // With a queue and a reader of one's own (tests: a queue on virtual time, canned readings).
    ResourceCensusReporter(std::shared_ptr<ResourceCensus> census, platform::runtime::Seconds interval,
                           platform::runtime::Seconds pressureInterval, platform::runtime::SerialQueue queue,
                           Reader reader, Releaser releaseFreedMemory);
    ~ResourceCensusReporter();
    ResourceCensusReporter(const ResourceCensusReporter&) = delete;
    ResourceCensusReporter& operator=(const ResourceCensusReporter&) = delete;

    // On the queue: writes the census report for `reason`, then starts the periodic report and the
    // pressure check unless they already run.
    void report(std::string reason);
    // On the queue, `delay` from now: writes the census report for `reason`; leaves the timers alone.
    void reportLater(std::string reason, platform::runtime::Seconds delay);

    const platform::runtime::SerialQueue& queue() const noexcept;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace muvelo
