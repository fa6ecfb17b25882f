#pragma once

// What relayed traffic is counted for: configuration, rule, app, the way out and the exit.

#include "platform/foundation/UUID.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo {

// How the flow found its rule.
enum class TrafficRuleKind { rule, childRule, parentInherit, hostInherit, prefix, defaultRule, discoveryFallback };

// How the traffic left.
enum class TrafficOutcome { proxied, direct, directEntry, directFallback, blocked };

std::string_view rawValue(TrafficRuleKind value);
std::optional<TrafficRuleKind> trafficRuleKindFromRawValue(std::string_view text);
const std::vector<TrafficRuleKind>& trafficRuleKindAllCases();

std::string_view rawValue(TrafficOutcome value);
std::optional<TrafficOutcome> trafficOutcomeFromRawValue(std::string_view text);
const std::vector<TrafficOutcome>& trafficOutcomeAllCases();

struct TrafficAttribution {
    std::optional<UUID> configurationID;
    std::optional<UUID> ruleID;
    TrafficRuleKind ruleKind = TrafficRuleKind::defaultRule;
    // The rule whose Target Hosts filter the destination missed.
    std::optional<UUID> filterMissRuleID;
    std::string process = "unknown";
    std::optional<std::string> parentProcess;
    TrafficOutcome outcome = TrafficOutcome::direct;
    // The first policy group passed, else the route's proxy or direct entry.
    std::optional<UUID> targetID;
    std::vector<UUID> groupPath;  // order matters: another order is another attribution
    std::optional<UUID> exitID;

    friend bool operator==(const TrafficAttribution&, const TrafficAttribution&) = default;
};

void to_json(nlohmann::json& json, const TrafficRuleKind& value);
void from_json(const nlohmann::json& json, TrafficRuleKind& value);
void to_json(nlohmann::json& json, const TrafficOutcome& value);
void from_json(const nlohmann::json& json, TrafficOutcome& value);
void to_json(nlohmann::json& json, const TrafficAttribution& value);
void from_json(const nlohmann::json& json, TrafficAttribution& value);

} // namespace muvelo

template <>
struct std::hash<muvelo::TrafficAttribution> {
    std::size_t operator()(const muvelo::TrafficAttribution& value) const noexcept;
};
