// The store's side of the rule index: building it on a change, the snapshot inputs, and the rule
// paths that run through symbolic links.

#include "extension/rules/RuleStore.h"

#include "extension/decision/PrivateNetworkReach.h"
#include "extension/rules/RuleStoreText.h"
#include "shared/logging/PubLog.h"

#include <algorithm>

namespace muvelo {

using rulestore::modeWord;

namespace {

bool hasAppPath(const AppRuleDTO& rule) { return rule.appPath && !rule.appPath->empty(); }

} // namespace

void RuleStore::rebuildIndex() {
    ++filterSnapshotVersion_;
    index_ = RuleIndex::build(rules_, ruleOrder_, symlinkTargetHistory_);
    publishSnapshot();
    refreshSymlinkWatch();
    const RuleIndex::Counts& built = index_->counts();
    PubLog::IndexCounts counts;
    counts.main = built.main;
    counts.child = built.child;
    counts.paths = built.paths;
    counts.exactPaths = built.exactPaths;
    counts.fromEarlierTargets = built.fromEarlierTargets;
    counts.prefixes = built.prefixes;
    counts.filters = built.filters;
    counts.filterVersion = filterSnapshotVersion_;
    PubLog::ipc().infoIndexesRebuilt(counts);
}

FlowRoute RuleStore::routeOfTarget(const OutboundReference& target) {
    if (!target.isEntry()) return FlowRoute::fromMode(rulestore::modeOf(target), std::nullopt);
    auto resolution = resolveOutbound(target.entryID(), false);
    return FlowRoute::fromMode(ProxyMode::proxy, resolution ? std::optional<RouteTarget>(resolution->target) : std::nullopt);
}

void RuleStore::publishSnapshot() {
    std::vector<RuleStoreSnapshot::PathCandidate> candidates;
    const RuleIndex& index = *index_;
    candidates.reserve(index.rulePaths().size());
    for (const auto& [path, bundleID] : index.rulePaths()) {
        const AppRuleDTO* found = index.mainRule(bundleID);
        if (!found) continue;
        const AppRuleDTO& rule = *found;
        RuleStoreSnapshot::PathCandidate candidate;
        candidate.path = path;
        candidate.hasActiveRule = rule.isEnabled && !rule.target.isDirect();
        candidate.privateReach = muvelo::privateNetworkReach(routeOfTarget(rule.target));
        candidate.spawnedProcessesInherit = rule.spawnedProcessesInherit;
        candidate.hasFilter = index.hasTargetFilter(rule.id);
        candidate.killSwitch = rule.killSwitch;
        candidates.push_back(std::move(candidate));
    }
    // A child rule's own file decides its program's first flow as the index decides the later ones.
    for (const auto& [path, names] : index.childPaths()) {
        const AppRuleDTO* child = index.childRule(names.first, names.second);
        if (!child) continue;
        RuleStoreSnapshot::PathCandidate candidate;
        candidate.path = path;
        candidate.hasActiveRule = child->isEnabled && !child->target.isDirect();
        candidate.privateReach = muvelo::privateNetworkReach(routeOfTarget(child->target));
        candidate.spawnedProcessesInherit = child->spawnedProcessesInherit;
        candidate.hasFilter = index.hasTargetFilter(child->id);
        candidate.killSwitch = child->killSwitch;
        candidates.push_back(std::move(candidate));
    }
    FlowRoute defaultRoute = routeOfTarget(defaultTarget_);
    bool anyInherits = std::any_of(index.mainRules().begin(), index.mainRules().end(),
                                   [](const auto& entry) { return entry.second.spawnedProcessesInherit; });
    std::vector<std::pair<BundleIDPrefix, SnapshotState::PrefixRule>> prefixes;
    for (const auto& entry : index.prefixRules().entries()) {
        FlowRoute route = routeOfTarget(entry.value.target);
        prefixes.emplace_back(entry.prefix, SnapshotState::PrefixRule{route.mode(), muvelo::privateNetworkReach(route),
                                                                      entry.value.killSwitch && !entry.value.target.isDirect()});
    }
    TextMap<SnapshotState::IdentifierRule> identifiers = identifierRules();
    bool intercepting = std::any_of(identifiers.begin(), identifiers.end(),
                                    [](const auto& entry) { return entry.second.hasActiveRule; });
    if (!intercepting) {
        for (const auto& [id, rule] : rules_) {
            if (!index.participates(id) || rule.parentRuleID || rule.bundleID.find('*') == std::string::npos)
                continue;
            if (!routeOfTarget(rule.target).isDirect()) {
                intercepting = true;
                break;
            }
        }
    }
    environment_->snapshot().rebuild(candidates, defaultRoute.mode(), muvelo::privateNetworkReach(defaultRoute), anyInherits,
                                     PrefixRuleTable<SnapshotState::PrefixRule>(std::move(prefixes)),
                                     std::move(identifiers), intercepting, appLocations_, index_, defaultTarget_,
                                     RuleStoreSnapshot::publishedEntryRoutes(outbounds_, groupChoices_));
    // Every change of the groups or their member choices ends here.
    status_.publishGroupMembers(currentGroupMembers());
}

TextMap<SnapshotState::IdentifierRule> RuleStore::identifierRules() {
    TextMap<SnapshotState::IdentifierRule> identifiers;
    for (const auto& [bundleID, rule] : index_->mainRules()) {
        if (bundleID.empty() || bundleID.find(':') != std::string::npos || bundleID.find('*') != std::string::npos)
            continue;
        SnapshotState::IdentifierRule entry;
        entry.hasActiveRule = rule.isEnabled && !rule.target.isDirect();
        entry.privateReach = muvelo::privateNetworkReach(routeOfTarget(rule.target));
        entry.spawnedProcessesInherit = rule.spawnedProcessesInherit;
        entry.hasFilter = index_->hasTargetFilter(rule.id);
        entry.killSwitch = rule.killSwitch;
        identifiers.emplace(bundleID, std::move(entry));
    }
    return identifiers;
}

ProcessFallback RuleStore::processFallback(std::optional<std::string_view> bundleID) const {
    if (const AppRuleDTO* rule = index_->prefixRule(bundleID)) return ProcessFallback{rule->target, rule->id, rule->killSwitch};
    return ProcessFallback{defaultTarget_, std::nullopt, false};
}

// ---- Symbolic links of rule paths ----

void RuleStore::refreshSymlinkWatch() {
    std::set<std::string> wanted;
    for (const auto& [id, rule] : rules_) {
        if (!index_->participates(id) || rule.parentRuleID || !hasAppPath(rule)) continue;
        wanted.merge(SymlinkDirectoryWatcher::linkDirectories(*rule.appPath));
    }
    std::vector<std::string> failed = environment_->watchLinkDirectories(wanted);
    if (wanted == watchedSymlinkDirectories_) return;
    watchedSymlinkDirectories_ = wanted;
    const PubLog& log = PubLog::ipc();
    log.infoWatchingRulePathDirectories(wanted.size(), failed.size());
    if (!failed.empty()) {
        std::string list;
        for (std::size_t i = 0; i < failed.size(); ++i) {
            if (i > 0) list += ", ";
            list += failed[i];
        }
        log.warning("Cannot watch " + list + "; rules through these links re-resolve at the next rule sync only");
    }
}

void RuleStore::reresolveSymlinkedRulePaths() {
    std::vector<std::string> changes;
    for (const auto& [id, rule] : rules_) {
        if (!index_->participates(id) || rule.parentRuleID || !hasAppPath(rule)) continue;
        auto entry = symlinkTargetHistory_.entries.find(id);
        if (entry == symlinkTargetHistory_.entries.end() || entry->second.targets.empty()) continue;
        std::string now = resolvingSymlinks(*rule.appPath);
        const std::string& last = entry->second.targets.back();
        if (now != last) changes.push_back(*rule.appPath + " \u2192 " + now + " (was " + last + ")");
    }
    if (changes.empty()) {
        refreshSymlinkWatch();
        return;
    }
    for (const auto& change : changes)
        PubLog::ipc().infoDeferred([&] {
            return "Symlink rule path now resolves elsewhere: " + change + "; the earlier file keeps matching";
        });
    rebuildIndex();
    rebuildDecisionCache();
}

} // namespace muvelo
