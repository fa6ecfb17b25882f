/*
 * Turns a set of facts into what is shown for one permission: a level, a status and at most one
 * action. permissionStanding() picks the helper for the kind, and the helpers keep no state, so
 * equal facts give equal standings. A component that no setting needs is reported as not in use
 * instead of as a problem; the kill switch rule count and the auto-activate switch decide that for
 * the filter and for location. killSwitchRuleCount() works out such a count from the stored rules.
 */
#include "app/settings/PermissionStanding.h"

#include "app/killswitch/KillSwitchFilterSystem.h"
#include "shared/filters/StoredRuleFilterValidation.h"

namespace muvelo {

// The text is also the key for the translation, so a new wording here needs a new key there. The
// switch has no default, which lets a compiler warn about a kind that was added without a title.
const char* permissionTitle(PermissionKind kind) {
    switch (kind) {
    case PermissionKind::networkExtension: return "Network Extension";
    case PermissionKind::contentFilter: return "Content Filter";
    case PermissionKind::notifications: return "Notifications";
    case PermissionKind::location: return "Location";
    case PermissionKind::loginItem: return "Autostart";
    }
    return "";
}

const char* permissionHelp(PermissionKind kind) {
    switch (kind) {
    case PermissionKind::networkExtension:
        return "Routes the connections of your apps. The proxy cannot start until the extension is enabled.";
    case PermissionKind::contentFilter: return "Supports Kill Switch.";
    case PermissionKind::notifications:
        return "Notifies you when a proxy stops working, the extension stops unexpectedly, or an update is available.";
    case PermissionKind::location:
        return "Reading the Wi-Fi name needs location access on some systems. Muvelo uses it only to switch "
               "configurations by Wi-Fi and does not collect location data.";
    case PermissionKind::loginItem: return "Opens Muvelo when you log in.";
    }
    return "";
}

// One shared instance, built on first use; functions that return a standing by value hand out a
// copy of it.
const PermissionStanding& PermissionStanding::notInUse() {
    static const PermissionStanding standing{Level::notInUse, "Not in Use", std::nullopt};
    return standing;
}

const char* PermissionStanding::actionTitle(Action action) {
    switch (action) {
    case Action::showDashboard: return "Go to Dashboard";
    // These four share one title, so the title does not tell which settings page is meant; only
    // the action does.
    case Action::openExtensionSettings:
    case Action::openNotificationSettings:
    case Action::openLocationSettings:
    case Action::openLoginItems: return "Open System Settings";
    case Action::requestNotifications: return "Allow Notifications";
    case Action::requestLocation: return "Allow Location Access";
    case Action::removeContentFilter: return "Remove";
    case Action::installContentFilter: return "Install";
    case Action::reenableContentFilter: return "Re-enable";
    case Action::enableContentFilter: return "Enable";
    }
    return "";
}

namespace {

using Level = PermissionStanding::Level;
using Action = PermissionStanding::Action;

PermissionStanding extensionStanding(ExtensionState::Case state) {
    using Case = ExtensionState::Case;
    switch (state) {
    case Case::error: return {Level::needsAttention, "Error", Action::showDashboard};
    case Case::needsUserAction: return {Level::needsAttention, "Pending Approval", Action::openExtensionSettings};
    case Case::notInstalled: return {Level::needsAttention, "Not Installed", Action::showDashboard};
    case Case::pendingApproval: return {Level::needsAttention, "Pending Approval", Action::openExtensionSettings};
    case Case::disabled: return {Level::needsAttention, "Turned Off", Action::openExtensionSettings};
    // States not listed above, such as running, starting and stopping, count as enabled. A new
    // state that needs the user's attention must get a case of its own, or it shows as granted.
    default: return {Level::granted, "Enabled", std::nullopt};
    }
}

// The same filter state reads differently depending on whether a rule wants the kill switch. For
// an enabled filter whose readiness is neither unknown nor available, two such rules give "Kill
// Switch Not in Effect" with Enable, while none gives "Enabled" as not in use with Remove.
PermissionStanding filterStanding(const PermissionFacts& facts) {
    // An unset state means the filter's standing is not known, so nothing is claimed and no action
    // is offered.
    if (!facts.filter) return PermissionStanding::notInUse();
    const bool wanted = facts.killSwitchRuleCount > 0;
    switch (*facts.filter) {
    case KillSwitchFilterState::notInstalled:
        if (wanted) return {Level::needsAttention, "Not Installed", Action::installContentFilter};
        return PermissionStanding::notInUse();
    case KillSwitchFilterState::enabled:
        // Unknown is treated like available, so no warning shows before the readiness has been
        // found out.
        if (facts.readiness == KillSwitchExtensionReadiness::unknown ||
            facts.readiness == KillSwitchExtensionReadiness::available)
            return {Level::granted, "Enabled", Action::removeContentFilter};
        if (wanted) return {Level::needsAttention, "Kill Switch Not in Effect", Action::enableContentFilter};
        return {Level::notInUse, "Enabled", Action::removeContentFilter};
    case KillSwitchFilterState::disabled:
        if (wanted) return {Level::needsAttention, "Turned Off", Action::reenableContentFilter};
        // With no rule that wants it, a filter that is off is no problem, but it is still
        // installed and can be removed.
        return {Level::notInUse, "Turned Off", Action::removeContentFilter};
    }
    return PermissionStanding::notInUse();
}

PermissionStanding notificationStanding(int status) {
    if (status == 2 || status == 3 || status == 4) return {Level::granted, "Allowed", std::nullopt};
    // Only a status of 0 can still be answered by asking. A 1, which
    // notificationStatusWithServer() also gives when no server answers, leads to the system
    // settings instead.
    if (status == 0) return {Level::needsAttention, "Not Asked Yet", Action::requestNotifications};
    return {Level::needsAttention, "Not Allowed", Action::openNotificationSettings};
}

PermissionStanding locationStanding(int status, bool autoActivate) {
    // Checked before the switch, so access already given is shown even when switching by Wi-Fi is
    // off.
    if (status == 3) return {Level::granted, "Allowed", std::nullopt};
    if (!autoActivate) return PermissionStanding::notInUse();
    if (status == 0) return {Level::needsAttention, "Not Asked Yet", Action::requestLocation};
    return {Level::needsAttention, "Not Allowed", Action::openLocationSettings};
}

PermissionStanding loginItemStanding(LoginItemStatus status) {
    if (status == LoginItemStatus::enabled) return {Level::granted, "Enabled", std::nullopt};
    if (status == LoginItemStatus::requiresApproval)
        return {Level::needsAttention, "Pending Approval", Action::openLoginItems};
    // Not registered and not found both end here, since opening at login is optional.
    return PermissionStanding::notInUse();
}

} // namespace

PermissionStanding permissionStanding(PermissionKind kind, const PermissionFacts& facts) {
    switch (kind) {
    case PermissionKind::networkExtension: return extensionStanding(facts.extension);
    case PermissionKind::contentFilter: return filterStanding(facts);
    case PermissionKind::notifications: return notificationStanding(facts.notificationStatus);
    case PermissionKind::location: return locationStanding(facts.locationStatus, facts.autoActivateEnabled);
    case PermissionKind::loginItem: return loginItemStanding(facts.loginItem);
    }
    return PermissionStanding::notInUse();
}

// The rules are taken by value because the loop rewrites some of them; the caller's rules stay as
// they are.
int killSwitchRuleCount(std::vector<AppRuleDTO> rules) {
    for (AppRuleDTO& rule : rules) {
        if (StoredRuleFilterValidation::validate(rule.targetHosts, rule.targetPorts).isValid()) continue;
        // The rewrite comes before the count, so a direct rule with a broken port list is counted
        // as a block rule and not left out as direct. Take three rules with the kill switch on:
        // one through a proxy, one direct with valid filters and one direct with broken ports. The
        // result is 2. The filters are cleared because their text does not compile.
        rule.target = OutboundReference::block();
        rule.targetHosts.reset();
        rule.targetPorts.reset();
    }
    return static_cast<int>(killSwitchRules(rules).size());
}

} // namespace muvelo
