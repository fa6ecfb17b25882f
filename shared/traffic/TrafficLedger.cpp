#include "shared/traffic/TrafficLedger.h"

#include "shared/traffic/FlowTrafficMeter.h"
#include "shared/traffic/TrafficHashing.h"

#include <cmath>
#include <utility>

namespace muvelo {

TrafficLedger& TrafficLedger::shared() {
    static TrafficLedger* ledger = new TrafficLedger();
    return *ledger;
}

TrafficLedger::TrafficLedger(std::function<Date()> now, Limits limits, bool schedulesSealing)
    : now_(std::move(now)), limits_(limits), schedulesSealing_(schedulesSealing) {}

std::int64_t TrafficLedger::hourOf(Date date) {
    return static_cast<std::int64_t>(std::floor(date.timeIntervalSince1970() / 3600.0));
}

std::size_t TrafficLedger::RowKeyHash::operator()(const RowKey& key) const noexcept {
    std::size_t seed = 0;
    traffic_hash::combineValue(seed, key.hour);
    traffic_hash::combineValue(seed, key.attribution);
    return seed;
}

std::size_t TrafficLedger::HostKeyHash::operator()(const HostKey& key) const noexcept {
    std::size_t seed = 0;
    traffic_hash::combineValue(seed, key.hour);
    traffic_hash::combineValue(seed, key.process);
    traffic_hash::combineValue(seed, key.ruleID);
    traffic_hash::combineValue(seed, key.exitID);
    traffic_hash::combineValue(seed, key.host);
    return seed;
}

void TrafficLedger::setConfigurationID(std::optional<UUID> id) {
    std::lock_guard lock(mutex_);
    configurationID_ = id;
}

std::optional<UUID> TrafficLedger::configurationID() const {
    std::lock_guard lock(mutex_);
    return configurationID_;
}

void TrafficLedger::add(const TrafficCounts& counts, const TrafficAttribution& attribution,
                        const std::optional<std::string>& host, std::int64_t hour) {
    auto& row = rows_[RowKey{hour, attribution}];
    row.up += counts.up;
    row.down += counts.down;
    row.connections += counts.connections;
    if (!host) {
        return;
    }
    HostKey key{hour, attribution.process, attribution.ruleID, attribution.exitID, *host};
    auto& seen = hostsSeen_[hour];
    if (!seen.contains(key)) {
        if (seen.size() < limits_.hostsPerHour) {
            seen.insert(key);
        } else {
            key.host = "(other)";
        }
    }
    auto& hostRow = hosts_[key];
    hostRow.up += counts.up;
    hostRow.down += counts.down;
    hostRow.connections += counts.connections;
}

void TrafficLedger::registerMeter(const std::shared_ptr<FlowTrafficMeter>& meter) {
    {
        std::lock_guard lock(mutex_);
        const bool open = meter->withState([](FlowTrafficMeter::State& state) {
            if (state.closed) return false;
            state.registered = true;
            return true;
        });
        if (open) {
            meters_.emplace(meter.get(), meter);
        }
    }
    armSealing();
}

bool TrafficLedger::finish(FlowTrafficMeter& meter) {
    std::lock_guard lock(mutex_);
    meters_.erase(&meter);
    std::vector<FlowTrafficMeter::Counted> counted;
    std::vector<FlowTrafficMeter::Totals> totals;
    const bool closedNow = meter.withState([&](FlowTrafficMeter::State& state) {
        if (state.closed) return false;
        state.closed = true;
        if (state.registered) {
            counted = state.collect(meter.countsConnectionWithoutBytes());
            totals = state.totals();
        }
        return true;
    });
    if (!closedNow) {
        return false;
    }
    const std::int64_t hour = hourOf(now_());
    for (const auto& entry : counted) {
        add(entry.counts, entry.attribution, meter.host(), hour);
    }
    for (const auto& entry : totals) {
        retired_.up += entry.up;
        retired_.down += entry.down;
    }
    return !counted.empty();
}

void TrafficLedger::recordConnection(TrafficAttribution attribution, const std::optional<std::string>& host) {
    attribution.configurationID = configurationID();
    {
        std::lock_guard lock(mutex_);
        add(TrafficCounts{0, 0, 1}, attribution, host, hourOf(now_()));
    }
    armSealing();
}

void TrafficLedger::armSealing() {
    if (!schedulesSealing_) {
        return;
    }
    std::lock_guard lock(mutex_);
    sealArmed_ = true;
}

std::vector<TrafficRow> TrafficLedger::rows() const {
    std::lock_guard lock(mutex_);
    std::vector<TrafficRow> rows;
    rows.reserve(rows_.size());
    for (const auto& [key, counts] : rows_) {
        rows.push_back(TrafficRow{key.hour, key.attribution, counts});
    }
    return rows;
}

std::vector<TrafficHostRow> TrafficLedger::hostRows() const {
    std::lock_guard lock(mutex_);
    std::vector<TrafficHostRow> rows;
    rows.reserve(hosts_.size());
    for (const auto& [key, counts] : hosts_) {
        rows.push_back(TrafficHostRow{key.hour, key.process, key.ruleID, key.exitID, key.host, counts});
    }
    return rows;
}

TrafficLedger::Bytes TrafficLedger::retired() const {
    std::lock_guard lock(mutex_);
    return retired_;
}

std::size_t TrafficLedger::liveMeterCount() const {
    std::lock_guard lock(mutex_);
    return meters_.size();
}

bool TrafficLedger::sealArmed() const {
    std::lock_guard lock(mutex_);
    return sealArmed_;
}

} // namespace muvelo
