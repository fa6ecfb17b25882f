#pragma once

// What the dashboard's status card shows of MuveloCore: the manager's state with a start or stop under
// way folded into the state it leaves and the kill switch's held apps attached where they matter, and the
// card's tone, title, symbol, message and one action, each a pure function of its inputs.

#include "app/extension/CoreCondition.h"
#include "app/extension/ExtensionStartFailure.h"
#include "app/extension/ExtensionState.h"
#include "app/shell/AppLanguage.h"

#include <QString>

#include <optional>
#include <string>

namespace muvelo {

struct DashboardStatusPresentation {
    // Never starting or stopping when made by make().
    ExtensionState settled;
    bool isBusy = false;
    // At least 1 when present: the content filter holds that many apps while the proxy is not running.
    std::optional<int> heldApps;
    // The manager has not finished its first check: nothing definite is shown.
    bool isUndetermined = false;

    static DashboardStatusPresentation make(const ExtensionState& state, bool undetermined, std::optional<int> heldAppCount);

    friend bool operator==(const DashboardStatusPresentation&, const DashboardStatusPresentation&) = default;
};

enum class DashboardTone { secondary, red, yellow, orange, blue, green };

// tryAgain: MuveloCore failed or would not start; bringing it up again is what there is to do (the
// desktop has no settings page for it).
enum class DashboardStatusAction { install, enableInSettings, start, stop, reopen, update, updating, openSettings, tryAgain };

// How the action's button looks; `updating` shows a small spinner and no button.
struct DashboardActionLook {
    // English, the key of its translation; empty for `updating`.
    std::string title;
    // The symbol beside the title; empty for none.
    std::string symbol;
    bool prominent = false;
    // The tint of a prominent button; none for the accent colour or a bordered button.
    std::optional<DashboardTone> tint;
    bool enabled = true;
};

struct DashboardStatusCard {
    DashboardStatusPresentation presentation;
    bool needsUpgrade = false;
    bool mustReopen = false;
    std::optional<ExtensionStartFailure> startFailure;
    bool isLoading = false;
    // MuveloCore is installed but was stopped outside the app, its return awaited (the manager's state
    // still says not installed): Start brings it up again.
    bool coreStoppedOutside = false;
    // It went without saying it goes (killed, crashed): it failed rather than stopped.
    bool coreEndedWithoutWord = false;
    // What the app knows of MuveloCore beside its state: silence, a network away, a stall.
    CoreCondition condition;
    // Root's MuveloCore installed for this user runs but answers nothing (frozen): not stopped.
    bool coreNotAnswering = false;
    // MuveloCore is root's system host, which the app cannot end and start again itself.
    bool coreIsRoots = false;
    // It failed, and systemd starts it again by itself.
    bool coreRestartsItself = false;

    // The card shows MuveloCore stopped outside the app.
    bool showsCoreStopped() const;
    // The proxy runs but MuveloCore does not answer: not "Proxy Active" until it answers again.
    bool showsNotResponding() const;
    // The proxy runs while the network is away.
    bool showsNetworkAway() const;
    DashboardTone tone() const;
    // English catalogue texts, the keys of their translations (the message may be outside text).
    std::string title() const;
    std::string symbolName() const;
    std::string message() const;
    // The message as the user reads it in `language`: a failed start's and an error's own words
    // stay as they came inside their translated sentences.
    QString localizedMessage(AppLanguage::Case language) const;
    bool messageIsAlert() const;
    DashboardStatusAction action() const;
    DashboardActionLook actionLook() const;
};

// The desktop's settings take the place of System Settings here: one text for approval, one for turning
// the extension back on.
inline constexpr const char* dashboardApprovalText = "Approve in the desktop's settings";
inline constexpr const char* dashboardTurnOnText = "Turn it back on in the desktop's settings";
inline constexpr const char* dashboardCoreStoppedTitle = "MuveloCore Stopped";
inline constexpr const char* dashboardCoreStoppedMessage =
    "MuveloCore was stopped outside the app. Press Start to bring it back.";
inline constexpr const char* dashboardCoreFailedMessage =
    "MuveloCore ended without a word (killed or crashed). Press Start to bring it back.";
inline constexpr const char* dashboardCoreRestartsItselfMessage =
    "MuveloCore ended (killed or crashed), and systemd starts it again in a few seconds. If it does not come back, run: "
    "sudo systemctl restart muvelo-core.service";
inline constexpr const char* dashboardNotRespondingTitle = "MuveloCore Not Responding";
inline constexpr const char* dashboardCoreSilentMessage =
    "MuveloCore runs but answers nothing (frozen or busy), so connections through it fail. It runs as root's system host: "
    "if it stays so, run: sudo systemctl restart muvelo-core.service";
inline constexpr const char* dashboardNotRespondingMessage =
    "MuveloCore does not answer, so connections through it fail. Muvelo ends it and starts it again if it stays silent.";
inline constexpr const char* dashboardRootsNotRespondingMessage =
    "MuveloCore does not answer, so connections through it fail. It runs as root's system host: if it stays so, run: "
    "sudo systemctl restart muvelo-core.service";
inline constexpr const char* dashboardRestartingMessage =
    "MuveloCore does not answer, so connections through it fail. Muvelo is ending it and starting it again.";
inline constexpr const char* dashboardNetworkAwayTitle = "Waiting for the Network";
inline constexpr const char* dashboardNetworkAwayMessage =
    "This computer has no network now: connections wait until it is back, and the proxy goes on by itself.";
inline constexpr const char* dashboardHeldAppsTitle = "Muvelo Proxy Not Running \u00b7 Content Filter Enabled";
inline constexpr const char* dashboardHeldAppsMessage =
    "The content filter blocks network access for apps with this feature enabled.";

} // namespace muvelo
