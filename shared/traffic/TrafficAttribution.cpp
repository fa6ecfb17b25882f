/*
 * Maps the two traffic enums to and from fixed texts, writes and reads a TrafficAttribution as
 * JSON, and hashes one so it can be a key. Each enum has a single text table, and its raw values,
 * case list and JSON conversions all go through that table. The attribution's to_json and
 * from_json name the same ten keys, and its hash takes in the same ten fields that the defaulted
 * equality compares.
 */
#include "shared/traffic/TrafficAttribution.h"

#include "shared/json/Coding.h"
#include "shared/traffic/TrafficHashing.h"

namespace muvelo {
namespace {

const json::EnumTexts<TrafficRuleKind>& ruleKindTexts() {
    using K = TrafficRuleKind;
    // Built once on the first call, even when several threads call together. rawValue dereferences
    // what text() finds, so a new kind must be added to the enum and to this table together.
    static const json::EnumTexts<K> texts("TrafficRuleKind", {{K::rule, "rule"},
                                                              {K::childRule, "childRule"},
                                                              {K::parentInherit, "parentInherit"},
                                                              {K::hostInherit, "hostInherit"},
                                                              {K::prefix, "prefix"},
                                                              {K::defaultRule, "defaultRule"},
                                                              {K::discoveryFallback, "discoveryFallback"}});
    return texts;
}

const json::EnumTexts<TrafficOutcome>& outcomeTexts() {
    using O = TrafficOutcome;
    // These texts are also the JSON form, so after one is renamed, JSON written earlier no longer
    // decodes to that outcome.
    static const json::EnumTexts<O> texts("TrafficOutcome", {{O::proxied, "proxied"},
                                                             {O::direct, "direct"},
                                                             {O::directEntry, "directEntry"},
                                                             {O::directFallback, "directFallback"},
                                                             {O::blocked, "blocked"}});
    return texts;
}

} // namespace

std::string_view rawValue(TrafficRuleKind value) { return *ruleKindTexts().text(value); }
// Optional because a text may match no entry, unlike the enumerators that rawValue takes.
std::optional<TrafficRuleKind> trafficRuleKindFromRawValue(std::string_view text) {
    return ruleKindTexts().value(text);
}
const std::vector<TrafficRuleKind>& trafficRuleKindAllCases() {
    // Static, so the returned reference stays valid after the call.
    static const std::vector<TrafficRuleKind> cases = ruleKindTexts().allCases();
    return cases;
}

std::string_view rawValue(TrafficOutcome value) { return *outcomeTexts().text(value); }
std::optional<TrafficOutcome> trafficOutcomeFromRawValue(std::string_view text) {
    return outcomeTexts().value(text);
}
const std::vector<TrafficOutcome>& trafficOutcomeAllCases() {
    static const std::vector<TrafficOutcome> cases = outcomeTexts().allCases();
    return cases;
}

void to_json(nlohmann::json& json, const TrafficRuleKind& value) { ruleKindTexts().encode(json, value); }
void from_json(const nlohmann::json& json, TrafficRuleKind& value) { value = ruleKindTexts().decode(json); }
void to_json(nlohmann::json& json, const TrafficOutcome& value) { outcomeTexts().encode(json, value); }
void from_json(const nlohmann::json& json, TrafficOutcome& value) { value = outcomeTexts().decode(json); }

void to_json(nlohmann::json& json, const TrafficAttribution& value) {
    json::Writer w(json);
    // The keys must stay the same as those from_json reads, or a value written here is not found
    // again.
    w.set("configurationID", value.configurationID);
    w.set("ruleID", value.ruleID);
    w.set("ruleKind", value.ruleKind);
    w.set("filterMissRuleID", value.filterMissRuleID);
    w.set("process", value.process);
    w.set("parentProcess", value.parentProcess);
    w.set("outcome", value.outcome);
    w.set("targetID", value.targetID);
    w.set("groupPath", value.groupPath);
    w.set("exitID", value.exitID);
}

void from_json(const nlohmann::json& json, TrafficAttribution& value) {
    json::Reader r(json);
    value.configurationID = r.optional<UUID>("configurationID");
    value.ruleID = r.optional<UUID>("ruleID");
    value.ruleKind = r.required<TrafficRuleKind>("ruleKind");
    value.filterMissRuleID = r.optional<UUID>("filterMissRuleID");
    value.process = r.required<std::string>("process");
    value.parentProcess = r.optional<std::string>("parentProcess");
    value.outcome = r.required<TrafficOutcome>("outcome");
    value.targetID = r.optional<UUID>("targetID");
    value.groupPath = r.list<UUID>("groupPath");
    value.exitID = r.optional<UUID>("exitID");
}

} // namespace muvelo

std::size_t std::hash<muvelo::TrafficAttribution>::operator()(const muvelo::TrafficAttribution& v) const noexcept {
    using namespace muvelo::traffic_hash;
    std::size_t seed = 0;
    combineValue(seed, v.configurationID);
    combineValue(seed, v.ruleID);
    // The enumerator's number goes in, so the hash changes when the enum is reordered. It serves
    // within one run of the program and is not a value to store.
    combine(seed, static_cast<std::size_t>(v.ruleKind));
    combineValue(seed, v.filterMissRuleID);
    combineValue(seed, v.process);
    combineValue(seed, v.parentProcess);
    combine(seed, static_cast<std::size_t>(v.outcome));
    combineValue(seed, v.targetID);
    // Each step mixes in the seed so far, so the same groups in another order give another hash,
    // in line with operator==.
    for (const auto& id : v.groupPath) combineValue(seed, id);
    // An empty path still mixes in its size of 0.
    combine(seed, v.groupPath.size());
    combineValue(seed, v.exitID);
    return seed;
}
