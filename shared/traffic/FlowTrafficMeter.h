#pragma once

// The byte meter of one relayed flow. The relay adds what it moves; the ledger takes what was not
// taken yet (deltas) at a seal and at the flow's end, and reads the lifetime totals for live sums.
// Least version: only the flow's own route lane; the other lanes of datagram paths complete it.

#include "shared/traffic/TrafficAttribution.h"
#include "shared/traffic/TrafficLane.h"
#include "shared/traffic/TrafficRecords.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo {

class TrafficLedger;

// The host a flow's bytes count for: trimmed of spaces and tabs, lower-cased, trailing dots removed;
// none when nothing is left.
std::optional<std::string> normalizedTrafficHost(std::string_view text);

class FlowTrafficMeter {
public:
    enum class Direction { up, down };

    struct Lane {
        std::uint64_t up = 0;    // app to server
        std::uint64_t down = 0;  // server to app
        std::uint64_t collectedUp = 0;
        std::uint64_t collectedDown = 0;
        bool connectionCollected = false;

        // What moved since the last take; the lane's connection once, when it first shows bytes (or at
        // once with `countsConnectionWithoutBytes`).
        TrafficCounts takeDelta(bool countsConnectionWithoutBytes);
    };

    struct Counted {
        TrafficAttribution attribution;
        TrafficCounts counts;
        friend bool operator==(const Counted&, const Counted&) = default;
    };

    struct Totals {
        TrafficAttribution attribution;
        std::uint64_t up = 0;
        std::uint64_t down = 0;
        friend bool operator==(const Totals&, const Totals&) = default;
    };

    // Touched only under the meter's lock.
    struct State {
        std::optional<TrafficAttribution> attribution;  // nothing is counted while absent
        Lane route;
        bool registered = false;
        bool closed = false;
        bool unsettled = false;

        // True when the ledger's sealing must be armed: the first add after a take of a registered meter.
        bool add(Direction direction, std::uint64_t count);
        std::vector<Counted> collect(bool countsConnectionWithoutBytes);
        std::vector<Totals> totals() const;
    };

    // Stamps the attribution with the ledger's current configuration.
    FlowTrafficMeter(std::optional<TrafficAttribution> attribution, std::optional<std::string> host,
                     bool countsConnectionWithoutBytes, TrafficLedger& ledger);
    FlowTrafficMeter(const FlowTrafficMeter&) = delete;
    FlowTrafficMeter& operator=(const FlowTrafficMeter&) = delete;

    // Counts of zero or less are ignored; arms the ledger's sealing when the meter asks for it.
    void addUp(std::int64_t count);
    void addDown(std::int64_t count);
    // The same on a lane; a lane the meter does not keep counts nothing.
    void addUp(std::int64_t count, TrafficLane lane);
    void addDown(std::int64_t count, TrafficLane lane);

    // What the meter's later bytes count for (stamped like the constructor's); none: they count nothing.
    void setAttribution(std::optional<TrafficAttribution> attribution);

    const std::optional<std::string>& host() const { return host_; }
    bool countsConnectionWithoutBytes() const { return countsConnectionWithoutBytes_; }
    TrafficLedger& ledger() const { return ledger_; }

    // Runs `body` on the state under the meter's lock; the ledger's lock, when held, is taken first.
    template <class Body>
    auto withState(Body&& body) {
        std::lock_guard guard(mutex_);
        return body(state_);
    }

private:
    void add(Direction direction, std::int64_t count);

    const std::optional<std::string> host_;
    const bool countsConnectionWithoutBytes_;
    TrafficLedger& ledger_;
    std::mutex mutex_;
    State state_;
};

} // namespace muvelo
