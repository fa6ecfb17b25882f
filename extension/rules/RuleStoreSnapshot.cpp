/*
 * Holds an immutable picture of the rules and answers path, identifier and flow questions from it
 * without the store. rebuild turns candidates into entries sorted by length and indexes them, and
 * pathVerdict searches that index. Each setter builds its part first and then hands it to publish,
 * which copies the current set of pointers under a lock, replaces the changed ones and stores the
 * result atomically. Readers load that set once and keep it alive by holding it, so published
 * parts must not be modified. Flow decisions go from the matched rule to a prefix rule and then to
 * the default.
 */
#include "extension/rules/RuleStoreSnapshot.h"

#include "extension/rules/SymlinkPaths.h"
#include "shared/filters/UnicodeText.h"
#include "shared/logging/PubLog.h"

#include <algorithm>

namespace muvelo {

namespace {

std::string_view modeWord(ProxyMode mode) { return rawValue(mode); }

} // namespace

// ---- Queries ----

PathVerdict SnapshotState::pathVerdict(std::string_view path, const PrivateNetworkReach* fallbackReach) const {
    // A caller may supply its own reach to stand in for the published default; null selects the
    // default.
    const PrivateNetworkReach& fallback = fallbackReach ? *fallbackReach : defaults().privateReach;
    if (auto hit = rules().entryByPath.covering(path)) {
        const PathEntry& entry = rules().entries[*hit->value];
        bool exact = hit->exact;
        PathVerdict verdict;
        // Without an active rule the entry still reports its reach and filter, but not the flags
        // that need a rule in force: an entry with killSwitch true and hasActiveRule false yields
        // directRule and killSwitch false.
        bool specific = entry.hasActiveRule;
        verdict.coverage = specific ? RuleCoverage::specific : RuleCoverage::directRule;
        verdict.privateReach = entry.privateReach.withFallback(entry.hasFilter, fallback);
        verdict.spawnedProcessesInherit = specific && entry.spawnedProcessesInherit;
        verdict.killSwitch = specific && entry.killSwitch;
        verdict.hasFilter = entry.hasFilter;
        verdict.isExactPath = exact;
        return verdict;
    }
    PathVerdict none;
    none.privateReach = fallback;
    return none;
}

std::optional<PathVerdict> SnapshotState::identifierVerdict(std::string_view identifier,
                                                            const PrivateNetworkReach* fallbackReach) const {
    // No match returns nullopt, whereas pathVerdict always returns a verdict; the caller can thus
    // go on to another lookup.
    auto it = rules().identifierRules.find(identifier);
    if (it == rules().identifierRules.end()) return std::nullopt;
    const IdentifierRule& rule = it->second;
    const PrivateNetworkReach& fallback = fallbackReach ? *fallbackReach : defaults().privateReach;
    PathVerdict verdict;
    verdict.coverage = rule.hasActiveRule ? RuleCoverage::specific : RuleCoverage::directRule;
    verdict.privateReach = rule.privateReach.withFallback(rule.hasFilter, fallback);
    verdict.spawnedProcessesInherit = rule.hasActiveRule && rule.spawnedProcessesInherit;
    verdict.killSwitch = rule.hasActiveRule && rule.killSwitch;
    verdict.hasFilter = rule.hasFilter;
    return verdict;
}

SnapshotRuleDecision SnapshotState::decide(std::string_view label, std::optional<std::string_view> executablePath,
                                           std::optional<std::string_view> scriptPath,
                                           const std::optional<HostIdentity>& host,
                                           std::optional<std::string_view> destinationHost,
                                           std::optional<std::uint16_t> port, std::span<const std::string> names,
                                           bool logsMatch) const {
    return decideMatched(rules().index->match(label, executablePath, scriptPath, host, logsMatch), label,
                         executablePath, host, destinationHost, port, names);
}

SnapshotRuleDecision SnapshotState::decideMatched(RuleIndex::Match match, std::string_view label,
                                                  std::optional<std::string_view> executablePath,
                                                  const std::optional<HostIdentity>& host,
                                                  std::optional<std::string_view> destinationHost,
                                                  std::optional<std::uint16_t> port,
                                                  std::span<const std::string> names) const {
    // The index is read from this same state, so a match passed to decideMatched must come from
    // this state's ruleIndex(); its rule ids are looked up here.
    const RuleIndex& index = *rules().index;
    SnapshotRuleDecision decision;
    decision.match = match;
    const AppRuleDTO* rule = decision.match.rule;
    // With no rule, killSwitch keeps its initial false and the default target applies.
    if (!rule) {
        decision.target = defaults().target;
        return decision;
    }
    decision.target = rule->target;
    // A direct target never carries the kill switch, whatever the rule says.
    decision.killSwitch = rule->killSwitch && !rule->target.isDirect();
    if (!destinationHost || !port) return decision;
    if (!index.isDisabled(rule->id)) {
        const CompiledFilter* filter = index.filter(rule->id);
        // A rule without Target Hosts covers every destination, so its target stands.
        if (!filter || filter->isEmpty()) return decision;
        // The result counts from the destination itself: 0 is the destination and leaves
        // matchedVia unset, while 2 is the second further name and becomes matchedVia 1, that is
        // names[1].
        if (auto through = filter->test(*destinationHost, *port, names)) {
            if (*through > 0) decision.matchedVia = *through - 1;
            return decision;
        }
    }
    // Reached when the rule is disabled or its filter missed. The host's bundle id takes part in
    // the match key, so the prefix lookup can depend on the hosting app as well as on the label.
    std::optional<std::string_view> hostID;
    if (host) hostID = host->bundleID;
    auto matchKey = BundleIDPrefix::matchKey(label, pathHasXPCComponent(executablePath.value_or("")), hostID);
    decision.fellFrom = rule;
    decision.fallbackRule = index.prefixRule(matchKey);
    if (decision.fallbackRule) {
        decision.target = decision.fallbackRule->target;
        // The kill switch is worked out anew from the prefix rule; the value set from the matched
        // rule no longer applies.
        decision.killSwitch = decision.fallbackRule->killSwitch && !decision.target.isDirect();
    } else {
        decision.target = defaults().target;
        // Undoes the value set above, since the default carries no kill switch.
        decision.killSwitch = false;
    }
    return decision;
}

// The third field tells the two outcomes apart: true for a prefix rule, false for the default,
// which also reports no kill switch.
SnapshotFallback SnapshotState::fallback(std::optional<std::string_view> matchKey) const {
    if (!rules().prefixRules.empty() && matchKey) {
        if (const PrefixRule* rule = rules().prefixRules.lookup(matchKey))
            return SnapshotFallback{rule->mode, rule->privateReach, true, rule->holdsKillSwitch};
    }
    return SnapshotFallback{defaults().mode, defaults().privateReach, false, false};
}

// ---- The published snapshot ----

RuleStoreSnapshot::RuleStoreSnapshot() {
    // Every part starts as an empty object and not as null, because the readers dereference the
    // pointers without a check. A part added to Parts needs its initial value here too.
    auto parts = std::make_shared<Parts>();
    parts->rules = std::make_shared<const SnapshotState::Rules>();
    parts->defaults = std::make_shared<const SnapshotState::Default>();
    parts->proxyServerPaths = std::make_shared<const std::set<std::string, std::less<>>>();
    parts->ownMeasurement = std::make_shared<const OwnMeasurementDestinations>(
        OwnMeasurementDestinations(std::vector<OwnMeasurementDestinations::Endpoint>{}, {}, {}));
    parts->proxyServerNames = std::make_shared<const ProxyServerNames>();
    parts->localProxyPorts = std::make_shared<const std::set<std::uint16_t>>();
    current_.store(std::move(parts));
}

// Takes a callable that edits a private copy of the pointers. It runs with publishLock_ held, so
// it must not call publish again: std::mutex is not recursive.
template <class Change>
void RuleStoreSnapshot::publish(Change&& change) {
    std::lock_guard lock(publishLock_);
    // A relaxed load is enough because earlier stores were made under this same lock, which
    // already orders them.
    auto next = std::make_shared<Parts>(*current_.load(std::memory_order_relaxed));
    change(*next);
    // The release store pairs with the acquire loads in the readers, so whoever sees the new
    // pointer also sees the finished parts behind it.
    current_.store(std::move(next), std::memory_order_release);
}

// The pointer reaches into the published rules and is valid only while a state sharing them is
// held.
const PublishedEntryRoute* SnapshotState::entryRoute(const UUID& entryID) const {
    auto it = rules().entryRoutes.find(entryID);
    return it == rules().entryRoutes.end() ? nullptr : &it->second;
}

std::unordered_map<UUID, PublishedEntryRoute> RuleStoreSnapshot::publishedEntryRoutes(
    const OutboundResolution& outbounds, const OutboundResolution::MemberChoices& choices) {
    auto selectOnly = [](const std::vector<ProxyGroupDTO>& groups) {
        return std::all_of(groups.begin(), groups.end(),
                           [](const ProxyGroupDTO& group) { return group.kind == ProxyGroupKind::select; });
    };
    std::unordered_map<UUID, PublishedEntryRoute> routes;
    // A return here skips just this id, which then has no published route and is left to the
    // store. Only outbounds that end in a proxy get through.
    auto publish = [&](const UUID& id) {
        auto outcome = outbounds.resolve(id, choices);
        if (outcome.failure || !outcome.resolved) return;
        if (!std::holds_alternative<RouteTarget::Proxy>(outcome.resolved->target.value)) return;
        if (!selectOnly(outcome.resolved->groups)) return;
        for (const auto& passage : outcome.passages) {
            const auto* groups = std::get_if<OutboundResolution::ChainGroups>(&passage);
            // A chain failure yields a null pointer here and so rules the entry out, as does a
            // chain through any group that is not a select group.
            if (!groups || !selectOnly(groups->groups)) return;
        }
        routes.emplace(id, PublishedEntryRoute{FlowRoute::fromMode(ProxyMode::proxy, outcome.resolved->target),
                                               std::move(outcome.resolved->groups)});
    };
    for (const auto& [id, proxy] : outbounds.proxies()) publish(id);
    for (const auto& [id, group] : outbounds.groups()) publish(id);
    return routes;
}

void RuleStoreSnapshot::setLocalProxyPorts(std::set<std::uint16_t> ports) {
    // The part is built before publish takes the lock, which is then held only for copying and
    // swapping pointers.
    auto part = std::make_shared<const std::set<std::uint16_t>>(std::move(ports));
    publish([&](Parts& parts) { parts.localProxyPorts = std::move(part); });
}

SnapshotState RuleStoreSnapshot::state() const {
    SnapshotState state;
    state.parts_ = current_.load(std::memory_order_acquire);
    return state;
}

void RuleStoreSnapshot::rebuild(const std::vector<PathCandidate>& candidates, ProxyMode defaultMode,
                                PrivateNetworkReach defaultReach, bool anyRuleInheritsSpawnedProcesses,
                                PrefixRuleTable<SnapshotState::PrefixRule> prefixRules,
                                TextMap<SnapshotState::IdentifierRule> identifierRules,
                                bool hasInterceptingIdentifierRules,
                                const std::map<std::string, std::vector<std::string>>& appLocations,
                                std::shared_ptr<const RuleIndex> index, OutboundReference defaultTarget,
                                std::unordered_map<UUID, PublishedEntryRoute> entryRoutes) {
    auto rules = std::make_shared<SnapshotState::Rules>();
    rules->entryRoutes = std::move(entryRoutes);
    for (const auto& candidate : candidates) {
        // If an empty path were kept as it is, its containment prefix would be "/", which every
        // absolute path starts with.
        if (candidate.path.empty()) continue;
        SnapshotState::PathEntry entry;
        entry.path = resolvingSymlinks(candidate.path);
        // The closing slash stops a name from covering a longer neighbour: "/Applications/A.app/"
        // is no prefix of "/Applications/A.app2". The root path already ends in a slash and is
        // left alone.
        entry.containmentPrefix = entry.path.ends_with('/') ? entry.path : entry.path + "/";
        entry.hasActiveRule = candidate.hasActiveRule;
        entry.privateReach = candidate.privateReach;
        entry.spawnedProcessesInherit = candidate.spawnedProcessesInherit;
        entry.hasFilter = candidate.hasFilter;
        entry.killSwitch = candidate.killSwitch;
        rules->entries.push_back(std::move(entry));
    }
    // Length is counted in Unicode scalars, not bytes. The sort is stable, so candidates that
    // resolve to the same path keep their given order and the earlier one comes first.
    std::stable_sort(rules->entries.begin(), rules->entries.end(), [](const auto& a, const auto& b) {
        return unicode::scalarCount(a.path) > unicode::scalarCount(b.path);
    });
    // The table stores positions in the vector, so it is filled after the sort; moving an entry
    // later would make it point at the wrong one.
    for (std::size_t i = 0; i < rules->entries.size(); ++i) rules->entryByPath.add(rules->entries[i].path, i);
    // A null index keeps the empty one that Rules starts with, as ruleIndex() dereferences it
    // unchecked.
    if (index) rules->index = std::move(index);
    // Has to run before identifierRules is moved below. Only apps with an identifier rule are
    // kept, which spares the link resolution for the others.
    if (!identifierRules.empty()) {
        for (const auto& [identifier, paths] : appLocations) {
            if (!identifierRules.contains(identifier)) continue;
            for (const auto& path : paths)
                if (!path.empty()) rules->appLocations.insert_or_assign(resolvingSymlinks(path), identifier);
        }
    }
    rules->anyRuleInheritsSpawnedProcesses = anyRuleInheritsSpawnedProcesses;
    rules->prefixRules = std::move(prefixRules);
    rules->identifierRules = std::move(identifierRules);
    rules->hasInterceptingIdentifierRules = hasInterceptingIdentifierRules;
    auto defaults = std::make_shared<const SnapshotState::Default>(
        SnapshotState::Default{defaultMode, defaultReach, std::move(defaultTarget)});
    std::shared_ptr<const SnapshotState::Rules> published = rules;
    // Both parts go out in one publication, so no reader pairs new rules with the old default.
    // They are copied and not moved because the log below still reads them.
    publish([&](Parts& parts) {
        parts.rules = published;
        parts.defaults = defaults;
    });
    PubLog::ipc().infoDeferred([&] {
        std::size_t active = 0, privateRouting = 0, spawned = 0, killSwitch = 0;
        for (const auto& entry : published->entries) {
            active += entry.hasActiveRule;
            privateRouting += !entry.privateReach.isBypass();
            spawned += entry.spawnedProcessesInherit;
            // Counted as pathVerdict reports it, only with an active rule; the spawned count takes
            // the raw flag.
            killSwitch += entry.hasActiveRule && entry.killSwitch;
        }
        return "Snapshot rebuilt: " + std::to_string(published->entries.size()) + " path entries (active=" +
               std::to_string(active) + ", privateRouting=" + std::to_string(privateRouting) +
               ", spawnedInherit=" + std::to_string(spawned) + ", killSwitch=" + std::to_string(killSwitch) +
               ", prefixRules=" + std::to_string(published->prefixRules.size()) +
               ", identifierRules=" + std::to_string(published->identifierRules.size()) +
               ", appLocations=" + std::to_string(published->appLocations.size()) +
               ", defaultMode=" + std::string(modeWord(defaults->mode)) +
               ", defaultPrivateReach=" + defaults->privateReach.description() + ")";
    });
}

void RuleStoreSnapshot::setProxyServerPaths(std::set<std::string, std::less<>> paths) {
    auto part = std::make_shared<const std::set<std::string, std::less<>>>(std::move(paths));
    publish([&](Parts& parts) { parts.proxyServerPaths = std::move(part); });
}

void RuleStoreSnapshot::setOwnMeasurement(OwnMeasurementDestinations destinations) {
    auto part = std::make_shared<const OwnMeasurementDestinations>(std::move(destinations));
    publish([&](Parts& parts) { parts.ownMeasurement = std::move(part); });
}

void RuleStoreSnapshot::setProxyServerNames(ProxyServerNames names) {
    auto part = std::make_shared<const ProxyServerNames>(std::move(names));
    publish([&](Parts& parts) { parts.proxyServerNames = std::move(part); });
}

// Leaves the rules untouched. fallback() reads the mode while decideMatched() reads the target, so
// callers need to pass two that agree.
void RuleStoreSnapshot::setDefault(ProxyMode mode, PrivateNetworkReach reach, OutboundReference target) {
    auto part = std::make_shared<const SnapshotState::Default>(SnapshotState::Default{mode, std::move(reach), std::move(target)});
    publish([&](Parts& parts) { parts.defaults = std::move(part); });
}

bool RuleStoreSnapshot::isProxyServerPath(std::string_view path) const {
    if (path.empty()) return false;
    // The local reference keeps this publication alive during the search, even if a writer swaps
    // in another. The path must equal a stored one exactly; links and containing folders are not
    // considered.
    const auto parts = current_.load(std::memory_order_acquire);
    return parts->proxyServerPaths->find(path) != parts->proxyServerPaths->end();
}

// The keys had their links resolved in rebuild, so a path that still goes through a link finds
// nothing. The identifier is returned as a copy because the publication may be released on return.
std::optional<std::string> RuleStoreSnapshot::appLocation(std::string_view path) const {
    const auto parts = current_.load(std::memory_order_acquire);
    const auto& locations = parts->rules->appLocations;
    auto it = locations.find(path);
    if (it == locations.end()) return std::nullopt;
    return it->second;
}

} // namespace muvelo
