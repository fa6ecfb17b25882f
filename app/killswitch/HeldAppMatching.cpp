/*
 * Indexes the routing's rules and answers from that index whether a running app is held. The
 * constructor fills path, prefix, identifier and parent tables; holding asks the proxy server
 * paths first, then path, identifier and prefix rules, and the first match decides even when its
 * answer is "not held". KillSwitchRunningApps describes the processes to ask about,
 * KillSwitchHeldSubject::make turns a holding into a key and a name, and launchedSince compares
 * two readings.
 */
#include "app/killswitch/HeldAppMatching.h"

#include "platform/system/Bundle.h"
#include "platform/system/FileRead.h"

#include <algorithm>

namespace muvelo {

namespace {

// Code points of UTF-8 text: the rules' paths may hold any characters, and "longer first" counts characters.
std::size_t heldAppCharacterCount(const std::string& text) {
    std::size_t count = 0;
    // Bytes of the form 10xxxxxx only continue a character, so "é", two bytes long, counts as 1.
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++count;
    return count;
}

bool heldAppIsTopLevel(const AppRuleDTO& rule) { return !rule.parentRuleID.has_value(); }

bool heldAppPathMatches(const std::string& executable, const std::string& rulePath) {
    if (executable == rulePath) return true;
    // An empty rule path would otherwise become the folder "/" and match the absolute path of
    // every program.
    if (rulePath.empty()) return false;
    // The closing slash keeps the match to whole path components: "/opt/Foo" covers
    // "/opt/Foo/bin/x" but not "/opt/Foobar".
    const std::string folder = rulePath.back() == '/' ? rulePath : rulePath + "/";
    return executable.size() > folder.size() && executable.compare(0, folder.size(), folder) == 0;
}

// Trailing slashes go first, so "/opt/Foo.app/" gives "Foo.app" and not an empty name. The path
// "/" alone gives an empty name.
std::string heldAppFileName(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The last path component less its extension ("Foo" of "/opt/Foo.app").
std::string heldAppBundleName(const std::string& path) {
    std::string last = heldAppFileName(path);
    const auto dot = last.rfind('.');
    // A dot in first place starts a hidden name, not an extension: ".tool" stays whole.
    if (dot != std::string::npos && dot > 0) last.erase(dot);
    return last;
}

} // namespace

KillSwitchHeldApps::KillSwitchHeldApps(const RoutingConfiguration& routing, const ResolvePath& resolvePath) {
    // Path rules come from all rules, those with a parent included; the prefix, identifier and
    // parent tables below take top-level rules only.
    for (const AppRuleDTO& rule : routing.rules) {
        if (rule.appPath && !rule.appPath->empty()) pathRules_.emplace_back(resolvePath(*rule.appPath), rule);
    }
    // Longest path first, so that a rule for "/opt/Foo/helper" is met before one for "/opt/Foo".
    // The stable sort keeps the routing's order between paths of equal length.
    std::stable_sort(pathRules_.begin(), pathRules_.end(), [](const auto& a, const auto& b) {
        return heldAppCharacterCount(a.first) > heldAppCharacterCount(b.first);
    });

    std::vector<std::pair<std::size_t, std::pair<BundleIDPrefix, AppRuleDTO>>> prefixes;
    for (std::size_t position = 0; position < routing.rules.size(); ++position) {
        const AppRuleDTO& rule = routing.rules[position];
        if (!heldAppIsTopLevel(rule)) continue;
        try {
            prefixes.push_back({position, {BundleIDPrefix::parse(rule.bundleID), rule}});
        } catch (const BundleIDPrefix::ParseError&) {
            // Not a prefix pattern: it may still be an identifier rule or match by its path.
        }
    }
    // Longest prefix first, for the same reason as with paths. std::sort may reorder equals, so
    // the position in the routing settles a tie.
    std::sort(prefixes.begin(), prefixes.end(), [](const auto& a, const auto& b) {
        const std::size_t la = heldAppCharacterCount(a.second.first.prefix), lb = heldAppCharacterCount(b.second.first.prefix);
        if (la != lb) return la > lb;
        return a.first < b.first;
    });
    for (auto& entry : prefixes) prefixRules_.push_back(std::move(entry.second));

    for (const AppRuleDTO& rule : routing.rules) {
        if (!heldAppIsTopLevel(rule)) continue;
        // Patterns with ":" or "*" are no plain identifiers and stay out of the exact look-up.
        // When two rules share an identifier the later one replaces the earlier, whereas emplace
        // below keeps the first rule of an id.
        if (!rule.bundleID.empty() && rule.bundleID.find(':') == std::string::npos &&
            rule.bundleID.find('*') == std::string::npos)
            identifierRules_[rule.bundleID] = rule;
        parentRules_.emplace(rule.id, rule);
    }
    proxyServerPaths_.insert(routing.proxyServerPaths.begin(), routing.proxyServerPaths.end());
}

std::string KillSwitchHeldApps::resolvedPath(const std::string& path) {
    std::string expanded = path;
    // Only "~" alone or before a slash stands for the home folder: "~/Foo" is expanded,
    // "~other/Foo" is left as it is.
    if (!expanded.empty() && expanded[0] == '~' && (expanded.size() == 1 || expanded[1] == '/'))
        expanded = platform::system::homeFolder() + expanded.substr(1);
    return platform::system::resolvedPathAsFarAsItExists(expanded);
}

std::optional<AppRuleDTO> KillSwitchHeldApps::effectiveRule(const AppRuleDTO& rule) const {
    // The matched rule's own switch and target decide whether it holds. The parent is only what
    // gets reported in its place, and its switch and target are not asked. When the parent id is
    // not in the table, the rule stands for itself.
    if (!rule.killSwitch || rule.target.isDirect()) return std::nullopt;
    if (rule.parentRuleID) {
        if (auto parent = parentRules_.find(*rule.parentRuleID); parent != parentRules_.end()) return parent->second;
    }
    return rule;
}

std::optional<KillSwitchHeldApps::Holding> KillSwitchHeldApps::holding(const KillSwitchWatchedApp& app) const {
    if (app.executablePath) {
        // A local proxy server's own traffic must never be held, or the proxy could not come back.
        if (proxyServerPaths_.contains(*app.executablePath)) return std::nullopt;
        // The first match ends the search, so a direct rule on "/opt/Foo/helper" frees that helper
        // although a rule on "/opt/Foo" holds the rest. A path match that does not hold also keeps
        // the identifier and prefix rules from being asked.
        for (const auto& [path, rule] : pathRules_) {
            if (!heldAppPathMatches(*app.executablePath, path)) continue;
            if (auto effective = effectiveRule(rule)) return Holding{std::move(effective)};
            return std::nullopt;
        }
    }
    if (app.bundleID) {
        if (auto found = identifierRules_.find(*app.bundleID); found != identifierRules_.end()) {
            if (auto effective = effectiveRule(found->second)) return Holding{std::move(effective)};
            return std::nullopt;
        }
        for (const auto& [prefix, rule] : prefixRules_) {
            if (!prefix.matches(*app.bundleID)) continue;
            // Such a rule can cover many different apps, so the holding carries no rule and the
            // notice names the app itself.
            if (effectiveRule(rule)) return Holding{std::nullopt};
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<KillSwitchHeldSubject> KillSwitchHeldSubject::make(const KillSwitchWatchedApp& app,
                                                                 const KillSwitchHeldApps::Holding& holding) {
    // With the rule's id as the key, several processes held by one rule, or by children of one
    // parent, count as a single subject.
    if (holding.appRule) {
        const AppRuleDTO& rule = *holding.appRule;
        const std::string& name = rule.customName && !rule.customName->empty() ? *rule.customName : rule.appName;
        return KillSwitchHeldSubject{rule.id.uuidString(), name};
    }
    if (!app.isRegular) return std::nullopt;
    return KillSwitchHeldSubject{"app:" + app.bundleID.value_or(app.name), app.name};
}

KillSwitchRunningApps::KillSwitchRunningApps(const platform::system::ProcessTable& table,
                                             const platform::system::BundleSource& bundles, std::size_t limit)
    : table_(table), bundles_(bundles), limit_(limit) {}

std::optional<KillSwitchWatchedApp> KillSwitchRunningApps::app(platform::system::ProcessID pid) const {
    auto path = table_.executablePath(pid);
    if (!path || path.value->empty()) return std::nullopt;
    KillSwitchWatchedApp made;
    made.processID = pid;
    made.executablePath = *path.value;
    std::optional<platform::system::Bundle> bundle;
    if (auto folder = platform::system::outermostAppFolder(*path.value)) bundle = bundles_.openAppBundle(*folder);
    // The bundle source is asked about the process itself when the path has no app folder, or when
    // that folder's bundle carries no identifier.
    if (!bundle || !bundle->identifier) bundle = bundles_.bundleOfExecutable(pid, *path.value);
    // Without a non-empty identifier the program counts as a bare executable: it is named after
    // its file, and bundleID and isRegular keep their defaults.
    if (bundle && bundle->identifier && !bundle->identifier->empty()) {
        made.bundleID = bundle->identifier;
        made.name = heldAppBundleName(bundle->path);
        made.isRegular = true;
    } else {
        made.name = heldAppFileName(*path.value);
    }
    return made;
}

std::vector<KillSwitchWatchedApp> KillSwitchRunningApps::read() const {
    std::vector<KillSwitchWatchedApp> apps;
    const platform::system::ProcessListing listing = table_.processIDs(limit_);
    for (platform::system::ProcessID pid : listing.processIDs) {
        // A process that ended after the listing was taken, or whose path cannot be read, is left
        // out without an error.
        if (auto made = app(pid)) apps.push_back(std::move(*made));
    }
    return apps;
}

std::vector<KillSwitchWatchedApp> launchedSince(const std::vector<KillSwitchWatchedApp>& before,
                                                const std::vector<KillSwitchWatchedApp>& now) {
    // The path is part of the key because the system reuses process ids: if 500 was "/usr/bin/a"
    // before and is "/usr/bin/b" now, the second counts as launched.
    std::set<std::pair<std::int32_t, std::string>> known;
    for (const auto& app : before) known.emplace(app.processID, app.executablePath.value_or(""));
    std::vector<KillSwitchWatchedApp> launched;
    for (const auto& app : now)
        if (!known.contains({app.processID, app.executablePath.value_or("")})) launched.push_back(app);
    return launched;
}

} // namespace muvelo
