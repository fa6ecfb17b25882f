// Where an outbound reference leads at this moment: proxies with their front chains, direct
// entries, policy groups with their member choice and balancing; the default verdict.

#include "extension/rules/RuleStore.h"

#include "extension/decision/PrivateNetworkReach.h"
#include "extension/rules/RuleStoreText.h"
#include "shared/filters/UnicodeText.h"
#include "shared/logging/PubLog.h"
#include "shared/network/AddressClasses.h"

#include <algorithm>

namespace muvelo {

using rulestore::labelText;
using rulestore::logDefaultRoute;
using rulestore::modeOf;
using rulestore::quotedName;

namespace {

// Hosts reach the balancer in lower case, so "Example.COM" and "example.com" are handed to it as
// the same text.
std::string lowercasedHost(std::string_view text) { return unicode::lowercased(text); }

// A destination written as a bracketed IPv6 literal or with a zone is still an address: the shared
// classifiers take bare literals only.
bool isLocalOrPrivateAddressText(std::string_view host) {
    // "[::1]" has five characters, so substr(1, 3) leaves "::1". The size test comes first because
    // front() and back() are undefined on an empty view.
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // Only text with a colon loses its zone: "fe80::1%en0" becomes "fe80::1". Without a '%', find
    // returns npos and substr keeps the whole text. The brackets must be off already, or cutting
    // "[fe80::1%en0]" would leave an unmatched '['.
    if (host.find(':') != std::string_view::npos) host = host.substr(0, host.find('%'));
    return isLoopbackOrLinkLocalAddress(host) || isPrivateNetworkAddress(host);
}

} // namespace

// Passages are noted before the failure check, so front-chain trouble met on the way is reported
// even when the outbound itself fails. noteUse governs only the groups of the outbound itself;
// groups passed inside front chains are noted by notePassages either way. An empty result means
// the caller has no route to use.
std::optional<ProxyGroupResolution::Resolved> RuleStore::resolveOutbound(const std::optional<UUID>& id, bool noteUse) {
    auto outcome = outbounds_.resolve(id, groupChoices_);
    notePassages(outcome.passages);
    if (outcome.failure) {
        reportGroupFailure(*outcome.failure);
        return std::nullopt;
    }
    if (outcome.resolved && noteUse) noteGroupUses(outcome.resolved->groups);
    return std::move(outcome.resolved);
}

// A passage is either a chain failure or the groups a chain went through. std::get throws on any
// other alternative, so a new kind of passage needs its own branch here.
void RuleStore::notePassages(const std::vector<OutboundResolution::Passage>& passages) {
    for (const auto& passage : passages) {
        if (const auto* failure = std::get_if<OutboundResolution::ChainFailure>(&passage)) {
            reportChainFailure(failure->failure, *failure->proxy);
        } else {
            noteGroupUses(std::get<OutboundResolution::ChainGroups>(passage).groups);
        }
    }
}

// Asks with noteUse false, since this is a question about the target and not a flow taking it. An
// entry that does not resolve leaves the route target empty.
PrivateNetworkReach RuleStore::privateNetworkReach(const OutboundReference& target) {
    std::optional<RouteTarget> resolved;
    if (target.isEntry()) {
        if (auto resolution = resolveOutbound(target.entryID(), false)) resolved = std::move(resolution->target);
    }
    // The namespace qualifier is required: inside the member, the plain name would find this
    // method and hide the free function.
    return muvelo::privateNetworkReach(FlowRoute::fromMode(modeOf(target), resolved));
}

// A null id is mapped to end(), so one comparison covers both "no id" and "not among the
// undecodable". Only a proxy known to have failed decoding gets the text with its name and reason.
std::string RuleStore::missingProxyText(const std::optional<UUID>& id) const {
    const auto bad = id ? undecodableProxies_.find(*id) : undecodableProxies_.end();
    if (bad == undecodableProxies_.end()) return " references missing/disabled proxy";
    return " references proxy " + quotedName(bad->second.name) + ", which could not be read (" + bad->second.reason + ")";
}

// ---- The default verdict ----

bool RuleStore::holdsAppsWithKillSwitch() const { return index_->holdsAppsWithKillSwitch(); }

// Works in two stages: first the default target is resolved, then, if that gave a direct route in
// discovery mode, the discovery fallback may replace route, match level and groups together.
FlowDecision RuleStore::verdict(std::string_view label) {
    const PubLog& log = PubLog::flow();
    const bool logs = !quiet_;
    const OutboundReference target = defaultTarget_;
    std::optional<ProxyGroupResolution::Resolved> resolution;
    if (target.isEntry()) resolution = resolveOutbound(target.entryID(), true);
    FlowDecision decision;
    decision.route = FlowRoute::fromMode(modeOf(target), resolution ? std::optional<RouteTarget>(resolution->target) : std::nullopt);
    // quiet_ silences the log line only; the missing-proxy event is still raised. There is no rule
    // to name here, hence the empty rule id.
    if (target.isEntry() && !resolution) {
        if (logs) log.warning(labelText(label) + missingProxyText(target.entryID()) + " (default rule), blocking");
        reportMissingProxy(target.entryID(), std::nullopt, false);
    }
    if (logs) logDefaultRoute(log, label, decision.route);
    decision.bundleID = std::string(label);
    decision.matchLevel = MatchLevel::defaultRule;
    if (resolution) decision.groups = std::move(resolution->groups);

    // Any default route other than direct returns here, so the fallback never overrides a proxy or
    // a block.
    if (!decision.route.isDirect() || !environment_->isDiscoveryMode()) return decision;
    auto kind = environment_->discoveryFallbackKind();
    if (!kind) return decision;
    OutboundReference fallback = OutboundReference::fromDiscoveryFallback(*kind, environment_->discoveryFallbackProxyID());
    // A direct fallback changes nothing, and the decision keeps the defaultRule match level.
    if (fallback.isDirect()) return decision;
    if (fallback.isBlock()) {
        if (logs) log.infoDiscoveryFallbackBlock(label);
        decision.route = FlowRoute::block();
        decision.matchLevel = MatchLevel::discoveryFallback;
        decision.groups.clear();
        return decision;
    }
    // Direct and block have both returned above, so the reference is taken to name an entry; the
    // dereference depends on that order.
    UUID proxyID = *fallback.entryID();
    // This lookup feeds the log line only; the route comes from resolveOutbound below.
    if (auto proxy = outbounds_.enabledProxy(proxyID); proxy && logs)
        log.infoDeferred([&] { return labelText(label) + " Discovery fallback \u2192 proxy " + (*proxy)->name; });
    auto viaFallback = resolveOutbound(proxyID, true);
    // An unresolved fallback does not leave the earlier direct route in place: the route is
    // rebuilt in proxy mode with no target.
    decision.route = FlowRoute::fromMode(ProxyMode::proxy, viaFallback ? std::optional<RouteTarget>(viaFallback->target) : std::nullopt);
    if (!viaFallback) {
        if (logs) log.warning(labelText(label) + missingProxyText(proxyID) + " (Discovery fallback), blocking");
        reportMissingProxy(proxyID, std::nullopt, true);
    }
    decision.matchLevel = MatchLevel::discoveryFallback;
    decision.groups = viaFallback ? std::move(viaFallback->groups) : std::vector<ProxyGroupDTO>{};
    return decision;
}

// Each proxy id raises one event, whoever meets it first. If the default rule reports id X, a
// later discovery fallback to X stays silent. An empty id counts as a key of its own.
void RuleStore::reportMissingProxy(const std::optional<UUID>& proxyID, const std::optional<UUID>& ruleID,
                                   bool isDiscoveryFallback) {
    if (!reportedUnresolvedProxyIDs_.insert(proxyID).second) return;
    if (isDiscoveryFallback) {
        environment_->startDiscoveryFallbackProxyMissingEvent();
        return;
    }
    // Without a rule id, or with one that no longer finds a rule, the event goes out without app
    // name and bundle id.
    const AppRuleDTO* owner = ruleID ? rule(*ruleID) : nullptr;
    if (!owner) {
        environment_->startRuleProxyMissingEvent(std::nullopt, std::nullopt);
        return;
    }
    // An empty custom name counts as unset, so the app name is used.
    std::string name = owner->customName && !owner->customName->empty() ? *owner->customName : owner->appName;
    environment_->startRuleProxyMissingEvent(std::move(name), owner->bundleID);
}

std::optional<std::pair<std::string, const AppRuleDTO*>> RuleStore::mainRuleForPath(std::string_view path) const {
    // Declared outside the call because resolvedPath may return a view into it, which has to stay
    // valid through the lookup. The found key is then copied, while the rule is handed out as a
    // pointer the caller does not own.
    std::string storage;
    auto found = index_->containingMainRule(index_->resolvedPath(path, storage));
    if (!found) return std::nullopt;
    return std::make_pair(std::string(found->first), found->second);
}

// ---- Front-proxy chains ----

SharedProxyProfile RuleStore::resolveProxyChain(const SharedProxyProfile& proxy) {
    std::vector<OutboundResolution::Passage> passages;
    SharedProxyProfile resolved = outbounds_.resolvingChain(proxy, groupChoices_, passages);
    notePassages(passages);
    return resolved;
}

void RuleStore::reportChainFailure(const ProxyChainResolution::Failure& failure, const ProxyProfileDTO& proxy) {
    // Keyed by proxy and not by reason: a second, different failure of the same proxy stays
    // unlogged until forgetChangedGroups clears the set.
    if (!reportedChainFailures_.insert(proxy.id).second) return;
    PubLog::flow().warning("Proxy " + quotedName(proxy.name) + ": its front proxy cannot be used \u2014 " +
                           failure.description() + "; its connections block");
}

// ---- Policy groups ----

void RuleStore::noteGroupUses(const std::vector<ProxyGroupDTO>& groups) {
    std::vector<UUID> ids;
    // Select groups are left out: tests are started only for the other kinds. groupUses_ then
    // narrows the rest to those due at the current boot time, so a busy group does not start a
    // test for each flow.
    for (const auto& group : groups)
        if (group.kind != ProxyGroupKind::select) ids.push_back(group.id);
    if (ids.empty()) return;
    std::vector<UUID> due = groupUses_.due(ids, environment_->bootNow());
    if (!due.empty()) environment_->startGroupTests(std::move(due));
}

void RuleStore::reportGroupFailure(const ProxyGroupResolution::Failure& failure) {
    using F = ProxyGroupResolution::Failure;
    // An unknown id is left to the caller; verdict, for one, logs and reports the missing entry
    // itself.
    if (std::holds_alternative<F::Unknown>(failure.value)) return;
    if (std::holds_alternative<F::TooDeep>(failure.value)) {
        PubLog::flow().warning("Policy groups nested deeper than " + std::to_string(ProxyGroupResolution::nestingLimit) +
                               " levels \u2014 blocking");
        return;
    }
    bool cycle = std::holds_alternative<F::Cycle>(failure.value);
    // With the two cases above gone, whatever is not a cycle is read as Empty. A further failure
    // kind must be handled before this line, or std::get throws.
    UUID id = cycle ? std::get<F::Cycle>(failure.value)._0 : std::get<F::Empty>(failure.value).groupID;
    if (!reportedGroupFailures_.insert(id).second) return;
    PubLog::flow().warning("Policy group " + quotedName(outbounds_.groupName(id)) + " " +
                           (cycle ? "names itself through its members" : "has no member to use") +
                           " \u2014 the rules naming it block");
}

void RuleStore::applyGroupTestResults(std::unordered_map<UUID, OutboundReference> choices,
                                      std::unordered_map<UUID, std::vector<OutboundReference>> candidates) {
    // Results may name a group deleted since the test began; those are dropped. The pools are
    // stored before the comparison below, so new candidates take effect even when no choice
    // changed.
    std::erase_if(candidates, [&](const auto& entry) { return !outbounds_.groups().contains(entry.first); });
    groupCandidates_ = std::move(candidates);
    std::erase_if(choices, [&](const auto& entry) { return !outbounds_.groups().contains(entry.first); });
    if (choices == groupChoices_) return;
    for (const auto& [id, member] : choices) {
        auto previous = groupChoices_.find(id);
        // The old choices are still in place during this loop, which is what lets the log show the
        // member before and after; the assignment has to stay behind it.
        if (previous != groupChoices_.end() && previous->second == member) continue;
        PubLog::proxy().infoDeferred([&] {
            std::optional<OutboundReference> before;
            if (previous != groupChoices_.end()) before = previous->second;
            return "Policy group " + quotedName(outbounds_.groupName(id)) + ": " + outbounds_.outboundName(before) +
                   " \u2192 " + outbounds_.outboundName(member);
        });
    }
    groupChoices_ = std::move(choices);
    publishSnapshot();
    rebuildDecisionCache();
}

// Picks a member per destination for a decision that passes a balancing group. Every case that
// cannot be balanced returns the decision as it came, with its earlier route.
FlowDecision RuleStore::resolveRoute(FlowDecision decision, std::optional<std::string_view> host, std::string_view app) {
    const ProxyGroupDTO* group = decision.balancingGroup();
    if (!group || !host || host->empty() || !decision.route.isProxy()) return decision;
    if (isLocalOrPrivateAddressText(*host)) return decision;
    auto held = groupCandidates_.find(group->id);
    // A group without stored test candidates is balanced over all its configured members. A stored
    // but empty pool does not fall back to them.
    const std::vector<OutboundReference>& pool = held != groupCandidates_.end() ? held->second : group->members;
    if (pool.empty()) return decision;

    auto pick = balancer_.pick(*group, pool, app, lowercasedHost(*host), environment_->bootNow(),
                               [this](std::size_t count) { return environment_->randomIndex(count); });
    if (!pick || !pick->isEntry()) return decision;
    auto proxy = outbounds_.enabledProxy(pick->entryID());
    if (!proxy) return decision;
    // The picked proxy goes through its own front chain here, which also notes that chain's groups
    // and failures.
    decision.route = FlowRoute::proxy(resolveProxyChain(*proxy));
    return decision;
}

// Expects the group map from before the update, with outbounds_ already holding the new one. A
// rename keeps the group's state; a change of members, even of their order, or of kind drops it,
// as does removal.
void RuleStore::forgetChangedGroups(const ProxyGroupMap& previous) {
    const ProxyGroupMap& groups = outbounds_.groups();
    for (const auto& [id, old] : previous) {
        auto now = groups.find(id);
        if (now != groups.end() && now->second.members == old.members && now->second.kind == old.kind) continue;
        groupChoices_.erase(id);
        groupCandidates_.erase(id);
        balancer_.forget(id);
    }
    // Cleared on every update, so a failure that persists is logged once more under the new
    // configuration.
    reportedGroupFailures_.clear();
    reportedChainFailures_.clear();
}

std::set<UUID> RuleStore::changedGroupIDs(const ProxyGroupMap& previous) const {
    std::set<UUID> changed;
    for (const auto& [id, group] : outbounds_.groups()) {
        auto before = previous.find(id);
        // A new group has no earlier member to switch from. Unlike forgetChangedGroups, the test
        // below also counts a changed selection.
        if (before == previous.end()) continue;
        if (before->second.selection != group.selection || before->second.members != group.members ||
            before->second.kind != group.kind)
            changed.insert(id);
    }
    return changed;
}

void RuleStore::handleMemberSwitches(const std::set<UUID>& ids) {
    auto switches = outbounds_.memberSwitches(ids, groupChoices_);
    if (switches.empty()) return;
    const auto generation = static_cast<std::uint64_t>(environment_->routingGeneration());
    std::unordered_map<UUID, std::string> names;
    for (const auto& [id, group] : outbounds_.groups()) names.emplace(id, group.name);
    for (const auto& [id, count] : environment_->groupsSwitched(switches, generation, names)) {
        PubLog::proxy().infoDeferred([&, id = id, count = count] {
            return "Policy group " + quotedName(outbounds_.groupName(id)) + " switched to " +
                   outbounds_.outboundName(switches.at(id)) + ": " +
                   std::to_string(count) + " connection(s) through its previous member interrupted";
        });
    }
}

void RuleStore::resetGroupState() {
    groupCandidates_.clear();
    balancer_.reset();
    groupUses_.reportedAt.clear();
    // Candidates and balancer state are read per flow in resolveRoute, so only dropped choices
    // call for a new snapshot and decision cache.
    if (groupChoices_.empty()) return;
    groupChoices_.clear();
    publishSnapshot();
    rebuildDecisionCache();
}

} // namespace muvelo
