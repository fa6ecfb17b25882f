/*
 * Builds the lookup tables for one set of app rules and matches a flow's app against them. build()
 * sorts the rules, filters them by parent chain and fills the tables in one pass, where the
 * earlier of two rules for the same app wins; paths a rule's link once led to are added after the
 * current ones. match() then tries the tables in a fixed order and returns the first hit. After
 * build() only the memo of resolved paths changes, under resolvedLock_. Rule pointers handed out
 * point into the index, so a caller must keep the index alive while using them.
 */
#include "extension/rules/RuleIndex.h"

#include "extension/rules/RuleStoreText.h"
#include "shared/filters/UnicodeText.h"
#include "shared/logging/PubLog.h"

#include <algorithm>

namespace muvelo {

using rulestore::labelText;
using rulestore::modeWord;

namespace {

bool ruleIndexHasAppPath(const AppRuleDTO& rule) { return rule.appPath && !rule.appPath->empty(); }

bool ruleIndexPresent(const std::optional<std::string_view>& path) { return path && !path->empty(); }

// A program of the Flatpak app `appID` as its own sandbox names it: the files of
// .../app/<appID>/.../files/ are seen at /app, and so is the program's executable.
std::optional<std::string> ruleIndexSandboxPath(std::string_view path, std::string_view appID) {
    const std::string folder = "/app/" + std::string(appID) + "/";
    const auto app = path.find(folder);
    if (appID.empty() || app == std::string_view::npos) return std::nullopt;
    // The search starts on the folder's own closing slash, because "/files/" may follow the app id
    // directly and would then share that slash.
    const auto files = path.find("/files/", app + folder.size() - 1);
    if (files == std::string_view::npos) return std::nullopt;
    // Adding 6 skips "/files" but keeps the slash after it: with the id org.x.Y,
    // "/var/lib/flatpak/app/org.x.Y/current/active/files/bin/tool" leaves "/bin/tool" and gives
    // "/app/bin/tool".
    return "/app" + std::string(path.substr(files + 6));
}

std::string ruleIndexSandboxKey(std::string_view appID, std::string_view sandboxPath) {
    return std::string(appID) + '\n' + std::string(sandboxPath);
}

} // namespace

std::shared_ptr<const RuleIndex> RuleIndex::build(const std::unordered_map<UUID, AppRuleDTO>& rules,
                                                  const RuleOrder& order, SymlinkTargetHistory& links) {
    const PubLog& log = PubLog::ipc();
    auto made = std::make_shared<RuleIndex>();
    RuleIndex& index = *made;

    std::vector<AppRuleDTO> sorted;
    sorted.reserve(rules.size());
    for (const auto& [id, rule] : rules) sorted.push_back(rule);
    // The map yields its rules in no fixed order, so this sort is what decides which of two rules
    // for the same app comes first and is kept below.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](const AppRuleDTO& a, const AppRuleDTO& b) { return precedesInIndex(a, b, order); });
    std::vector<AppRuleDTO> participating = filterRulesByParentChain(sorted);
    for (const auto& rule : participating) {
        index.participatingRuleIDs_.insert(rule.id);
        if (rule.killSwitch && !rule.target.isDirect()) index.holdsAppsWithKillSwitch_ = true;
    }

    // History is kept only for a participating top-level rule that still has an app path, so a
    // rule that was removed, became a child or lost its path starts afresh later. The end() test
    // must stay ahead of the reads through the iterator.
    std::erase_if(links.entries, [&](const auto& entry) {
        auto it = rules.find(entry.first);
        return !index.participatingRuleIDs_.contains(entry.first) || it == rules.end() || it->second.parentRuleID ||
               !ruleIndexHasAppPath(it->second);
    });

    // These maps and earlierTargets hold pointers into `participating`, which must therefore not
    // grow, shrink or be reordered until build() is done with them. The tables of the index take
    // copies instead, since they outlive it.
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
            // An empty filter is not stored, so filter() returning null means the rule has no
            // narrowing at all. The match-all filter stored for a failed list further down is
            // different: it is present though empty, and hasTargetFilter() answers true for it.
            if (!filter.isEmpty()) index.filters_.insert_or_assign(rule.id, std::move(filter));
        } catch (const HostPortMatcherError& error) {
            if (rule.target.isDirect()) {
                // The rule still enters the tables and match() still returns it; a caller learns
                // that it is disabled from isDisabled(), and filter() has nothing for it.
                index.disabledRuleIDs_.insert(rule.id);
                log.error("Filter compile failed for rule " + rule.id.uuidString() + " (" + rule.bundleID +
                          ", direct): " + error.description() +
                          ". Rule disabled \u2014 direct scope must not be silently widened.");
            } else {
                index.filters_.insert_or_assign(rule.id, CompiledFilter::empty());
                log.warning("Filter compile failed for rule " + rule.id.uuidString() + " (" + rule.bundleID + ", " +
                            std::string(modeWord(rule.target)) + "): " + error.description() +
                            ". Treating as match-all (fail-closed).");
            }
        }
    };

    std::size_t childCount = 0;
    for (const AppRuleDTO& rule : participating) {
        const bool topLevel = !rule.parentRuleID;
        std::optional<std::string> resolved;
        bool orphan = false;
        const AppRuleDTO* parent = nullptr;

        // Only a top-level rule is read as a prefix; a child identifier with "*" in it is stored
        // literally. A prefix rule skips the duplicate checks and the path tables, so an app path
        // set on it plays no part in matching.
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
            if (ruleIndexHasAppPath(rule)) resolved = resolvingSymlinks(*rule.appPath);
            const AppRuleDTO* earlier = nullptr;
            // The identifier is compared first, and the path only when the identifier is new.
            // Rules com.a and com.b whose paths both resolve to /usr/bin/foo are thus one app, and
            // the one sorted second is dropped before it can reach a table.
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
            // The parent is looked up among all the rules, not just the kept ones, to tell a
            // parent that does not exist (an orphan, logged below) from one that exists but was
            // not kept.
            auto found = rules.find(*rule.parentRuleID);
            if (found == rules.end()) {
                orphan = true;
            } else {
                parent = &found->second;
                auto kept = keptByBundle.find(parent->bundleID);
                // A child goes silently when its parent was left out as a duplicate or is a prefix
                // rule, since neither is in keptByBundle. The id is compared because another rule
                // with the parent's identifier may hold that place. The parent must have been
                // handled before the child, so the sorted order has to put parents first.
                if (kept == keptByBundle.end() || kept->second->id != parent->id) continue;
                // This reads the table being filled, so it sees just the children added so far,
                // and the first one with a given identifier stays.
                if (const AppRuleDTO* earlier = index.childRule(parent->bundleID, rule.bundleID)) {
                    log.warning("Index: child rule " + rule.id.uuidString() + " (" + rule.bundleID +
                                ") repeats child rule " + earlier->id.uuidString() +
                                " under the same parent: it is left out");
                    continue;
                }
            }
        }

        // Filters are compiled after the duplicate checks, so a rule that was left out neither
        // adds to filters_ nor logs an error about its lists.
        compileFilters(rule);

        if (topLevel) {
            index.mainRules_.insert_or_assign(rule.bundleID, rule);
            if (resolved) {
                index.registerRulePath(*resolved, rule);
                currentPaths.insert(*resolved);
                std::vector<std::string> targets = links.record(rule.id, *rule.appPath, *resolved);
                // The last target is left out: of /opt/x-1, /opt/x-2 and /opt/x-3 the first two
                // are queued. Writing i + 1 < size() rather than subtracting from the size keeps
                // an empty list from wrapping around.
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
            index.childRules_[parent->bundleID].insert_or_assign(rule.bundleID, rule);
            if (ruleIndexHasAppPath(rule)) {
                index.childPaths_.insert_or_assign(resolvingSymlinks(*rule.appPath), std::make_pair(parent->bundleID, rule.bundleID));
                // The sandbox form is cut from the path as the rule gives it, not from the
                // resolved one, and match() likewise looks it up with the unresolved executable
                // path.
                if (auto inside = ruleIndexSandboxPath(*rule.appPath, parent->bundleID)) {
                    index.sandboxChildPaths_.insert_or_assign(ruleIndexSandboxKey(parent->bundleID, *inside),
                                                              std::make_pair(parent->bundleID, rule.bundleID));
                }
            }
            ++childCount;
            log.debugDeferred([&] {
                return "Index: childRule[" + parent->bundleID + ":" + rule.bundleID +
                       "] mode=" + std::string(modeWord(rule.target));
            });
        } else {
            log.warning("Index: orphan childRule[" + rule.bundleID + "] parentID=" + rule.parentRuleID->uuidString() +
                        " NOT FOUND in rules!");
        }
    }

    std::size_t fromEarlierTargets = 0;
    for (const auto& [path, rule] : earlierTargets) {
        // Earlier targets wait until each rule's current path is known. If rule A once led to
        // /opt/x-1 and rule B leads there now, the path belongs to B and A's old claim is dropped.
        if (currentPaths.contains(path)) continue;
        index.registerRulePath(path, *rule);
        ++fromEarlierTargets;
    }
    // Longest first: the order in which the snapshot answers for a path.
    std::stable_sort(index.rulePaths_.begin(), index.rulePaths_.end(), [](const auto& a, const auto& b) {
        return unicode::scalarCount(a.first) > unicode::scalarCount(b.first);
    });
    // add() keeps the first value of a repeated path. As the sort above is stable, that is the
    // entry registered first, so the order of registration settles who owns a path claimed twice.
    for (const auto& [path, bundleID] : index.rulePaths_) index.containingPaths_.add(path, bundleID);
    index.prefixRules_ = PrefixRuleTable<AppRuleDTO>(std::move(prefixes));

    // Counts are taken once the tables are complete. Children need their own counter because
    // childRules_.size() would give the number of parents.
    index.counts_.main = index.mainRules_.size();
    index.counts_.child = childCount;
    index.counts_.paths = index.rulePaths_.size();
    index.counts_.exactPaths = index.exactPathRules_.size();
    index.counts_.fromEarlierTargets = fromEarlierTargets;
    index.counts_.prefixes = index.prefixRules_.size();
    index.counts_.filters = index.filters_.size();
    return made;
}

