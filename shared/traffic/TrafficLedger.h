#pragma once

// The extension's one in-memory book of traffic. Flow meters count; the ledger takes their counts into
// hourly rows keyed by attribution and into hourly per-host rows, seals what it holds into numbered
// batches at most once per seal period (and at every collection), keeps the batches until the app
// acknowledges them with a cursor, and answers live readings.
// Nothing is written to disk; each ledger has a random epoch.
//
// Bounds: rows taken in since the last seal are sealed early once they pass `keptRows` (or host rows
// `keptHostRows`); unfetched batches are compacted past `unsentBatches` down to about `keptRows` rows
// and `keptHostRows` host rows, the oldest whole hours dropped and reported in a TrafficDropped summary;
// batches handed out and not acknowledged are at most one reply's worth, as every reply starts at the
// oldest held batch; host keys are capped per hour and remembered for two hours.

#include "platform/foundation/Date.h"
#include "platform/foundation/UUID.h"
#include "platform/runtime/Clock.h"
#include "shared/traffic/FlowTrafficMeter.h"
#include "shared/traffic/TrafficAttribution.h"
#include "shared/traffic/TrafficRecords.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace muvelo {

struct TrafficLedgerLimits {
    double sealSeconds = 60;            // from the first traffic after a timed seal to that seal
    std::int64_t sealLeewaySeconds = 10;
    // Distinct (process, rule, exit, host) keys per hour; later ones count under "(other)".
    std::size_t hostsPerHour = 2000;
    std::size_t itemsPerReply = 500;    // rows plus host rows in one batch, and in one reply
    std::size_t unsentBatches = 60;     // unfetched batches beyond this are compacted at a seal
    std::int64_t keptHours = 336;       // at a compaction, older hours are dropped
    std::size_t keptRows = 30000;       // at a compaction, oldest hours go while more rows remain
    std::size_t keptHostRows = 20000;   // at a compaction, oldest host hours go while more remain
};

class TrafficLedger {
public:
    using Limits = TrafficLedgerLimits;

    struct Bytes {
        std::uint64_t up = 0;
        std::uint64_t down = 0;
        friend bool operator==(const Bytes&, const Bytes&) = default;
    };

    // `now` dates the hours; `clock` runs the seal timer (only when `schedulesSealing`).
    explicit TrafficLedger(std::function<Date()> now = Date::now, Limits limits = {}, bool schedulesSealing = true,
                           platform::runtime::Clock& clock = platform::runtime::Clock::system());
    ~TrafficLedger();
    TrafficLedger(const TrafficLedger&) = delete;
    TrafficLedger& operator=(const TrafficLedger&) = delete;

    const UUID& epoch() const { return epoch_; }

    void setConfigurationID(std::optional<UUID> id);
    std::optional<UUID> configurationID() const;
    // The attribution stamped with the current configuration, the same block as a recent meter's
    // when it is equal to that one's; none for none.
    std::shared_ptr<const TrafficAttribution> sharedAttribution(std::optional<TrafficAttribution> attribution);

    // Takes the meter into the live set (unless it is closed already) and arms sealing.
    void registerMeter(const std::shared_ptr<FlowTrafficMeter>& meter);
    // Closes the meter once and books what it has not handed over yet into the current hour; true
    // when something was booked, and the caller then arms sealing. A meter never registered books nothing.
    bool finish(FlowTrafficMeter& meter);
    // Gives the meter a new attribution, stamped with the current configuration: what the old one
    // counted is booked and retired in the same critical section, so a live reading never misses it.
    void reattribute(FlowTrafficMeter& meter, std::optional<TrafficAttribution> attribution);
    // What a meter settled when its attribution changed: the deltas are booked, the totals retired.
    void record(const std::vector<FlowTrafficMeter::Counted>& counted,
                const std::vector<FlowTrafficMeter::Totals>& totals, const std::optional<std::string>& host);
    // One connection without bytes (a blocked or refused flow), stamped with the current configuration.
    void recordConnection(TrafficAttribution attribution, const std::optional<std::string>& host);
    // Arms the next seal once; further calls before it fires do nothing.
    void armSealing();

