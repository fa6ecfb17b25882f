#pragma once

// Which running apps the kill switch holds: an index of the rules of the routing copy the content filter
// carries, the running app described the way the index asks about it, the decision whether (and by which
// rule) that app is held, and the name a notice gives it. Plain logic over values, apart from the reader
// of this computer's running programs at the end.

#include "platform/system/ProcessInfo.h"
#include "shared/ipc/RoutingConfiguration.h"
#include "shared/model/AppRuleDTO.h"
#include "shared/model/BundleIDPrefix.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace muvelo {

namespace platform::system {
class BundleSource;
}

// One running application as the hold watch sees it.
struct KillSwitchWatchedApp {
    std::int32_t processID = 0;
    // The app's own name, else its bundle's folder name less the extension, else empty.
    std::string name;
    // Absent for a bare executable.
    std::optional<std::string> bundleID;
    // With symbolic links resolved.
    std::optional<std::string> executablePath;
    // An ordinary app the user starts from the launcher; false for background processes.
    bool isRegular = false;

    friend bool operator==(const KillSwitchWatchedApp&, const KillSwitchWatchedApp&) = default;
};

// The rules of one routing copy, indexed for the question "is this app held?". Built afresh whenever
// needed; every field is fixed at construction.
class KillSwitchHeldApps {
public:
    // Why an app is held: by a rule that names it (already resolved to its parent), or by a prefix rule,
    // in which case the app is named after itself.
    struct Holding {
        // Present for a rule that names the app; absent for a prefix rule.
        std::optional<AppRuleDTO> appRule;
        bool isPrefixRule() const noexcept { return !appRule.has_value(); }
        friend bool operator==(const Holding&, const Holding&) = default;
    };
    using ResolvePath = std::function<std::string(const std::string&)>;

    KillSwitchHeldApps(const RoutingConfiguration& routing, const ResolvePath& resolvePath);

    // A leading "~" expanded to the home folder, then the symbolic links of the part that exists resolved.
    static std::string resolvedPath(const std::string& path);

    std::optional<Holding> holding(const KillSwitchWatchedApp& app) const;

    const std::vector<std::pair<std::string, AppRuleDTO>>& pathRules() const noexcept { return pathRules_; }
    const std::vector<std::pair<BundleIDPrefix, AppRuleDTO>>& prefixRules() const noexcept { return prefixRules_; }
    const std::map<std::string, AppRuleDTO>& identifierRules() const noexcept { return identifierRules_; }
    const std::map<UUID, AppRuleDTO>& parentRules() const noexcept { return parentRules_; }
    const std::set<std::string>& proxyServerPaths() const noexcept { return proxyServerPaths_; }

private:
    // The rule that holds for a matched rule: none when it does not hold; its parent when it has one.
    std::optional<AppRuleDTO> effectiveRule(const AppRuleDTO& rule) const;

    std::vector<std::pair<std::string, AppRuleDTO>> pathRules_;
    std::vector<std::pair<BundleIDPrefix, AppRuleDTO>> prefixRules_;
    std::map<std::string, AppRuleDTO> identifierRules_;
    std::map<UUID, AppRuleDTO> parentRules_;
    std::set<std::string> proxyServerPaths_;
};

// How one held app is named in a notice, and the key that counts it once.
struct KillSwitchHeldSubject {
    // The rule's id for a rule holding; "app:" and the bundle identifier (else the name) for a prefix one.
    std::string key;
    std::string name;

    // None for a prefix-rule holding of an app that is not regular.
    static std::optional<KillSwitchHeldSubject> make(const KillSwitchWatchedApp& app,
                                                     const KillSwitchHeldApps::Holding& holding);
    friend bool operator==(const KillSwitchHeldSubject&, const KillSwitchHeldSubject&) = default;
};

// This computer's running programs as watched apps, read afresh on every call from a /proc tree: each
// process whose executable can be read (the user's own), in the order /proc lists them. The bundle is
// the program's `*.app` folder, its Flatpak or Snap app or the desktop entry that starts it; a program
// with a bundle counts as a regular app. At most `limit` processes are read.
class KillSwitchRunningApps {
public:
    static constexpr std::size_t defaultLimit = 8192;

    KillSwitchRunningApps(const platform::system::ProcessTable& table, const platform::system::BundleSource& bundles,
                          std::size_t limit = defaultLimit);

    std::vector<KillSwitchWatchedApp> read() const;
    // The one process, or none when it is gone or unreadable.
    std::optional<KillSwitchWatchedApp> app(platform::system::ProcessID pid) const;

private:
    const platform::system::ProcessTable& table_;
    const platform::system::BundleSource& bundles_;
    std::size_t limit_;
};

// The apps of `now` that `before` did not list (by process id and executable), in the order of `now`.
std::vector<KillSwitchWatchedApp> launchedSince(const std::vector<KillSwitchWatchedApp>& before,
                                                const std::vector<KillSwitchWatchedApp>& now);

} // namespace muvelo
