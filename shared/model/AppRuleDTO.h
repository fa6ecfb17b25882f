#pragma once

// The transfer record of one per-app rule, and the choice of the rules that take effect.

#include "platform/foundation/Date.h"
#include "platform/foundation/UUID.h"
#include "shared/model/AppType.h"
#include "shared/model/OutboundReference.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

struct AppRuleDTO {
    UUID id;
    std::string bundleID;  // for a bundlePrefix rule, the prefix it matches
    std::string appName;
    std::optional<std::string> customName;
    bool isEnabled = true;
    OutboundReference target;  // coded as "proxyMode" and "targetProxyID"
    std::optional<std::string> appPath;
    std::optional<UUID> parentRuleID;  // set on a child rule: its top-level rule
    std::optional<UUID> configurationID;
    AppType appType = AppType::app;
    bool childrenInherit = false;
    bool spawnedProcessesInherit = false;
    bool killSwitch = false;
    int64_t matchCount = 0;
    std::optional<Date> lastMatchTime;
    Date createdAt;
    std::optional<std::string> targetHosts;  // the Target Hosts filter as typed
    std::optional<std::string> targetPorts;  // the Target Ports filter as typed

    friend bool operator==(const AppRuleDTO&, const AppRuleDTO&) = default;
};

void to_json(nlohmann::json& json, const AppRuleDTO& value);
void from_json(const nlohmann::json& json, AppRuleDTO& value);

// The enabled rules that are top-level or whose parent is an enabled top-level rule, in input order.
std::vector<AppRuleDTO> filterRulesByParentChain(const std::vector<AppRuleDTO>& rules);

} // namespace muvelo
