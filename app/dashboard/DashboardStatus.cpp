/*
 * Turns the state of MuveloCore and a few flags into what the dashboard card shows. make() first
 * folds a start or stop under way into a settled state plus a busy mark, and the card's methods
 * then work from that settled state. Three checks single out a silent core, a missing network and
 * a core stopped outside the app; tone, title, symbol and message ask them before switching on the
 * settled state, while action() asks only the last. Nothing is cached or changed here, so the
 * card's methods may be called in any order.
 */
#include "app/dashboard/DashboardStatus.h"

#include "app/extension/ExtensionMessageTexts.h"

namespace muvelo {

using Case = ExtensionState::Case;

DashboardStatusPresentation DashboardStatusPresentation::make(const ExtensionState& state, bool undetermined,
                                                              std::optional<int> heldAppCount) {
    // A count below 1 becomes absent, so the methods below can test heldApps for presence alone: 0
    // gives none, 3 stays 3.
    const std::optional<int> usable = heldAppCount && *heldAppCount >= 1 ? heldAppCount : std::nullopt;
    DashboardStatusPresentation made;
    made.isUndetermined = undetermined;
    switch (state.kind()) {
    case Case::starting:
        // A start keeps the look of the installed state until it is done, with the busy mark as
        // the only difference, so the held apps belong here as well as under installed.
        made.settled = ExtensionState::installed;
        made.isBusy = true;
        if (!undetermined) made.heldApps = usable;
        break;
    case Case::stopping:
        // A stop still counts as running, so no held apps are attached even when a count was
        // given: title() tests heldApps before the settled state and would otherwise say the proxy
        // is not running too early.
        made.settled = ExtensionState::running;
        made.isBusy = true;
        break;
    case Case::installed:
        made.settled = state;
        if (!undetermined) made.heldApps = usable;
        break;
    default: made.settled = state; break;
    }
    return made;
}

namespace {

bool settledIs(const DashboardStatusCard& card, std::initializer_list<Case> cases) {
    for (Case c : cases) {
        if (card.presentation.settled.is(c)) return true;
    }
    return false;
}

} // namespace

bool DashboardStatusCard::showsCoreStopped() const {
    // The flag alone is not enough: if it is still set once the state has moved on to running,
    // say, it has no effect.
    return coreStoppedOutside && !presentation.isUndetermined && presentation.settled.is(Case::notInstalled);
}

bool DashboardStatusCard::showsNotResponding() const {
    // Because make() settles stopping as running, a core that falls silent during a stop is
    // reported here too.
    return condition.notResponding && !presentation.isUndetermined && presentation.settled.is(Case::running);
}

bool DashboardStatusCard::showsNetworkAway() const {
    // Silence outranks a missing network. Excluding it here means at most one of the two checks is
    // true, whatever order a caller asks them in.
    return condition.networkAway && !showsNotResponding() && !presentation.isUndetermined &&
           presentation.settled.is(Case::running);
}

DashboardTone DashboardStatusCard::tone() const {
    // The three checks are already false while undetermined; this line keeps the settled state's
    // own colour, such as red for an error, from showing before the first check is done.
    if (presentation.isUndetermined) return DashboardTone::secondary;
    if (showsNotResponding()) return DashboardTone::red;
    if (showsNetworkAway()) return DashboardTone::orange;
    if (showsCoreStopped()) return coreNotAnswering ? DashboardTone::red : DashboardTone::orange;
    switch (presentation.settled.kind()) {
    case Case::error: return DashboardTone::red;
    case Case::needsUserAction: return DashboardTone::yellow;
    case Case::notInstalled: return DashboardTone::secondary;
    case Case::pendingApproval:
    case Case::disabled: return DashboardTone::orange;
    case Case::installed:
    case Case::starting: return DashboardTone::blue;
    case Case::running:
    case Case::stopping: return DashboardTone::green;
    }
    return DashboardTone::secondary;
}

std::string DashboardStatusCard::title() const {
    if (showsNotResponding()) return dashboardNotRespondingTitle;
    if (showsNetworkAway()) return dashboardNetworkAwayTitle;
    // make() attaches held apps only to the installed state, and showsCoreStopped() needs
    // notInstalled, so for a presentation it made these two lines cannot both apply.
    if (presentation.heldApps) return dashboardHeldAppsTitle;
    if (showsCoreStopped()) return coreNotAnswering ? dashboardNotRespondingTitle : dashboardCoreStoppedTitle;
    switch (presentation.settled.kind()) {
    case Case::error: return "Error";
    case Case::needsUserAction: return "Action Required";
    case Case::notInstalled: return "Setup Required";
    case Case::pendingApproval: return "Approval Required";
    case Case::installed:
    case Case::starting: return "Ready to Start";
    case Case::disabled: return "System Extension Turned Off";
    case Case::running:
    case Case::stopping: return "Proxy Active";
    }
    return {};
}

std::string DashboardStatusCard::symbolName() const {
    if (showsNotResponding()) return "exclamationmark.triangle";
    if (showsNetworkAway()) return "wifi.exclamationmark";
    // The tests run in the same order as in title(); if one changes without the other, the symbol
    // and the title can tell of different conditions.
    if (presentation.heldApps) return "shield.lefthalf.filled";
    if (showsCoreStopped()) return coreNotAnswering ? "exclamationmark.triangle" : "power.circle";
    switch (presentation.settled.kind()) {
    case Case::error: return "exclamationmark.circle";
    case Case::needsUserAction: return "person.crop.circle.badge.questionmark";
    case Case::notInstalled: return "arrow.down.circle";
    case Case::pendingApproval: return "hourglass.circle";
    case Case::installed:
    case Case::starting: return "power.circle";
    case Case::disabled: return "puzzlepiece.extension";
    case Case::running:
    case Case::stopping: return "checkmark.circle.fill";
    }
    return {};
}

std::string DashboardStatusCard::message() const {
    if (showsNotResponding()) {
        // Root's MuveloCore is not the app's to end: what the app would do about it is not said.
        if (coreIsRoots) return dashboardRootsNotRespondingMessage;
        return condition.restarting ? dashboardRestartingMessage : dashboardNotRespondingMessage;
    }
    if (showsNetworkAway()) return dashboardNetworkAwayMessage;
    // The upgrade texts come before those of a stopped core and of the settled state. An error
    // with needsUpgrade set therefore reads as an update notice, although tone() still gives red
    // and title() still gives "Error".
    if (needsUpgrade && mustReopen) return "Muvelo needs to be reopened before starting.";
    if (needsUpgrade && presentation.settled.is(Case::running)) return "Running on an outdated extension. Update recommended.";
    if (needsUpgrade) return "System extension update is required before starting.";
    if (showsCoreStopped()) {
        // The most specific cause is tested first: with both coreRestartsItself and
        // coreEndedWithoutWord set, the user reads that systemd starts it again, not that Start
        // must be pressed.
        if (coreNotAnswering) return dashboardCoreSilentMessage;
        if (coreRestartsItself) return dashboardCoreRestartsItselfMessage;
        return coreEndedWithoutWord ? dashboardCoreFailedMessage : dashboardCoreStoppedMessage;
    }
    const ExtensionState& settled = presentation.settled;
    switch (settled.kind()) {
    case Case::error: return settled.message();
    // The known texts are catalogue keys already; any other is shown as it came.
    case Case::needsUserAction: return settled.isAwaitingApproval() ? dashboardApprovalText : settled.message();
    case Case::notInstalled: return "System extension is required to enable network control.";
    case Case::pendingApproval: return dashboardApprovalText;
    case Case::disabled: return dashboardTurnOnText;
    case Case::installed:
    case Case::starting:
        // A failed start is told before held apps, so the reason for the failure is not hidden by
        // the content filter's text; the title still speaks of the held apps.
        if (startFailure) return startFailure->userMessage();
        if (presentation.heldApps) return dashboardHeldAppsMessage;
        return "Ready to start. Press Start to begin proxying traffic.";
    case Case::running:
    case Case::stopping: return "Traffic from configured apps is routed through proxies.";
    }
    return {};
}

QString DashboardStatusCard::localizedMessage(AppLanguage::Case language) const {
    // This repeats the precedence of message(): only when no upgrade, silence or network text wins
    // may the error or start failure be translated with its own words. A stopped core needs no
    // test, since it implies notInstalled, which neither branch below accepts. A new text placed
    // ahead of these in message() has to be excluded here too.
    if (!needsUpgrade && !showsNotResponding() && !showsNetworkAway()) {
        const ExtensionState& settled = presentation.settled;
        if (settled.is(Case::error)) return localizedExtensionMessage(settled.message(), language);
        if ((settled.is(Case::installed) || settled.is(Case::starting)) && startFailure) {
            return localizedStartFailureMessage(*startFailure, language);
        }
    }
    return AppLanguage::localized(message(), language);
}

bool DashboardStatusCard::messageIsAlert() const {
    // Since starting settles as installed, a failure still set during a new start keeps the alert
    // look. With needsUpgrade the message is an update notice instead, so it is not an alert.
    return !needsUpgrade && startFailure && presentation.settled.is(Case::installed);
}

DashboardStatusAction DashboardStatusCard::action() const {
    // Has to come before the notInstalled test, which also matches a core stopped outside the app
    // and would offer Install for something already installed.
    if (showsCoreStopped()) return DashboardStatusAction::start;
    if (settledIs(*this, {Case::notInstalled})) return DashboardStatusAction::install;
    if (settledIs(*this, {Case::disabled})) return DashboardStatusAction::enableInSettings;
    if (settledIs(*this, {Case::installed, Case::starting})) return DashboardStatusAction::start;
    if (settledIs(*this, {Case::running, Case::stopping})) return DashboardStatusAction::stop;
    // By now only error, needsUserAction and pendingApproval are left, so reopening and updating
    // are offered in those states alone. An installed state that needs an upgrade has already
    // given start, which actionLook() disables.
    if (mustReopen) return DashboardStatusAction::reopen;
    if (needsUpgrade) return isLoading ? DashboardStatusAction::updating : DashboardStatusAction::update;
    if (settledIs(*this, {Case::error})) return DashboardStatusAction::tryAgain;
    return DashboardStatusAction::openSettings;
}

DashboardActionLook DashboardStatusCard::actionLook() const {
    switch (action()) {
    case DashboardStatusAction::install: return {"Install", "", true, std::nullopt, true};
    case DashboardStatusAction::enableInSettings: return {"Open Desktop Settings", "", true, DashboardTone::orange, true};
    case DashboardStatusAction::start:
        // Start is blocked while a transition runs or an upgrade is due; Stop below is blocked
        // only by a transition, so an outdated but running proxy can still be stopped.
        return {"Start", "play.fill", true, DashboardTone::green, !presentation.isBusy && !needsUpgrade};
    case DashboardStatusAction::stop: return {"Stop", "stop.fill", false, std::nullopt, !presentation.isBusy};
    case DashboardStatusAction::reopen: return {"Reopen", "", true, DashboardTone::orange, true};
    // No test of isLoading is needed here, because action() turns update into updating while
    // loading.
    case DashboardStatusAction::update: return {"Update", "", true, DashboardTone::orange, true};
    case DashboardStatusAction::updating: return {"", "", false, std::nullopt, false};
    case DashboardStatusAction::openSettings: return {"Open Desktop Settings", "", false, std::nullopt, true};
    case DashboardStatusAction::tryAgain: return {"Try Again", "", true, std::nullopt, !isLoading};
    }
    return {};
}

} // namespace muvelo
