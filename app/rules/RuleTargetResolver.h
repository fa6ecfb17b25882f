#pragma once

// A path the user chose as a new rule's target, turned into everything that makes the rule in one
// step: its identifier, name, path and kind, and for an app bundle the components inside it, which
// become child rules. It keeps no state; the first-run wizard uses it.

#include "app/rules/AppResolver.h"
#include "app/rules/ComponentScanner.h"

#include <asio/awaitable.hpp>

#include <string>
#include <vector>

namespace muvelo {

// The components of an app bundle: its main app first when the scan found one, then every other
// component in scan order. Runs off the main actor and answers there; it has no failure.
class RuleComponentScan {
public:
    virtual ~RuleComponentScan() = default;
    virtual asio::awaitable<std::vector<ComponentScanner::ScannedComponent>> scan(std::string appBundlePath) = 0;
};

struct RuleTargetResolver {
    struct Target {
        std::string bundleID;
        std::string appName;
        std::string appPath;
        AppType appType = AppType::unknown;
        std::vector<ComponentScanner::ScannedComponent> components;
        friend bool operator==(const Target&, const Target&) = default;
    };

    // Never a helper app or a prefix.
    static AppType appType(ResolvedApp::Type type);

    // Throws the resolver's ResolveFailure unchanged (and scans nothing then). Only a path that, as
    // given, names a bundle, a desktop entry or a program in a folder of its own is scanned.
    static asio::awaitable<Target> resolve(std::string path, AppResolver& resolver, RuleComponentScan& scan);
};

} // namespace muvelo
