// The rule index: which rules take part, which wins for an app, the lookup tables of matching, the
// compiled filters, the snapshot inputs, and the rule paths that run through symbolic links.

#include "extension/rules/RuleStore.h"

#include "extension/rules/RoutePrivateReach.h"
#include "extension/rules/RuleStoreText.h"
#include "extension/rules/UnicodeText.h"
#include "shared/logging/PubLog.h"

#include <algorithm>

namespace muvelo {

using rulestore::modeWord;

namespace {

bool hasAppPath(const AppRuleDTO& rule) { return rule.appPath && !rule.appPath->empty(); }

} // namespace

void RuleStore::rebuildIndex() {
    const PubLog& log = PubLog::ipc();

    std::vector<AppRuleDTO> sorted;
    sorted.reserve(rules_.size());
    for (const auto& [id, rule] : rules_) sorted.push_back(rule);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](const AppRuleDTO& a, const AppRuleDTO& b) { return precedesInIndex(a, b, ruleOrder_); });
    std::vector<AppRuleDTO> participating = filterRulesByParentChain(sorted);
    participatingRuleIDs_.clear();
    for (const auto& rule : participating) participatingRuleIDs_.insert(rule.id);

    mainRules_.clear();
    childRules_.clear();
    exactPathRules_.clear();
    resolvedPathCache_.clear();
    compiledFilters_.clear();
    pathIndex_.clear();
    disabledRuleIDs_.clear();
    ++filterSnapshotVersion_;

    std::erase_if(symlinkTargetHistory_.entries, [&](const auto& entry) {
        auto it = rules_.find(entry.first);
        return !participatingRuleIDs_.contains(entry.first) || it == rules_.end() || it->second.parentRuleID ||
               !hasAppPath(it->second);
    });

    TextMap<const AppRuleDTO*> keptByBundle;
    TextMap<const AppRuleDTO*> keptByPath;
    TextSet currentPaths;
    std::vector<std::pair<std::string, const AppRuleDTO*>> earlierTargets;
    std::vector<std::pair<BundleIDPrefix, AppRuleDTO>> prefixes;

    // Filters: a direct rule that cannot be read is disabled, any other covers everything.
    auto compileFilters = [&](const AppRuleDTO& rule) {
        try {
            CompiledHostFilter hosts = compileTargetHostFilter(rule.targetHosts);
            CompiledPortFilter ports = compileTargetPortFilter(rule.targetPorts);
            CompiledFilter filter{std::move(hosts.hosts), std::move(ports.ports), std::move(hosts.excludedHosts),
                                  std::move(ports.excludedPorts)};
            if (!filter.isEmpty()) compiledFilters_.insert_or_assign(rule.id, std::move(filter));
        } catch (const HostPortMatcherError& error) {
            if (rule.target.isDirect()) {
                disabledRuleIDs_.insert(rule.id);
                log.error("Filter compile failed for rule " + rule.id.uuidString() + " (" + rule.bundleID +
                          ", direct): " + error.description() +
                          ". Rule disabled \u2014 direct scope must not be silently widened.");
            } else {
                compiledFilters_.insert_or_assign(rule.id, CompiledFilter::empty());
                log.warning("Filter compile failed for rule " + rule.id.uuidString() + " (" + rule.bundleID + ", " +
                            std::string(modeWord(rule.target)) + "): " + error.description() +
                            ". Treating as match-all (fail-closed).");
            }
        }
    };

    for (const AppRuleDTO& rule : participating) {
        const bool topLevel = !rule.parentRuleID;
        std::optional<std::string> resolved;
        std::string childKey;
        bool orphan = false;
        const AppRuleDTO* parent = nullptr;

        if (topLevel && rule.bundleID.find('*') != std::string::npos) {
            try {
                BundleIDPrefix prefix = BundleIDPrefix::parse(rule.bundleID);
                log.debugDeferred([&] {
                    return "Index: prefixRule[" + prefix.prefix + "*] mode=" + std::string(modeWord(rule.target));
                });
                prefixes.emplace_back(std::move(prefix), rule);
                // A prefix rule narrowed to Target Hosts keeps its narrowing like any other rule.
                compileFilters(rule);
            } catch (const BundleIDPrefix::ParseError&) {
                log.warning("Index: rule " + rule.id.uuidString() + " has an identifier that is no valid prefix (" +
                            rule.bundleID + "); it matches nothing");
            }
            continue;
        }
        if (topLevel) {
            if (hasAppPath(rule)) resolved = resolvingSymlinks(*rule.appPath);
            const AppRuleDTO* earlier = nullptr;
            if (auto it = keptByBundle.find(rule.bundleID); it != keptByBundle.end()) {
                earlier = it->second;
            } else if (resolved) {
                if (auto byPath = keptByPath.find(*resolved); byPath != keptByPath.end()) earlier = byPath->second;
            }
            if (earlier) {
                log.warning("Index: rule " + rule.id.uuidString() + " (" + rule.bundleID + ", " +
                            std::string(modeWord(rule.target)) + ") is for the same app as rule " +
                            earlier->id.uuidString() + " (" + std::string(modeWord(earlier->target)) +
                            "), which comes first: it is left out");
                continue;
            }
            keptByBundle.emplace(rule.bundleID, &rule);
            if (resolved) keptByPath.emplace(*resolved, &rule);
        } else {
            auto found = rules_.find(*rule.parentRuleID);
            if (found == rules_.end()) {
                orphan = true;
            } else {
                parent = &found->second;
                auto kept = keptByBundle.find(parent->bundleID);
                if (kept == keptByBundle.end() || kept->second->id != parent->id) continue;
                childKey = parent->bundleID + ":" + rule.bundleID;
                if (auto earlier = childRules_.find(childKey); earlier != childRules_.end()) {
                    log.warning("Index: child rule " + rule.id.uuidString() + " (" + rule.bundleID +
                                ") repeats child rule " + earlier->second.id.uuidString() +
                                " under the same parent: it is left out");
                    continue;
                }
            }
        }

        compileFilters(rule);

        if (topLevel) {
            mainRules_.insert_or_assign(rule.bundleID, rule);
            if (resolved) {
                registerRulePath(*resolved, rule);
                currentPaths.insert(*resolved);
                std::vector<std::string> targets = symlinkTargetHistory_.record(rule.id, *rule.appPath, *resolved);
                for (std::size_t i = 0; i + 1 < targets.size(); ++i) earlierTargets.emplace_back(targets[i], &rule);
                if (rule.appType != AppType::directory)
                    log.debugDeferred([&] {
                        return "Index: mainRule[" + rule.bundleID + "] path=" + *resolved +
                               " mode=" + std::string(modeWord(rule.target));
                    });
            } else {
                log.debugDeferred([&] {
                    return "Index: mainRule[" + rule.bundleID + "] NO PATH mode=" + std::string(modeWord(rule.target));
                });
            }
        } else if (!orphan) {
            childRules_.insert_or_assign(childKey, rule);
            log.debugDeferred([&] { return "Index: childRule[" + childKey + "] mode=" + std::string(modeWord(rule.target)); });
        } else {
            log.warning("Index: orphan childRule[" + rule.bundleID + "] parentID=" + rule.parentRuleID->uuidString() +
                        " NOT FOUND in rules!");
        }
    }

    std::size_t fromEarlierTargets = 0;
    for (const auto& [path, rule] : earlierTargets) {
        if (currentPaths.contains(path)) continue;
        registerRulePath(path, *rule);
        ++fromEarlierTargets;
    }
    std::stable_sort(pathIndex_.begin(), pathIndex_.end(), [](const RulePathIndexEntry& a, const RulePathIndexEntry& b) {
        return unicode::scalarCount(a.path) > unicode::scalarCount(b.path);
    });
    prefixRules_ = PrefixRuleTable<AppRuleDTO>(std::move(prefixes));

    publishSnapshot();
    refreshSymlinkWatch();
    PubLog::IndexCounts counts;
    counts.main = mainRules_.size();
    counts.child = childRules_.size();
    counts.paths = pathIndex_.size();
    counts.exactPaths = exactPathRules_.size();
    counts.fromEarlierTargets = fromEarlierTargets;
    counts.prefixes = prefixRules_.size();
    counts.filters = compiledFilters_.size();
    counts.filterVersion = filterSnapshotVersion_;
    log.infoIndexesRebuilt(counts);
}

