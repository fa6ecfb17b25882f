#pragma once

// Who and what one flow is counted for. Never coded as JSON.

#include "platform/foundation/UUID.h"
#include "shared/model/MatchLevel.h"

#include <optional>
#include <string>

namespace muvelo {

struct FlowAttribution {
    std::string bundleID = "unknown";
    std::optional<std::string> parentBundleID;
    std::optional<std::string> appPath;
    std::optional<UUID> ruleID;
    // These may change once the flow's route through policy groups and front proxies is known.
    std::optional<MatchLevel> matchLevel;
    std::optional<std::string> matchedVia;
    std::optional<std::string> proxyGroups;   // names joined with " → "
    std::optional<std::string> frontProxies;  // names joined with " → "

    friend bool operator==(const FlowAttribution&, const FlowAttribution&) = default;
};

} // namespace muvelo
