#include "extension/tcp/SharedRelayRoutes.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <string_view>
#include <utility>

namespace muvelo {

namespace {

constexpr int kMostCompared = 8;

// Equal routes hash alike; the fields most likely to tell routes apart are enough.
std::size_t relayRouteHash(const RelayRoute& route) {
    const FlowDecision& decision = route.decision;
    std::size_t hash = std::hash<std::uint64_t>{}(route.decidedAt);
    auto mix = [&hash](std::size_t value) { hash ^= value + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2); };
    if (decision.bundleID) mix(std::hash<std::string_view>{}(*decision.bundleID));
    mix(decision.route.value.index());
    if (decision.matchedRuleID) {
        const auto& bytes = decision.matchedRuleID->bytes();
        mix(std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    }
    if (decision.executablePath) mix(std::hash<std::string_view>{}(*decision.executablePath));
    if (decision.hostProcess) mix(std::hash<std::string_view>{}(decision.hostProcess->bundleID));
    if (decision.question) {
        const FlowQuestion& question = *decision.question;
        if (question.statedHost) mix(std::hash<std::string_view>{}(*question.statedHost));
        if (question.statedPort) mix(*question.statedPort);
        if (question.addressName) mix(std::hash<std::string_view>{}(*question.addressName));
    }
    return hash;
}

} // namespace

std::shared_ptr<const RelayRoute> SharedRelayRoutes::share(RelayRoute route) {
    const std::size_t hash = relayRouteHash(route);
    std::lock_guard guard(lock_);
    // A few held records of the same hash are compared, no more: routes that differ only where
    // the hash does not look cost each new relay a bounded search (and share less). A listing met
    // whose record nobody holds goes at once: flows of one route that come and go one after another
    // would otherwise pile their listings up under the hash until the next sweep, each new relay
    // walking them all.
    auto [it, last] = records_.equal_range(hash);
    int compared = 0;
    while (it != last && compared < kMostCompared) {
        auto held = it->second.lock();
        if (!held) {
            it = records_.erase(it);
            continue;
        }
        if (*held == route) return held;
        ++compared;
        ++it;
    }
    // Not made with make_shared: a record nobody holds is freed at once, only its listing waits
    // for the next sweep.
    std::shared_ptr<const RelayRoute> made(new RelayRoute(std::move(route)));
    records_.emplace(hash, made);
    if (records_.size() >= sweepAt_) sweep();
    return made;
}

std::size_t SharedRelayRoutes::listed() const {
    std::lock_guard guard(lock_);
    return records_.size();
}

void SharedRelayRoutes::sweep() {
    std::erase_if(records_, [](const auto& entry) { return entry.second.expired(); });
    sweepAt_ = std::max<std::size_t>(64, records_.size() * 2);
}

} // namespace muvelo
