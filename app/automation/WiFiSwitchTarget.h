#pragma once

// The rules of Wi-Fi triggers: a configuration lists the Wi-Fi names that make it the active one, and at
// most one configuration takes every other Wi-Fi network. Nothing here keeps state; every operation works
// on the configurations it is handed. Main actor only (they are live store objects).

#include "app/configuration/EditingEnvironment.h"
#include "app/entities/AppConfiguration.h"
#include "platform/store/ModelContext.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace muvelo {

namespace WiFiSwitchTarget {

enum class Reason { namesNetwork, otherNetworks };

struct Resolution {
    AppConfiguration configuration;
    Reason reason;
};

// Ascending sortOrder, then the identifiers' upper-case text; a sorted copy.
std::vector<AppConfiguration> inConfigurationOrder(const std::vector<AppConfiguration>& configurations);
// The first configuration in configuration order that carries the other-networks flag.
std::optional<AppConfiguration> otherNetworksTarget(const std::vector<AppConfiguration>& configurations);
// A configuration that lists the name (compared unchanged) wins over the other-networks target.
std::optional<Resolution> resolve(const std::string& ssid, const std::vector<AppConfiguration>& configurations);
// Clears the flag on every configuration but the other-networks target; in memory only.
void normalizeOtherNetworksFlags(const std::vector<AppConfiguration>& configurations);

} // namespace WiFiSwitchTarget

namespace WiFiTriggerService {

struct AlreadyAssigned {
    UUID configurationID;
    std::string configurationName;
    friend bool operator==(const AlreadyAssigned&, const AlreadyAssigned&) = default;
};
struct EmptyName {
    friend bool operator==(const EmptyName&, const EmptyName&) = default;
};
struct CommaInName {
    friend bool operator==(const CommaInName&, const CommaInName&) = default;
};
struct NotAssigned {
    friend bool operator==(const NotAssigned&, const NotAssigned&) = default;
};
using Problem = std::variant<AlreadyAssigned, EmptyName, CommaInName, NotAssigned>;

// Two Wi-Fi names are the same under canonical Unicode equivalence; case counts, nothing is trimmed.
bool sameName(std::string_view a, std::string_view b);
// The name as typed, trimmed of tabs and space separators (not line breaks), checked against every
// configuration's names; the first configuration listing it is named.
std::optional<Problem> validate(std::string_view typed, const std::vector<AppConfiguration>& configurations);
// Makes `target` the only configuration with the other-networks flag (none: no configuration), saves
// and records "Automation Removed"/"Automation Added". A no-op when the flags already say so. Throws
// EditingSaveFailure, with the context rolled back, when the save fails.
void setOtherNetworksTarget(const std::optional<AppConfiguration>& target,
                            const std::vector<AppConfiguration>& configurations, platform::store::ModelContext& context,
                            EditingEnvironment& environment, ChangeOrigin origin);

} // namespace WiFiTriggerService

} // namespace muvelo
