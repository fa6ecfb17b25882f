#include "shared/traffic/FlowTrafficMeter.h"

#include "shared/traffic/TrafficLedger.h"

#include <cctype>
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

bool FlowTrafficMeter::State::add(Direction direction, std::uint64_t count) {
    if (closed || !attribution) {
        return false;
    }
    (direction == Direction::up ? route.up : route.down) += count;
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
    const TrafficCounts delta = route.takeDelta(countsConnectionWithoutBytes);
    if (delta.up != 0 || delta.down != 0 || delta.connections != 0) {
        counted.push_back(Counted{*attribution, delta});
    }
    return counted;
}

std::vector<FlowTrafficMeter::Totals> FlowTrafficMeter::State::totals() const {
    std::vector<Totals> totals;
    if (attribution) {
        totals.push_back(Totals{*attribution, route.up, route.down});
    }
    return totals;
}

FlowTrafficMeter::FlowTrafficMeter(std::optional<TrafficAttribution> attribution, std::optional<std::string> host,
                                   bool countsConnectionWithoutBytes, TrafficLedger& ledger)
    : host_(host ? normalizedTrafficHost(*host) : std::nullopt),
      countsConnectionWithoutBytes_(countsConnectionWithoutBytes), ledger_(ledger) {
    if (attribution) {
        attribution->configurationID = ledger.configurationID();
    }
    state_.attribution = std::move(attribution);
}

void FlowTrafficMeter::setAttribution(std::optional<TrafficAttribution> attribution) {
    if (attribution) attribution->configurationID = ledger_.configurationID();
    std::lock_guard guard(mutex_);
    state_.attribution = std::move(attribution);
}

void FlowTrafficMeter::add(Direction direction, std::int64_t count) {
    if (count <= 0) {
        return;
    }
    bool wake = false;
    {
        std::lock_guard guard(mutex_);
        wake = state_.add(direction, static_cast<std::uint64_t>(count));
    }
    if (wake) {
        ledger_.armSealing();
    }
}

void FlowTrafficMeter::addUp(std::int64_t count) { add(Direction::up, count); }

void FlowTrafficMeter::addDown(std::int64_t count) { add(Direction::down, count); }

void FlowTrafficMeter::addUp(std::int64_t count, TrafficLane lane) {
    if (lane == TrafficLane::route) add(Direction::up, count);
}

void FlowTrafficMeter::addDown(std::int64_t count, TrafficLane lane) {
    if (lane == TrafficLane::route) add(Direction::down, count);
}

} // namespace muvelo
