#pragma once

// How each permission and component the app depends on stands, computed afresh from what the services
// publish: a level, a short status and the one step that fixes or changes it.

#include "app/extension/ExtensionState.h"
#include "app/killswitch/KillSwitchTurnOn.h"
#include "app/settings/LaunchAtLoginService.h"
#include "app/window/KillSwitchFilterState.h"
#include "shared/model/AppRuleDTO.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

enum class PermissionKind { networkExtension, contentFilter, notifications, location, loginItem };
inline constexpr std::array<PermissionKind, 5> permissionKinds{PermissionKind::networkExtension,
                                                               PermissionKind::contentFilter, PermissionKind::notifications,
                                                               PermissionKind::location, PermissionKind::loginItem};
// English keys.
const char* permissionTitle(PermissionKind kind);
const char* permissionHelp(PermissionKind kind);

struct PermissionStanding {
    enum class Level { granted, needsAttention, notInUse };
    enum class Action {
        showDashboard,
        openExtensionSettings,
        requestNotifications,
        openNotificationSettings,
        requestLocation,
        openLocationSettings,
        openLoginItems,
        removeContentFilter,
        installContentFilter,
        reenableContentFilter,
        enableContentFilter
    };
    Level level;
    std::string status; // English key
    std::optional<Action> action;
    friend bool operator==(const PermissionStanding&, const PermissionStanding&) = default;

    static const PermissionStanding& notInUse();
    static const char* actionTitle(Action action);
};

// The values a standing is computed from. The raw values are the desktop's: notification
// authorisation 0 not determined, 1 denied, 2 authorised, 3 provisional, 4 ephemeral; location 0 not
// determined, 1 restricted, 2 denied, 3 always, 4 when in use.
struct PermissionFacts {
    ExtensionState::Case extension = ExtensionState::Case::notInstalled;
    std::optional<KillSwitchFilterState> filter;
    KillSwitchExtensionReadiness readiness = KillSwitchExtensionReadiness::unknown;
    int killSwitchRuleCount = 0;
    int notificationStatus = 0;
    int locationStatus = 0;
    bool autoActivateEnabled = false;
    LoginItemStatus loginItem = LoginItemStatus::notRegistered;
};

PermissionStanding permissionStanding(PermissionKind kind, const PermissionFacts& facts);

// The stored rules (every configuration's) that want the kill switch: a rule whose Target Hosts or
// Target Ports do not compile counts as a block rule; then the rules that take effect, with the kill
// switch on and not sent direct.
int killSwitchRuleCount(std::vector<AppRuleDTO> rules);

} // namespace muvelo
