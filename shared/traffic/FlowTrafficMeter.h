#pragma once

// The byte meter of one relayed flow. The relay adds what it moves, each time with the lane the bytes
// took; the ledger takes what was not taken yet (deltas) at a seal, a re-attribution and the flow's end,
// and reads the lifetime totals for live sums. The meter never calls the ledger under its own lock.

#include "shared/traffic/TrafficAttribution.h"
#include "shared/traffic/TrafficLane.h"
#include "shared/traffic/TrafficRecords.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

    // What a re-attribution settles of the old attribution: its deltas, to book, and its totals, to retire.
    using Settled = std::pair<std::vector<Counted>, std::vector<Totals>>;

    // Touched only under the meter's lock.
    struct State {
        // Nothing is counted while absent. Shared: the flows of one program under one rule and route
        // count under one attribution, kept once rather than by each flow for its whole life.
        std::shared_ptr<const TrafficAttribution> attribution;
        Lane route;
        // Lanes other than the route, made on their first bytes; a flow has at most a few.
        std::vector<std::pair<TrafficLane, Lane>> others;
        bool registered = false;
        bool closed = false;
        bool unsettled = false;

        // True when the ledger's sealing must be armed: the first add after a take of a registered meter.
        bool add(const TrafficLane& lane, Direction direction, std::uint64_t count);
        bool add(Direction direction, std::uint64_t count) { return add(TrafficLane::route, direction, count); }
        // The route lane first (it alone may count a connection without bytes), then the others;
        // lanes with nothing new are left out.
        std::vector<Counted> collect(bool countsConnectionWithoutBytes);
        // The route lane first, always present while attributed, then the others.
        std::vector<Totals> totals() const;
        // Settles the old attribution and restarts every lane from zero; nothing when closed or unchanged.
        std::optional<Settled> replaceAttribution(std::shared_ptr<const TrafficAttribution> next,
                                                  bool countsConnectionWithoutBytes);
    };

    // Stamps the attribution with the ledger's current configuration.
    FlowTrafficMeter(std::optional<TrafficAttribution> attribution, std::optional<std::string> host,
                     bool countsConnectionWithoutBytes, TrafficLedger& ledger);
    FlowTrafficMeter(const FlowTrafficMeter&) = delete;
    FlowTrafficMeter& operator=(const FlowTrafficMeter&) = delete;

    // Counts of zero or less are ignored (a negative count must never wrap into a huge one); arms the
    // ledger's sealing when the meter asks for it. Without a lane: the flow's own route.
    void addUp(std::int64_t count, const TrafficLane& lane = TrafficLane::route);
    void addDown(std::int64_t count, const TrafficLane& lane = TrafficLane::route);

    // What the meter's later bytes count for (stamped like the constructor's); none: they count nothing.
    // What the old attribution counted is booked and retired at once, under the ledger's lock (taken
    // before the meter's), so live sums never drop.
    void reattribute(std::optional<TrafficAttribution> attribution);
    void setAttribution(std::optional<TrafficAttribution> attribution) { reattribute(std::move(attribution)); }

    const std::optional<std::string>& host() const { return host_; }
    bool countsConnectionWithoutBytes() const { return countsConnectionWithoutBytes_; }
    TrafficLedger& ledger() const { return ledger_; }

    // Runs `body` on the state under the meter's lock; the ledger's lock, when held, is taken first.
    // `body` runs under the meter's lock: it takes no other lock, nor calls out.
    template <class Body>
    auto withState(Body&& body) {
        std::lock_guard guard(lock());
        return body(state_);
    }

private:
    // One of a few locks the meters share, picked by the meter's address, instead of one each: every
    // open flow keeps a meter. Held only over a meter's own state, so one never waits for another's.
    std::mutex& lock() const;
    void add(const TrafficLane& lane, Direction direction, std::int64_t count);

    const std::optional<std::string> host_;
    const bool countsConnectionWithoutBytes_;
    TrafficLedger& ledger_;
    State state_;
};

} // namespace muvelo
