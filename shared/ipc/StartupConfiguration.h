#pragma once

// The copy of the routing that the extension reads at every start, kept by the platform under the provider
// configuration's "startupConfig". It holds none of the proxies' secrets: its withheld lists name, per kind,
// the proxies whose secret comes with the start options of a start by the app.

#include "platform/foundation/UUID.h"
#include "shared/ipc/LenientProxyList.h"
#include "shared/ipc/OwnMeasurementDestinations.h"
#include "shared/ipc/ProxyPasswords.h"
#include "shared/ipc/RoutingConfiguration.h"
#include "shared/model/AppRuleDTO.h"
#include "shared/model/DirectEntryDTO.h"
#include "shared/model/ProxyMode.h"
#include "shared/model/ProxySettings.h"

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace muvelo {

struct StartupConfiguration {
    LenientProxyList proxies;
    std::vector<AppRuleDTO> rules;
    ProxyMode defaultMode = ProxyMode::block;
    std::optional<UUID> defaultProxyID;
    ProxySettings proxySettings;
    std::vector<std::string> proxyServerPaths;
    std::optional<DNSConfig> dnsConfig;  // the older DNS record; not read
    std::optional<std::vector<UUID>> withheldPasswordProxyIDs;
    std::optional<std::vector<UUID>> withheldRealityKeyProxyIDs;
    std::optional<std::vector<UUID>> withheldShadowTLSPasswordProxyIDs;
    std::optional<std::vector<UUID>> withheldHysteria2ObfuscationProxyIDs;
    std::optional<std::vector<UUID>> withheldVLESSEncryptionProxyIDs;
    std::optional<std::vector<UUID>> withheldXHTTPExtraProxyIDs;
    std::optional<std::vector<UUID>> withheldKeyMaterialProxyIDs;
    std::optional<std::vector<DirectEntryDTO>> directEntries;
    std::optional<LenientGroupList> proxyGroups;
    std::optional<std::vector<OwnMeasurementDestinations::Endpoint>> subscriptionEndpoints;
    std::optional<std::map<std::string, std::vector<std::string>>> appLocations;
    std::optional<UUID> configurationID;

    StartupConfiguration() = default;
    // The configuration of a start, still carrying the secrets: split it before it is stored.
    StartupConfiguration(const RoutingConfiguration& routing, ProxySettings proxySettings);

    // The secret-free copy with its withheld lists set, and the secrets for the start options.
    std::pair<StartupConfiguration, ProxyPasswords> splittingSecrets() const;

    struct Restored;
    // Unchanged, with nobody to report, when no list names a proxy.
    Restored restoringWithheldSecrets(const ProxyPasswords& secrets) const;

    // The routing the rule store takes: only the rules that take effect; absent lists read as empty.
    RoutingConfiguration routingConfiguration() const;

    friend bool operator==(const StartupConfiguration&, const StartupConfiguration&) = default;
};

struct StartupConfiguration::Restored {
    // Secrets put back, withheld lists cleared.
    StartupConfiguration configuration;
    // Proxies whose withheld secret did not come, already disabled, in list order.
    std::vector<ProxyProfileDTO> proxiesMissingSecrets;
};

void to_json(nlohmann::json& json, const StartupConfiguration& value);
void from_json(const nlohmann::json& json, StartupConfiguration& value);

// The routing with the proxies' secrets withheld exactly as the stored startup configuration withholds
// them; for copies the system keeps, such as the content filter's.
RoutingConfiguration withholdingSecrets(const RoutingConfiguration& routing);

} // namespace muvelo