// Adds the path to the list from which containment is answered and, for a rule that stands for a
// single file, to the exact table too. A directory rule stays out of the exact table, so it
// matches through containment alone.
void RuleIndex::registerRulePath(const std::string& path, const AppRuleDTO& rule) {
    const PubLog& log = PubLog::ipc();
    auto debugLine = [&](std::string_view kind) {
        log.debugDeferred([&] {
            return "Index: " + std::string(kind) + "[" + path + "] bundleID=" + rule.bundleID +
                   " mode=" + std::string(modeWord(rule.target));
        });
    };
    rulePaths_.emplace_back(path, rule.bundleID);
    if (rule.appType == AppType::directory) {
        debugLine("dirRule");
        return;
    }
    // An app whose path has ".app" in it is a bundle directory and matches what lies inside it, so
    // it gets no exact entry. A cli rule for /A/X.app/Contents/MacOS/tool does get one, and so
    // does an app at /usr/bin/foo.
    if (rule.appType != AppType::cli && path.find(".app") != std::string::npos) return;
    exactPathRules_.insert_or_assign(path, rule);
    debugLine("exactPathRule");
}

// ---- Lookups ----

const AppRuleDTO* RuleIndex::mainRule(std::string_view bundleID) const {
    auto it = mainRules_.find(bundleID);
    return it == mainRules_.end() ? nullptr : &it->second;
}