void RuleStore::registerRulePath(const std::string& path, const AppRuleDTO& rule) {
    const PubLog& log = PubLog::ipc();
    auto debugLine = [&](std::string_view kind) {
        log.debugDeferred([&] {
            return "Index: " + std::string(kind) + "[" + path + "] bundleID=" + rule.bundleID +
                   " mode=" + std::string(modeWord(rule.target));
        });
    };
    if (rule.appType == AppType::directory) {
        pathIndex_.push_back({path, rule.bundleID});
        debugLine("dirRule");
        return;
    }
    if (rule.appType != AppType::cli && path.find(".app") != std::string::npos) {
        pathIndex_.push_back({path, rule.bundleID});
        return;
    }
    exactPathRules_.insert_or_assign(path, rule);
    debugLine("exactPathRule");
    pathIndex_.push_back({path, rule.bundleID});
}

FlowRoute RuleStore::routeOfTarget(const OutboundReference& target) {
    if (!target.isEntry()) return FlowRoute::fromMode(rulestore::modeOf(target), std::nullopt);
    auto resolution = resolveOutbound(target.entryID(), false);
    return FlowRoute::fromMode(ProxyMode::proxy, resolution ? std::optional<RouteTarget>(resolution->target) : std::nullopt);
}

void RuleStore::publishSnapshot() {
    std::vector<RuleStoreSnapshot::PathCandidate> candidates;
    candidates.reserve(pathIndex_.size());
    for (const auto& item : pathIndex_) {
        auto it = mainRules_.find(item.parentBundleID);
        if (it == mainRules_.end()) continue;
        const AppRuleDTO& rule = it->second;
        RuleStoreSnapshot::PathCandidate candidate;
        candidate.path = item.path;
        candidate.hasActiveRule = rule.isEnabled && !rule.target.isDirect();
        candidate.privateReach = muvelo::privateNetworkReach(routeOfTarget(rule.target));
        candidate.spawnedProcessesInherit = rule.spawnedProcessesInherit;
        candidate.hasFilter = compiledFilters_.contains(rule.id) || disabledRuleIDs_.contains(rule.id);
        candidate.killSwitch = rule.killSwitch;
        candidates.push_back(std::move(candidate));
    }
    FlowRoute defaultRoute = routeOfTarget(defaultTarget_);
    bool anyInherits = std::any_of(mainRules_.begin(), mainRules_.end(),
                                   [](const auto& entry) { return entry.second.spawnedProcessesInherit; });
    std::vector<std::pair<BundleIDPrefix, SnapshotState::PrefixRule>> prefixes;
    for (const auto& entry : prefixRules_.entries()) {
        FlowRoute route = routeOfTarget(entry.value.target);
        prefixes.emplace_back(entry.prefix, SnapshotState::PrefixRule{route.mode(), muvelo::privateNetworkReach(route),
                                                                      entry.value.killSwitch && !entry.value.target.isDirect()});
    }
    TextMap<SnapshotState::IdentifierRule> identifiers = identifierRules();
    bool intercepting = std::any_of(identifiers.begin(), identifiers.end(),
                                    [](const auto& entry) { return entry.second.hasActiveRule; });
    if (!intercepting) {
        for (const auto& [id, rule] : rules_) {
            if (!participatingRuleIDs_.contains(id) || rule.parentRuleID || rule.bundleID.find('*') == std::string::npos)
                continue;
            if (!routeOfTarget(rule.target).isDirect()) {
                intercepting = true;
                break;
            }
        }
    }
    environment_->snapshot().rebuild(candidates, defaultRoute.mode(), muvelo::privateNetworkReach(defaultRoute), anyInherits,
                                     PrefixRuleTable<SnapshotState::PrefixRule>(std::move(prefixes)),
                                     std::move(identifiers), intercepting, appLocations_);
}