    // The answer to getTraffic: seals, drops what a cursor of this epoch acknowledges, and hands out
    // whole batches from the oldest, up to `itemsPerReply` items (always at least one batch when any).
    TrafficCollection collect(const std::optional<TrafficCursor>& cursor);
    // The answer to getTrafficLive: bytes since the ledger was made, by exit; changes nothing.
    TrafficLive live();
    // Seals at the current time, as the timer does (without touching the armed state).
    void seal();

    // What the next seal takes.
    std::vector<TrafficRow> rows() const;
    std::vector<TrafficHostRow> hostRows() const;
    // Batches sealed and not yet acknowledged, oldest first.
    std::vector<TrafficBatch> batches() const;
    // Lifetime bytes of finished meters and of attributions that meters left.
    Bytes retired() const;
    std::size_t liveMeterCount() const;
    bool sealArmed() const;

    // Whole hours since 1970 of `date`.
    static std::int64_t hourOf(Date date);

private:
    struct RowKey {
        std::int64_t hour = 0;
        TrafficAttribution attribution;
        friend bool operator==(const RowKey&, const RowKey&) = default;
    };
    struct HostKey {
        std::int64_t hour = 0;
        std::string process;
        std::optional<UUID> ruleID;
        std::optional<UUID> exitID;
        std::string host;
        friend bool operator==(const HostKey&, const HostKey&) = default;
    };
    struct ExitKey {
        TrafficOutcome outcome = TrafficOutcome::direct;
        std::optional<UUID> exitID;
        friend bool operator==(const ExitKey&, const ExitKey&) = default;
    };
    struct RowKeyHash {
        std::size_t operator()(const RowKey& key) const noexcept;
    };
    struct HostKeyHash {
        std::size_t operator()(const HostKey& key) const noexcept;
    };
    struct ExitKeyHash {
        std::size_t operator()(const ExitKey& key) const noexcept;
    };
    using Rows = std::unordered_map<RowKey, TrafficCounts, RowKeyHash>;
    using HostRows = std::unordered_map<HostKey, TrafficCounts, HostKeyHash>;
    struct TimerState;

    // All under the lock.
    std::shared_ptr<const TrafficAttribution> sharedLocked(std::optional<TrafficAttribution> attribution);
    void add(const TrafficCounts& counts, const TrafficAttribution& attribution, const std::optional<std::string>& host,
             std::int64_t hour);
    void retire(const TrafficAttribution& attribution, std::uint64_t up, std::uint64_t down);
    void sealLocked(Date now);
    void appendBatches(Rows rows, HostRows hosts, std::optional<TrafficDropped> dropped);
    void compactUnsent(std::int64_t hour);
    // Seals early once the rows taken in since the last seal pass the kept limits.
    void sealIfFull();

    // The timer's side, on its queue.
    void scheduleSealTimer();
    void sealTimerFired();

    const UUID epoch_;
    const std::function<Date()> now_;
    const Limits limits_;
    const bool schedulesSealing_;
    platform::runtime::Clock& clock_;

    mutable std::mutex mutex_;
    std::optional<UUID> configurationID_;
    // The attributions last handed to meters, latest first: a few programs' flows come in turn.
    static constexpr std::size_t kSharedAttributions = 8;
    std::vector<std::shared_ptr<const TrafficAttribution>> sharedAttributions_;
    std::unordered_map<const FlowTrafficMeter*, std::shared_ptr<FlowTrafficMeter>> meters_;
    Rows rows_;
    HostRows hosts_;
    std::unordered_map<std::int64_t, std::unordered_set<HostKey, HostKeyHash>> hostsSeen_;
    std::deque<TrafficBatch> batches_;
    std::uint64_t lastSeq_ = 0;
    std::uint64_t sentUpTo_ = 0;
    Bytes retired_;
    std::unordered_map<ExitKey, Bytes, ExitKeyHash> retiredExits_;
    bool sealArmed_ = false;

    // Made on first arming; outlives the ledger only as an empty shell the timer may still reach.
    std::shared_ptr<TimerState> timer_;
};

} // namespace muvelo