const AppRuleDTO* RuleIndex::childRule(std::string_view parentBundleID, std::string_view label) const {
    auto parent = childRules_.find(parentBundleID);
    if (parent == childRules_.end()) return nullptr;
    auto it = parent->second.find(label);
    return it == parent->second.end() ? nullptr : &it->second;
}

const AppRuleDTO* RuleIndex::exactPathRule(std::string_view resolvedPath) const {
    auto it = exactPathRules_.find(resolvedPath);
    return it == exactPathRules_.end() ? nullptr : &it->second;
}

// Finds the longest rule path that is the given path or a directory above it, then the main rule
// of its identifier. The identifier returned is a view into the index, not into the argument.
std::optional<std::pair<std::string_view, const AppRuleDTO*>>
RuleIndex::containingMainRule(std::string_view resolvedPath) const {
    auto hit = containingPaths_.covering(resolvedPath);
    if (!hit) return std::nullopt;
    const AppRuleDTO* rule = mainRule(*hit->value);
    if (!rule) return std::nullopt;
    return std::make_pair(std::string_view(*hit->value), rule);
}

const CompiledFilter* RuleIndex::filter(const UUID& ruleID) const {
    auto it = filters_.find(ruleID);
    return it == filters_.end() ? nullptr : &it->second;
}

