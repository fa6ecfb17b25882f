#pragma once

// The in-memory traffic ledger of the extension: the configuration whose traffic it counts, the live
// meters of relayed flows, and the hourly rows and per-host rows taken from them.
// Least version: the seal timer, the batches handed to the app, compaction and live readings
// complete it; until then the rows stay here (per-host keys are bounded per hour).

#include "platform/foundation/Date.h"
#include "platform/foundation/UUID.h"
#include "shared/traffic/TrafficAttribution.h"
#include "shared/traffic/TrafficRecords.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace muvelo {

class FlowTrafficMeter;

struct TrafficLedgerLimits {
    // Distinct (process, rule, exit, host) keys per hour; later ones count under "(other)".
    std::size_t hostsPerHour = 2000;
};

class TrafficLedger {
public:
    using Limits = TrafficLedgerLimits;

    struct Bytes {
        std::uint64_t up = 0;
        std::uint64_t down = 0;
        friend bool operator==(const Bytes&, const Bytes&) = default;
    };

    // The process-wide ledger, made on first use with the wall clock; never freed.
    static TrafficLedger& shared();

    explicit TrafficLedger(std::function<Date()> now = Date::now, Limits limits = {}, bool schedulesSealing = true);
    TrafficLedger(const TrafficLedger&) = delete;
    TrafficLedger& operator=(const TrafficLedger&) = delete;

    void setConfigurationID(std::optional<UUID> id);
    std::optional<UUID> configurationID() const;

    // Takes the meter into the live set (unless it is closed already) and arms sealing.
    void registerMeter(const std::shared_ptr<FlowTrafficMeter>& meter);
    // Closes the meter once and books what it has not handed over yet into the current hour; true
    // when something was booked, and the caller then arms sealing. A meter never registered books nothing.
    bool finish(FlowTrafficMeter& meter);
    // One connection without bytes (a blocked or refused flow), stamped with the current configuration.
    void recordConnection(TrafficAttribution attribution, const std::optional<std::string>& host);
    // Arms the next seal once; further calls before it do nothing.
    void armSealing();

    // What the next seal takes.
    std::vector<TrafficRow> rows() const;
    std::vector<TrafficHostRow> hostRows() const;
    // Lifetime bytes of finished meters.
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
    struct RowKeyHash {
        std::size_t operator()(const RowKey& key) const noexcept;
    };
    struct HostKeyHash {
        std::size_t operator()(const HostKey& key) const noexcept;
    };

    // Under the lock.
    void add(const TrafficCounts& counts, const TrafficAttribution& attribution, const std::optional<std::string>& host,
             std::int64_t hour);

    const std::function<Date()> now_;
    const Limits limits_;
    const bool schedulesSealing_;

    mutable std::mutex mutex_;
    std::optional<UUID> configurationID_;
    std::unordered_map<const FlowTrafficMeter*, std::shared_ptr<FlowTrafficMeter>> meters_;
    std::unordered_map<RowKey, TrafficCounts, RowKeyHash> rows_;
    std::unordered_map<HostKey, TrafficCounts, HostKeyHash> hosts_;
    std::unordered_map<std::int64_t, std::unordered_set<HostKey, HostKeyHash>> hostsSeen_;
    Bytes retired_;
    bool sealArmed_ = false;
};

} // namespace muvelo
