#pragma once

// The whole routing that the app hands to the extension in one piece. It carries the proxies with their
// secrets: it travels over the message channel, never to storage (see StartupConfiguration).

#include "platform/foundation/UUID.h"
#include "shared/ipc/LenientProxyList.h"
#include "shared/ipc/OwnMeasurementDestinations.h"
#include "shared/model/AppRuleDTO.h"
#include "shared/model/DirectEntryDTO.h"
#include "shared/model/OutboundReference.h"

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

struct RoutingConfiguration {
    LenientProxyList proxies;
    // Executables of local proxy servers, whose own traffic goes direct so it cannot loop.
    std::vector<std::string> proxyServerPaths;
    std::vector<AppRuleDTO> rules;
    // Coded as "defaultMode" and "defaultProxyID".
    OutboundReference defaultTarget;
    std::vector<DirectEntryDTO> directEntries;
    LenientGroupList proxyGroups;
    std::vector<OwnMeasurementDestinations::Endpoint> subscriptionEndpoints;
    // Bundle identifier to the application bundle paths where it is installed.
    std::map<std::string, std::vector<std::string>> appLocations;
    std::optional<UUID> configurationID;

    friend bool operator==(const RoutingConfiguration&, const RoutingConfiguration&) = default;
};

// Only the proxy and group lists are lenient; one bad rule, direct entry or endpoint fails the whole record.
void to_json(nlohmann::json& json, const RoutingConfiguration& value);
void from_json(const nlohmann::json& json, RoutingConfiguration& value);

// Proxies and rules are found by their ids: a second entry with an id taken would silently replace
// the first. The first id two proxies (or two rules) share, said in words; none when each is unique.
std::optional<std::string> repeatedIdentifierProblem(const std::vector<ProxyProfileDTO>& proxies,
                                                     const std::vector<AppRuleDTO>& rules);

} // namespace muvelo