std::string_view RuleIndex::resolvedPath(std::string_view path, std::string& storage) const {
    if (path.empty()) return {};
    {
        // The lock is released before the links are resolved, so slow file access does not hold up
        // other threads. Two threads may then resolve the same path at once; try_emplace keeps the
        // first result and both get a view of it.
        std::lock_guard lock(resolvedLock_);
        if (auto it = resolvedPaths_.find(path); it != resolvedPaths_.end()) return it->second;
    }
    std::string resolved = resolvingSymlinks(path);
    std::lock_guard lock(resolvedLock_);
    // Once 4096 paths are held, new ones are resolved on each call and the view points into the
    // caller's storage, valid only while that string is unchanged. Entries are not dropped, since
    // views of them may be in use; a link that changes later is seen by the next index.
    if (resolvedPaths_.size() >= resolvedPathsKept) {
        storage = std::move(resolved);
        return storage;
    }
    // Nodes stay put, so the view lives as long as the index.
    return resolvedPaths_.try_emplace(std::string(path), std::move(resolved)).first->second;
}

// ---- Matching ----

RuleIndex::Match RuleIndex::match(std::string_view label, std::optional<std::string_view> executablePath,
                                  std::optional<std::string_view> scriptPath,
                                  const std::optional<HostIdentity>& host, bool logs) const {
    // Quiet, the lines are a disabled level's: nothing is built.
    const PubLog& log = PubLog::flow();
    const auto info = [&](const auto& text) {
        if (logs) log.infoDeferred(text);
    };
    const auto debug = [&](const auto& text) {
        if (logs) log.debugDeferred(text);
    };
    const bool hasExecutable = ruleIndexPresent(executablePath);
    const bool hasScript = ruleIndexPresent(scriptPath);
    // The resolved views may point into these strings, so they are declared here to last for the
    // whole match.
    std::string executableStorage;
    std::string scriptStorage;
    std::string_view resolvedExecutable = hasExecutable ? resolvedPath(*executablePath, executableStorage) : std::string_view();
    std::string_view resolvedScript = hasScript ? resolvedPath(*scriptPath, scriptStorage) : std::string_view();

    // The executable is tried before the script: if /usr/bin/python3 has an exact rule, it wins
    // over one for the script it runs. Without one, the script's own rule is found in the second
    // step.
    for (int step = 0; step < 2; ++step) {
        bool script = step == 1;
        if (script ? !hasScript : !hasExecutable) continue;
        std::string_view resolved = script ? resolvedScript : resolvedExecutable;
        const AppRuleDTO* rule = exactPathRule(resolved);
        if (!rule) continue;
        info([&] {
            return labelText(label) +
                   (script ? " Level 0: exact script path match, path=" : " Level 0: exact path match for CLI rule, path=") +
                   std::string(resolved) + ", mode=" + std::string(modeWord(rule->target));
        });
        return Match{rule, MatchLevel::exactPath, {}, false};
    }

    // A Flatpak's program, known by its app id (which its sandbox cannot claim) and its path inside.
    if (hasExecutable && executablePath->starts_with("/app/") && !sandboxChildPaths_.empty()) {
        // With the label org.x.Y and the path /app/bin/tool, the key is the two joined by a
        // newline, so another app's /app/bin/tool cannot match this entry.
        if (auto own = sandboxChildPaths_.find(ruleIndexSandboxKey(label, *executablePath)); own != sandboxChildPaths_.end()) {
            if (const AppRuleDTO* child = childRule(own->second.first, own->second.second)) {
                info([&] {
                    return labelText(label) + " Level 1: matched child rule by its path in the app's sandbox, mode=" +
                           std::string(modeWord(child->target));
                });
                return Match{child, MatchLevel::childRule, own->second.first, true};
            }
        }
    }
    if (hasExecutable) {
        // The label is not consulted here: the file alone identifies the child, even when it lies
        // outside the directory of its parent.
        if (auto own = childPaths_.find(resolvedExecutable); own != childPaths_.end()) {
            if (const AppRuleDTO* child = childRule(own->second.first, own->second.second)) {
                const std::string_view parentID = own->second.first;
                info([&] {
                    return labelText(label) + " Level 1: matched child rule by its path under " + std::string(parentID) +
                           ", mode=" + std::string(modeWord(child->target));
                });
                return Match{child, MatchLevel::childRule, parentID, true};
            }
        }
    }

    std::optional<std::pair<std::string_view, const AppRuleDTO*>> parent;
    if (hasExecutable) parent = containingMainRule(resolvedExecutable);
    // The script counts only when no rule path holds the executable. For /usr/bin/python3 running
    // /opt/x/main.py, a rule on /opt/x is found through the script unless some rule covers the
    // interpreter.
    if (!parent && hasScript) parent = containingMainRule(resolvedScript);
    if (parent) {
        std::string_view parentID = parent->first;
        // Inside a containing app, a child rule for this label goes before the parent's own rule,
        // which is used only when there is none.
        if (const AppRuleDTO* child = childRule(parentID, label)) {
            info([&] {
                return labelText(label) + " Level 1: matched explicit child rule under " + std::string(parentID) +
                       ", mode=" + std::string(modeWord(child->target));
            });
            return Match{child, MatchLevel::childRule, parentID, true};
        }
        const AppRuleDTO& rule = *parent->second;
        info([&] {
            return labelText(label) + " Level 2: inheriting from parent " + std::string(parentID) + ", mode=" +
                   std::string(modeWord(rule.target));
        });
        return Match{&rule, MatchLevel::parentInherit, parentID, true};
    }

    if (hasExecutable && logs) log.debugNoParentForPath(label, *executablePath);
    // The identifier is tried after the paths, so a program lying inside another app's rule path
    // follows that app even when its label has a main rule.
    if (const AppRuleDTO* rule = mainRule(label)) {
        info([&] {
            return labelText(label) + " Level 3: matched main rule, mode=" + std::string(modeWord(rule->target));
        });
        return Match{rule, MatchLevel::topLevelBundleID, {}, false};
    }

    const bool insideXPC = pathHasXPCComponent(executablePath.value_or(std::string_view()));
    if (host) {
        // Position 0 is the host itself and the rest are furtherHosts shifted by one, hence <=:
        // two further hosts give positions 0, 1 and 2.
        for (std::size_t position = 0; position <= host->furtherHosts.size(); ++position) {
            const HostIdentity& candidate = position == 0 ? *host : host->furtherHosts[position - 1];
            const AppRuleDTO* rule = mainRule(candidate.bundleID);
            // This view may point into the caller's `host` and is returned as parentBundleID, so
            // `host` must outlive the use of the Match.
            std::string_view key = candidate.bundleID;
            if (!rule && !candidate.executablePath.empty()) {
                std::string storage;
                // The storage string ends with this block, which is fine because both parts of the
                // result point into the index.
                if (auto containing = containingMainRule(resolvedPath(candidate.executablePath, storage))) {
                    rule = containing->second;
                    key = containing->first;
                }
            }
            if (!rule) {
                debug([&] {
                    return labelText(label) + " Host " + candidate.bundleID +
                           " has no enabled rule \u2014 falling through";
                });
                continue;
            }
            std::string_view how;
            // An XPC service takes its direct host's rule whatever spawnedProcessesInherit says.
            // Any other process, and any further host, needs that flag on the rule.
            if (insideXPC && position == 0) {
                how = "XPC service";
            } else if (rule->spawnedProcessesInherit) {
                how = position == 0 ? "spawned process" : "spawned through a disclaim";
            } else {
                debug([&] {
                    return labelText(label) + " Host " + std::string(key) +
                           " has a rule that does not extend to spawned processes \u2014 falling through";
                });
                // A host whose rule does not extend ends only its own turn; a further host may
                // still supply a rule, and after that a prefix rule may.
                continue;
            }
            info([&] {
                return labelText(label) + " Level 4: inherits from host " + std::string(key) + " (" +
                       std::string(how) + "), mode=" + std::string(modeWord(rule->target));
            });
            return Match{rule, MatchLevel::hostInherit, key, true};
        }
    }

    std::optional<std::string_view> hostID;
    if (host) hostID = host->bundleID;
    auto matchKey = BundleIDPrefix::matchKey(label, insideXPC, hostID);
    if (const AppRuleDTO* rule = prefixRules_.lookup(matchKey)) {
        info([&] {
            return labelText(label) + " Prefix rule " + rule->bundleID + " covers " + std::string(*matchKey) +
                   ", mode=" + std::string(modeWord(rule->target));
        });
        // When the key that matched is not the label itself, it is reported as the parent
        // identifier, so the caller can see which identifier the prefix covered.
        bool named = *matchKey != label;
        return Match{rule, MatchLevel::bundlePrefix, named ? *matchKey : std::string_view(), named};
    }
    // No rule covers the app: the rule is null and the level stays defaultRule, so a caller must
    // test the pointer before using it.
    return Match{};
}

} // namespace muvelo
