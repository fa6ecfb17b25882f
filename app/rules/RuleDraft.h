#pragma once

// The editable value form of a rule, what the editor and the onboarding fill in before anything is
// stored: its cleaning (normalized) and its one first problem (validationProblem).

#include "app/entities/AppRule.h"
#include "platform/foundation/UUID.h"
#include "shared/model/AppType.h"
#include "shared/model/BundleIDPrefix.h"
#include "shared/model/ProxyMode.h"

#include <optional>
#include <string>
#include <variant>

namespace muvelo {

struct RuleDraft {
    std::string bundleID;
    std::string appName;
    std::optional<std::string> customName;
    std::optional<std::string> appPath;
    AppType appType = AppType::unknown;
    bool isEnabled = true;
    ProxyMode proxyMode = ProxyMode::proxy;
    std::optional<UUID> targetProxyID;
    bool spawnedProcessesInherit = true;
    bool killSwitch = false;
    std::optional<std::string> targetHosts;
    std::optional<std::string> targetPorts;

    struct Problem {
        enum class Case { invalidIdentifier, invalidHosts, invalidPorts, emptyIdentifier, proxyModeWithoutProxy };
        Case kind = Case::emptyIdentifier;
        // invalidIdentifier: the prefix parse's error.
        std::optional<BundleIDPrefix::ParseError::Case> parseError;
        // invalidHosts, invalidPorts: the message.
        std::string message;

        static Problem invalidIdentifier(BundleIDPrefix::ParseError::Case error) { return {Case::invalidIdentifier, std::move(error), {}}; }
        static Problem invalidHosts(std::string message) { return {Case::invalidHosts, std::nullopt, std::move(message)}; }
        static Problem invalidPorts(std::string message) { return {Case::invalidPorts, std::nullopt, std::move(message)}; }
        static Problem emptyIdentifier() { return {}; }
        static Problem proxyModeWithoutProxy() { return {Case::proxyModeWithoutProxy, std::nullopt, {}}; }
        friend bool operator==(const Problem&, const Problem&) = default;
    };

    // Empty identifier and name, an unknown kind, enabled, proxy without an outbound, spawned processes
    // on, no kill switch, no filters.
    static const RuleDraft& standard();
    // The stored values; the mode and outbound through the rule's outbound (proxy without one: block).
    static RuleDraft from(const AppRule& rule);

    // The cleaned draft that is stored; this one is unchanged.
    RuleDraft normalized() const;
    // The first problem of the normalised draft, or none when it may be stored.
    std::optional<Problem> validationProblem() const;

    friend bool operator==(const RuleDraft&, const RuleDraft&) = default;
};

} // namespace muvelo
