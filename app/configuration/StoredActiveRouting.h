#pragma once

// The extension-ready picture of the active configuration, read from the configuration store in one
// pass: every proxy (stored ones, then subscription nodes), direct entry and policy group as its
// transfer record, the configuration's rules in display order, its default target, the subscriptions'
// endpoints and where the rules' apps are installed. Every routing the app sends is made from it.

#include "app/entities/ProxyServerProfile.h"
#include "app/entities/SubscriptionPool.h"
#include "platform/store/ModelContext.h"
#include "shared/ipc/OwnMeasurementDestinations.h"
#include "shared/ipc/RoutingConfiguration.h"
#include "shared/model/AppRuleDTO.h"
#include "shared/model/DirectEntryDTO.h"
#include "shared/model/OutboundReference.h"
#include "shared/model/ProxyGroupDTO.h"
#include "shared/model/ProxyProfileDTO.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

struct StoredActiveRouting {
    std::vector<ProxyProfileDTO> proxies;
    std::vector<DirectEntryDTO> directEntries;
    std::vector<ProxyGroupDTO> proxyGroups;
    std::vector<AppRuleDTO> rules;
    OutboundReference defaultTarget;
    std::vector<OwnMeasurementDestinations::Endpoint> subscriptionEndpoints;
    std::map<std::string, std::vector<std::string>> appLocations;
    UUID configurationID;

    // The test URL of every group that stores none, unless the user default "proxyTestURL" names one.
    static constexpr const char* defaultConnectivityCheckURL = "http://connectivitycheck.gstatic.com/generate_204";
    static constexpr const char* testURLDefaultsKey = "proxyTestURL";

    // A bundle identifier to the paths where that app is installed.
    using AppLocator = std::function<std::vector<std::string>(const std::string& bundleID)>;
    // The installed app bundles (`*.app`) whose identifier is `bundleID`, in the app folders of this
    // computer: what the builder asks without a locator.
    static std::vector<std::string> installedAppPaths(const std::string& bundleID);

    // None without an active configuration; throws the store's error when a fetch fails. Proxies are
    // converted with their own password source.
    static std::optional<StoredActiveRouting> load(platform::store::ModelContext& context,
                                                   const SubscriptionProfile::LegacyRead& subscriptionSecrets,
                                                   const AppLocator& locateApps = {});
    // The same with each proxy's password from `readPassword`.
    static std::optional<StoredActiveRouting> load(platform::store::ModelContext& context,
                                                   const SubscriptionProfile::LegacyRead& subscriptionSecrets,
                                                   const AppLocator& locateApps,
                                                   const ProxyServerProfile::PasswordReader& readPassword);

    // The message form: the lists wrapped with nothing undecodable, the paths given, only the rules that
    // take effect (enabled, with an enabled top-level parent if any), the rest copied.
    RoutingConfiguration routingConfiguration(std::vector<std::string> proxyServerPaths) const;

    friend bool operator==(const StoredActiveRouting&, const StoredActiveRouting&) = default;
};

} // namespace muvelo
