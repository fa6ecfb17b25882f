/*
 * Keeps one state per proxy: a run of failures, a mark once the run reaches the threshold, and the
 * last known name. Failures build the run up, a success wipes it, and observe lifts a mark whose
 * cooldown is over, so expiry is noticed only when someone asks. One mutex guards all states.
 */
#include "shared/traffic/ProxyIPv6HealthTracker.h"

#include <algorithm>

namespace muvelo {

bool ProxyIPv6HealthTracker::recordFailure(const UUID& proxyID, const std::string& proxyName, HealthInstant now) {
    std::lock_guard lock(mutex_);
    auto& state = states_[proxyID];
    // An empty name does not overwrite one learned earlier.
    if (!proxyName.empty()) {
        state.proxyName = proxyName;
    }
    ++state.consecutiveFailures;
    if (state.consecutiveFailures < failureThreshold) {
        return false;
    }
    // The third failure in a row answers true; while that mark stands, a fourth only moves its
    // start to now and answers false.
    const bool newlyMarked = !state.unhealthySince;
    state.unhealthySince = now;
    return newlyMarked;
}

std::optional<ProxyIPv6HealthVerdict> ProxyIPv6HealthTracker::recordSuccess(const UUID& proxyID,
                                                                            const std::string& proxyName) {
    std::lock_guard lock(mutex_);
    HealthState fresh{0, std::nullopt, proxyName};
    auto found = states_.find(proxyID);
    if (found == states_.end()) {
        states_.emplace(proxyID, std::move(fresh));
        return std::nullopt;
    }
    const HealthState old = std::exchange(found->second, std::move(fresh));
    if (!old.unhealthySince) {
        return std::nullopt;
    }
    // The name stored with the failures is preferred; the caller's fills in if there was none.
    return ProxyIPv6HealthVerdict{proxyID, old.proxyName.empty() ? proxyName : old.proxyName, *old.unhealthySince,
                                  cooldown};
}

ProxyIPv6HealthObservation ProxyIPv6HealthTracker::observe(const UUID& proxyID, HealthInstant now) {
    std::lock_guard lock(mutex_);
    auto found = states_.find(proxyID);
    if (found == states_.end() || !found->second.unhealthySince) {
        return {};
    }
    auto& state = found->second;
    // Marked at 100 s, the proxy is unhealthy at 1899 s and recovered at 1900 s.
    if (secondsBetween(*state.unhealthySince, now) < cooldown) {
        return {true, std::nullopt};
    }
    // The count stays: the next failure marks the proxy again at once.
    ProxyIPv6HealthVerdict verdict{proxyID, state.proxyName, *state.unhealthySince, cooldown};
    state.unhealthySince.reset();
    return {false, verdict};
}

std::vector<ProxyIPv6HealthVerdict> ProxyIPv6HealthTracker::reset() {
    std::lock_guard lock(mutex_);
    std::vector<ProxyIPv6HealthVerdict> verdicts;
    // Marks whose cooldown is over but that no one has observed yet are included.
    for (const auto& [id, state] : states_) {
        if (state.unhealthySince) verdicts.push_back({id, state.proxyName, *state.unhealthySince, cooldown});
    }
    states_.clear();
    // Byte order of the ids is the order of their upper-case texts.
    std::sort(verdicts.begin(), verdicts.end(),
              [](const ProxyIPv6HealthVerdict& a, const ProxyIPv6HealthVerdict& b) { return a.proxyID < b.proxyID; });
    return verdicts;
}

} // namespace muvelo