TextMap<SnapshotState::IdentifierRule> RuleStore::identifierRules() {
    TextMap<SnapshotState::IdentifierRule> identifiers;
    for (const auto& [bundleID, rule] : mainRules_) {
        if (bundleID.empty() || bundleID.find(':') != std::string::npos || bundleID.find('*') != std::string::npos)
            continue;
        SnapshotState::IdentifierRule entry;
        entry.hasActiveRule = rule.isEnabled && !rule.target.isDirect();
        entry.privateReach = muvelo::privateNetworkReach(routeOfTarget(rule.target));
        entry.spawnedProcessesInherit = rule.spawnedProcessesInherit;
        entry.hasFilter = compiledFilters_.contains(rule.id) || disabledRuleIDs_.contains(rule.id);
        entry.killSwitch = rule.killSwitch;
        identifiers.emplace(bundleID, std::move(entry));
    }
    return identifiers;
}

ProcessFallback RuleStore::processFallback(std::optional<std::string_view> bundleID) const {
    if (const AppRuleDTO* rule = prefixRules_.lookup(bundleID)) return ProcessFallback{rule->target, rule->id, rule->killSwitch};
    return ProcessFallback{defaultTarget_, std::nullopt, false};
}

// ---- Symbolic links of rule paths ----

void RuleStore::refreshSymlinkWatch() {
    std::set<std::string> wanted;
    for (const auto& [id, rule] : rules_) {
        if (!participatingRuleIDs_.contains(id) || rule.parentRuleID || !hasAppPath(rule)) continue;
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
        if (!participatingRuleIDs_.contains(id) || rule.parentRuleID || !hasAppPath(rule)) continue;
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
