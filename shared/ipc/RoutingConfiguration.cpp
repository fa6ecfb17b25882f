/*
 * Codes the whole routing as one JSON object and checks its ids for repeats. The two jobs are
 * separate: from_json does not call repeatedIdentifierProblem, so a caller that relies on unique
 * ids has to ask for the check itself.
 */
#include "shared/ipc/RoutingConfiguration.h"

#include "shared/ipc/LenientListCoding.h"
#include "shared/ipc/TargetCoding.h"
#include "shared/json/Coding.h"

#include <set>

namespace muvelo {

void to_json(nlohmann::json& json, const RoutingConfiguration& value) {
    json::Writer w(json);
    w.set("proxies", value.proxies);
    w.set("proxyServerPaths", value.proxyServerPaths);
    w.set("rules", value.rules);
    writeTarget(w, value.defaultTarget, "defaultMode", "defaultProxyID");
    w.set("directEntries", value.directEntries);
    w.set("proxyGroups", value.proxyGroups);
    w.set("subscriptionEndpoints", value.subscriptionEndpoints);
    w.set("appLocations", value.appLocations);
    w.set("configurationID", value.configurationID);
}

void from_json(const nlohmann::json& json, RoutingConfiguration& value) {
    json::Reader r(json);
    value.proxies = readLenientProxyList(r, "proxies");
    value.proxyServerPaths = r.list<std::string>("proxyServerPaths");
    value.rules = r.list<AppRuleDTO>("rules");
    value.defaultTarget = readTarget(r, "defaultMode", "defaultProxyID");
    // These lists were given an empty default, so a sender may leave the key out and the object's
    // earlier content is still replaced.
    value.directEntries = r.value<std::vector<DirectEntryDTO>>("directEntries", {});
    value.proxyGroups = readLenientGroupList(r, "proxyGroups");
    value.subscriptionEndpoints =
        r.value<std::vector<OwnMeasurementDestinations::Endpoint>>("subscriptionEndpoints", {});
    value.appLocations = r.value<std::map<std::string, std::vector<std::string>>>("appLocations", {});
    value.configurationID = r.optional<UUID>("configurationID");
}

std::optional<std::string> repeatedIdentifierProblem(const std::vector<ProxyProfileDTO>& proxies,
                                                     const std::vector<AppRuleDTO>& rules) {
    // The pointers refer to elements of the caller's vector, which stays unchanged during the
    // call. They let the message name the first holder of an id beside the second.
    std::map<UUID, const ProxyProfileDTO*> proxyByID;
    for (const auto& proxy : proxies) {
        // emplace keeps the entry already there, so on a repeat `at` leads to the earlier proxy.
        // Proxies are checked before rules: if both have repeats, only the proxies are reported.
        const auto [at, added] = proxyByID.emplace(proxy.id, &proxy);
        if (!added) {
            return "two proxies have the id " + proxy.id.uuidString() + " (\"" + at->second->name + "\" and \"" +
                   proxy.name + "\"): each proxy needs an id of its own";
        }
    }
    std::set<UUID> ruleIDs;
    for (const auto& rule : rules) {
        if (!ruleIDs.insert(rule.id).second) {
            return "two rules have the id " + rule.id.uuidString() + ": each rule needs an id of its own";
        }
    }
    return std::nullopt;
}

} // namespace muvelo
