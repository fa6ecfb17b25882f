/*
 * Converts a rule record to and from JSON and picks out the rules that take effect. Both
 * converters use the same key names, so a key renamed in one has to be renamed in the other. The
 * single target of a rule travels as two keys, split on writing and joined again on reading. The
 * filter works on plain records, needs no JSON, and follows one parent link at most.
 */
#include "shared/model/AppRuleDTO.h"

#include "shared/json/Coding.h"

#include <unordered_set>

namespace muvelo {

void to_json(nlohmann::json& j, const AppRuleDTO& v) {
    json::Writer w(j);
    w.set("id", v.id);
    w.set("bundleID", v.bundleID);
    w.set("appName", v.appName);
    w.set("customName", v.customName);
    w.set("isEnabled", v.isEnabled);
    // Whatever is neither an entry nor direct is written as block, so a further kind of target
    // would also come out as block until it gets its own test here.
    ProxyMode mode = v.target.isEntry() ? ProxyMode::proxy : v.target.isDirect() ? ProxyMode::direct : ProxyMode::block;
    w.set("proxyMode", mode);
    w.set("appPath", v.appPath);
    w.set("targetProxyID", v.target.entryID());
    w.set("parentRuleID", v.parentRuleID);
    w.set("configurationID", v.configurationID);
    w.set("appType", v.appType);
    w.set("childrenInherit", v.childrenInherit);
    w.set("spawnedProcessesInherit", v.spawnedProcessesInherit);
    w.set("killSwitch", v.killSwitch);
    w.set("matchCount", v.matchCount);
    w.set("lastMatchTime", v.lastMatchTime);
    w.set("createdAt", v.createdAt);
    w.set("targetHosts", v.targetHosts);
    w.set("targetPorts", v.targetPorts);
}

void from_json(const nlohmann::json& j, AppRuleDTO& v) {
    json::Reader r(j);
    v.id = r.required<UUID>("id");
    v.bundleID = r.required<std::string>("bundleID");
    v.appName = r.required<std::string>("appName");
    v.customName = r.optional<std::string>("customName");
    v.isEnabled = r.required<bool>("isEnabled");
    auto mode = r.required<ProxyMode>("proxyMode");
    auto targetProxyID = r.optional<UUID>("targetProxyID");
    // Both keys are read before this call because the target is built from the pair; neither is
    // kept in the record by itself.
    v.target = OutboundReference::fromMode(mode, targetProxyID);
    v.appPath = r.optional<std::string>("appPath");
    v.parentRuleID = r.optional<UUID>("parentRuleID");
    v.configurationID = r.optional<UUID>("configurationID");
    v.appType = r.required<AppType>("appType");
    v.childrenInherit = r.required<bool>("childrenInherit");
    // This flag and killSwitch are read with false as the fallback, while the other flags are
    // required.
    v.spawnedProcessesInherit = r.value("spawnedProcessesInherit", false);
    v.killSwitch = r.value("killSwitch", false);
    v.matchCount = r.required<int64_t>("matchCount");
    v.lastMatchTime = r.optional<Date>("lastMatchTime");
    v.createdAt = r.required<Date>("createdAt");
    v.targetHosts = r.optional<std::string>("targetHosts");
    v.targetPorts = r.optional<std::string>("targetPorts");
}

std::vector<AppRuleDTO> filterRulesByParentChain(const std::vector<AppRuleDTO>& rules) {
    // The ids are collected in a pass of their own because a child may stand before its parent in
    // the input.
    std::unordered_set<UUID> enabledTopLevel;
    for (const auto& rule : rules)
        if (rule.isEnabled && !rule.parentRuleID) enabledTopLevel.insert(rule.id);

    std::vector<AppRuleDTO> kept;
    for (const auto& rule : rules) {
        if (!rule.isEnabled) continue;
        // Take A as top-level, B with parent A and C with parent B, all enabled. The set holds
        // only A, so A and B are kept and C is dropped. A disabled or absent parent drops its
        // children in the same way.
        if (!rule.parentRuleID || enabledTopLevel.count(*rule.parentRuleID)) kept.push_back(rule);
    }
    return kept;
}

} // namespace muvelo
