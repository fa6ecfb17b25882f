#pragma once

// The per-app rules as the flow path reads them: which rules take part, which wins for an app,
// the rules by identifier, by child identifier, by exact path and by containing directory, the
// prefix rules and the compiled Target Hosts. Built once per change of the rules and then never
// changed, so any thread may read it; matching through it allocates nothing once a path's link
// resolution is memoised.

#include "extension/decision/FlowDecision.h"
#include "extension/identity/AppIdentity.h"
#include "shared/model/BundleIDPrefix.h"
#include "shared/filters/CompiledFilter.h"
#include "extension/rules/RuleOrder.h"
#include "extension/rules/StringKeys.h"
#include "extension/rules/SymlinkPaths.h"
#include "shared/model/AppRuleDTO.h"
#include "shared/model/MatchLevel.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace muvelo {

// Paths to values, answering for a path with the longest entry that is the path itself or a
// directory holding it ("/A/X.app" holds "/A/X.app/Contents/MacOS/X" but not "/A/X.app2"). A
// lookup tries the path's own directory boundaries, so its cost follows the path's depth, not the
// number of entries.
template <class Value>
class PathPrefixTable {
public:
    struct Hit {
        const Value* value = nullptr;
        std::string_view path;  // the entry's path
        bool exact = false;
    };

    // A path added twice keeps its first value.
    void add(std::string path, Value value) {
        if (path.size() >= lengths_.size()) lengths_.resize(path.size() + 1, false);
        lengths_[path.size()] = true;
        entries_.try_emplace(std::move(path), std::move(value));
    }
    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }

    std::optional<Hit> covering(std::string_view path) const {
        if (entries_.empty()) return std::nullopt;
        if (auto it = find(path); it != entries_.end()) return Hit{&it->second, it->first, true};
        for (std::size_t end = std::min(path.size(), lengths_.size()); end-- > 0;) {
            if (path[end] != '/') continue;
            // An entry ending in "/" holds what follows it; one without holds what follows its "/".
            if (end + 1 < path.size())
                if (auto it = find(path.substr(0, end + 1)); it != entries_.end()) return Hit{&it->second, it->first, false};
            if (auto it = find(path.substr(0, end)); it != entries_.end()) return Hit{&it->second, it->first, false};
        }
        return std::nullopt;
    }

private:
    // Only a length some entry has is hashed and looked up: most of a path's directories are
    // shorter or longer than every rule path.
    typename TextMap<Value>::const_iterator find(std::string_view path) const {
        if (path.size() >= lengths_.size() || !lengths_[path.size()]) return entries_.end();
        return entries_.find(path);
    }

    TextMap<Value> entries_;
    std::vector<bool> lengths_;  // whether an entry of each length is held
};

class RuleIndex {
public:
    // Where a flow's app identity matched, before its outbound is resolved.
    struct Match {
        const AppRuleDTO* rule = nullptr;  // none: no rule covers the app
        MatchLevel level = MatchLevel::defaultRule;
        std::string_view parentBundleID;   // empty when the level names none
        bool hasParentBundleID = false;
    };

    RuleIndex() = default;
    RuleIndex(const RuleIndex&) = delete;
    RuleIndex& operator=(const RuleIndex&) = delete;

    // The index of `rules`, earlier in `order` first; records each rule path's link target in
    // `links`, whose earlier targets keep matching. Writes the index lines to the log.
    static std::shared_ptr<const RuleIndex> build(const std::unordered_map<UUID, AppRuleDTO>& rules, const RuleOrder& order,
                           SymlinkTargetHistory& links);

    // Matching by levels: exact path, child rule, containing app, identifier, host process, prefix.
    // Writes how it matched unless `logs` is false (a match that only prepares or repeats a flow's
    // decision).
    Match match(std::string_view label, std::optional<std::string_view> executablePath,
                std::optional<std::string_view> scriptPath, const std::optional<HostIdentity>& host,
                bool logs = true) const;

    const AppRuleDTO* mainRule(std::string_view bundleID) const;
    const AppRuleDTO* childRule(std::string_view parentBundleID, std::string_view label) const;
    const AppRuleDTO* exactPathRule(std::string_view resolvedPath) const;
    // The identifier and main rule of the innermost rule path holding the resolved path.
    std::optional<std::pair<std::string_view, const AppRuleDTO*>> containingMainRule(std::string_view resolvedPath) const;
    const AppRuleDTO* prefixRule(std::optional<std::string_view> matchKey) const { return prefixRules_.lookup(matchKey); }
    const CompiledFilter* filter(const UUID& ruleID) const;
    bool isDisabled(const UUID& ruleID) const { return disabledRuleIDs_.contains(ruleID); }
    // A rule with Target Hosts or Target Ports, or one disabled by a list that does not compile.
    bool hasTargetFilter(const UUID& ruleID) const { return filters_.contains(ruleID) || isDisabled(ruleID); }
    bool participates(const UUID& ruleID) const { return participatingRuleIDs_.contains(ruleID); }
    // Whether a rule in force holds its app with the kill switch (one that does not send it direct).
    bool holdsAppsWithKillSwitch() const { return holdsAppsWithKillSwitch_; }

    const TextMap<AppRuleDTO>& mainRules() const { return mainRules_; }
    const PrefixRuleTable<AppRuleDTO>& prefixRules() const { return prefixRules_; }
    // Rule paths, registered ones first, each with its main rule's identifier.
    const std::vector<std::pair<std::string, std::string>>& rulePaths() const { return rulePaths_; }
    // Child rules' own files, links resolved, each with its parent's and its own identifier.
    const TextMap<std::pair<std::string, std::string>>& childPaths() const { return childPaths_; }

    struct Counts {
        std::size_t main = 0, child = 0, paths = 0, exactPaths = 0, fromEarlierTargets = 0, prefixes = 0, filters = 0;
    };
    const Counts& counts() const { return counts_; }

    // The symbolic-link resolution of a path, memoised for the life of this index (up to a bound;
    // beyond it the result goes to `storage`).
    std::string_view resolvedPath(std::string_view path, std::string& storage) const;

private:
    void registerRulePath(const std::string& path, const AppRuleDTO& rule);

    TextMap<AppRuleDTO> mainRules_;
    TextMap<TextMap<AppRuleDTO>> childRules_;  // parent identifier, then child identifier
    TextMap<AppRuleDTO> exactPathRules_;
    // A child rule's own file, links resolved: parent identifier, then child identifier. Finds the child
    // of an app whose parts lie outside the parent's path (an install folder beside a desktop entry).
    TextMap<std::pair<std::string, std::string>> childPaths_;
    // A Flatpak child's path as its sandbox shows it (/app/...), after its parent's identifier and a
    // newline: found only for a flow that carries that app id.
    TextMap<std::pair<std::string, std::string>> sandboxChildPaths_;
    PathPrefixTable<std::string> containingPaths_;  // path to main rule identifier
    std::vector<std::pair<std::string, std::string>> rulePaths_;
    PrefixRuleTable<AppRuleDTO> prefixRules_;
    std::unordered_set<UUID> participatingRuleIDs_;
    bool holdsAppsWithKillSwitch_ = false;
    std::unordered_map<UUID, CompiledFilter> filters_;
    std::unordered_set<UUID> disabledRuleIDs_;
    Counts counts_;

    static constexpr std::size_t resolvedPathsKept = 4096;
    mutable std::mutex resolvedLock_;
    mutable TextMap<std::string> resolvedPaths_;
};

} // namespace muvelo
