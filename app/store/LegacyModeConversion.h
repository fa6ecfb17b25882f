#pragma once

// The one conversion of a stored pair, a mode and an optional entry id, into where the traffic goes.
// It never fails; a pair whose two halves disagree is read as the mode says (a proxy mode without an
// entry as block) and one warning names the record it came from.

#include "platform/foundation/UUID.h"
#include "platform/store/ModelObject.h"
#include "shared/model/OutboundReference.h"
#include "shared/model/ProxyMode.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace muvelo {

// Whether a pair agrees: proxy with an id, direct or block without one.
bool isConsistent(ProxyMode mode, const std::optional<UUID>& proxyID);

struct LegacyModeConversion {
    // The label form: `subject` is called only when a line is written.
    static OutboundReference convert(ProxyMode storedMode, const std::optional<UUID>& proxyID,
                                     const std::function<std::string()>& subject);

    // A rule of the legacy store: "Moved rule <appName> (<bundleID>)".
    static OutboundReference legacyRule(ProxyMode storedMode, const std::optional<UUID>& proxyID,
                                        const platform::store::ModelObject& rule);
    // A configuration of the legacy store: "Moved configuration \"<name>\"".
    static OutboundReference legacyConfiguration(ProxyMode storedMode, const std::optional<UUID>& proxyID,
                                                 const platform::store::ModelObject& configuration);
    // A configuration of the store: "Configuration \"<name>\"".
    static OutboundReference configuration(ProxyMode storedMode, const std::optional<UUID>& proxyID,
                                           const platform::store::ModelObject& configuration);
    // A rule of the store: "Rule <appName> (<bundleID>)".
    static OutboundReference rule(ProxyMode storedMode, const std::optional<UUID>& proxyID,
                                  const platform::store::ModelObject& rule);
    // The global default of the user defaults from before configurations.
    static OutboundReference globalDefault(ProxyMode storedMode, const std::optional<UUID>& proxyID);

    // The stored pair of a reference: entry gives proxy with its id, direct and block no id.
    static std::pair<ProxyMode, std::optional<UUID>> storedPair(const OutboundReference& reference);
    // A stored mode text read as the store's coding reads it: "proxy", "direct", "block" or "reject",
    // any other text as block (warned once per text).
    static ProxyMode storedMode(const platform::store::Value& value);

    // A rule's `proxyMode` and `targetProxyID`, or a configuration's `defaultMode` and `defaultProxyID`,
    // rewritten through the conversion when they disagree; true when something changed. Nothing is saved.
    static bool normalizeRuleTarget(platform::store::ModelObject& rule);
    static bool normalizeConfigurationDefault(platform::store::ModelObject& configuration);
};

} // namespace muvelo
