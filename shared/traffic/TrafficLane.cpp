/*
 * Derives, on a copy, the attribution that a flow's bytes count for on a given lane or after a
 * fallback to direct, and hashes lanes by the same two fields their equality compares.
 */
#include "shared/traffic/TrafficLane.h"

#include "shared/traffic/TrafficHashing.h"

namespace muvelo {

TrafficAttribution laneAttribution(const TrafficAttribution& flow, const TrafficLane& lane) {
    TrafficAttribution derived = flow;
    switch (lane.kind()) {
    case TrafficLane::Kind::route:
        break;
    case TrafficLane::Kind::directInstead:
        derived.outcome = TrafficOutcome::direct;
        derived.targetID.reset();
        derived.exitID.reset();
        derived.groupPath.clear();
        break;
    case TrafficLane::Kind::filterMissed:
        // Must come before ruleID is cleared, so the miss stays traceable: a flow with rule R ends
        // with filterMissRuleID R, no ruleID and the kind defaultRule.
        derived.filterMissRuleID = flow.ruleID;
        derived.ruleID.reset();
        derived.ruleKind = TrafficRuleKind::defaultRule;
        derived.groupPath.clear();
        if (const auto& proxy = lane.defaultRoute().proxyID()) {
            derived.outcome = TrafficOutcome::proxied;
            // The default route names one proxy and no group, so target and exit are the same ID.
            derived.targetID = *proxy;
            derived.exitID = *proxy;
        } else {
            derived.outcome = TrafficOutcome::direct;
            derived.targetID.reset();
            derived.exitID.reset();
        }
        break;
    }
    return derived;
}

TrafficAttribution directFallbackAttribution(const TrafficAttribution& flow) {
    TrafficAttribution fallback = flow;
    fallback.outcome = TrafficOutcome::directFallback;
    fallback.exitID.reset();
    return fallback;
}

} // namespace muvelo

std::size_t std::hash<muvelo::TrafficLane>::operator()(const muvelo::TrafficLane& lane) const noexcept {
    std::size_t seed = 0;
    muvelo::traffic_hash::combine(seed, static_cast<std::size_t>(lane.kind()));
    muvelo::traffic_hash::combineValue(seed, lane.defaultRoute().proxyID());
    return seed;
}
