#include "shared/traffic/FlowTrafficMeter.h"

#include "shared/traffic/TrafficLedger.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace muvelo {

std::optional<std::string> normalizedTrafficHost(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    while (!text.empty() && text.back() == '.') text.remove_suffix(1);
    if (text.empty()) {
        return std::nullopt;
    }
    std::string host(text);
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return host;
}

std::mutex& FlowTrafficMeter::lock() const {
    static std::array<std::mutex, 64> locks;
    return locks[(reinterpret_cast<std::uintptr_t>(this) / alignof(std::max_align_t)) % locks.size()];
}

TrafficCounts FlowTrafficMeter::Lane::takeDelta(bool countsConnectionWithoutBytes) {
    TrafficCounts delta;
    delta.up = up - collectedUp;
    delta.down = down - collectedDown;
    collectedUp = up;
    collectedDown = down;
    if (!connectionCollected && (delta.up != 0 || delta.down != 0 || countsConnectionWithoutBytes)) {
        connectionCollected = true;
        delta.connections = 1;
    }
    return delta;
}

bool FlowTrafficMeter::State::add(const TrafficLane& lane, Direction direction, std::uint64_t count) {
    if (closed || !attribution) {
        return false;
    }
    Lane* target = &route;
    if (lane != TrafficLane::route) {
        auto found = std::find_if(others.begin(), others.end(), [&](const auto& entry) { return entry.first == lane; });
        target = found != others.end() ? &found->second : &others.emplace_back(lane, Lane{}).second;
    }
    (direction == Direction::up ? target->up : target->down) += count;
    const bool wake = registered && !unsettled;
    unsettled = true;
    return wake;
}

std::vector<FlowTrafficMeter::Counted> FlowTrafficMeter::State::collect(bool countsConnectionWithoutBytes) {
    unsettled = false;
    std::vector<Counted> counted;
    if (!attribution) {
        return counted;
    }
    auto moved = [](const TrafficCounts& d) { return d.up != 0 || d.down != 0 || d.connections != 0; };
    const TrafficCounts delta = route.takeDelta(countsConnectionWithoutBytes);
    if (moved(delta)) {
        counted.push_back(Counted{*attribution, delta});
    }
    for (auto& [lane, record] : others) {
        const TrafficCounts laneDelta = record.takeDelta(false);
        if (moved(laneDelta)) {
            counted.push_back(Counted{laneAttribution(*attribution, lane), laneDelta});
        }
    }
    return counted;
}

std::vector<FlowTrafficMeter::Totals> FlowTrafficMeter::State::totals() const {
    std::vector<Totals> totals;
    if (attribution) {
        totals.push_back(Totals{*attribution, route.up, route.down});
        for (const auto& [lane, record] : others) {
            totals.push_back(Totals{laneAttribution(*attribution, lane), record.up, record.down});
        }
    }
    return totals;
}

std::optional<FlowTrafficMeter::Settled> FlowTrafficMeter::State::replaceAttribution(
    std::shared_ptr<const TrafficAttribution> next, bool countsConnectionWithoutBytes) {
    const bool unchanged = next == attribution || (next && attribution && *next == *attribution);
    if (closed || unchanged) {
        return std::nullopt;
    }
    Settled settled;
    settled.first = collect(countsConnectionWithoutBytes);
    settled.second = totals();
    attribution = std::move(next);
    route = Lane{};
    others.clear();
    return settled;
}

FlowTrafficMeter::FlowTrafficMeter(std::optional<TrafficAttribution> attribution, std::optional<std::string> host,
                                   bool countsConnectionWithoutBytes, TrafficLedger& ledger)
    : host_(host ? normalizedTrafficHost(*host) : std::nullopt),
      countsConnectionWithoutBytes_(countsConnectionWithoutBytes), ledger_(ledger) {
    // Taken before the meter's lock: the ledger's lock always comes first.
    state_.attribution = ledger_.sharedAttribution(std::move(attribution));
}

void FlowTrafficMeter::reattribute(std::optional<TrafficAttribution> attribution) {
    ledger_.reattribute(*this, std::move(attribution));
}

void FlowTrafficMeter::add(const TrafficLane& lane, Direction direction, std::int64_t count) {
    if (count <= 0) {
        return;
    }
    bool wake = false;
    {
        std::lock_guard guard(lock());
        wake = state_.add(lane, direction, static_cast<std::uint64_t>(count));
    }
    if (wake) {
        ledger_.armSealing();
    }
}

void FlowTrafficMeter::addUp(std::int64_t count, const TrafficLane& lane) { add(lane, Direction::up, count); }

void FlowTrafficMeter::addDown(std::int64_t count, const TrafficLane& lane) { add(lane, Direction::down, count); }

} // namespace muvelo
