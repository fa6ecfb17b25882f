#pragma once

// The flows the traffic benchmarks fill their ledgers with: one program each, three rules, one exit.

#include "platform/foundation/UUID.h"
#include "shared/traffic/TrafficAttribution.h"

#include <cstddef>
#include <string>
#include <vector>

namespace muvelo::bench {

inline TrafficAttribution flowAttribution(std::size_t i, const std::vector<UUID>& rules, const UUID& exit) {
    TrafficAttribution attribution;
    attribution.process = "com.example.app" + std::to_string(i);
    attribution.ruleID = rules[i % rules.size()];
    attribution.ruleKind = TrafficRuleKind::rule;
    attribution.outcome = TrafficOutcome::proxied;
    attribution.targetID = exit;
    attribution.exitID = exit;
    return attribution;
}

inline std::string hostOf(std::size_t i) { return "host" + std::to_string(i) + ".example.com"; }

} // namespace muvelo::bench
