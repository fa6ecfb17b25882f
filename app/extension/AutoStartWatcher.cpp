/*
 * Decides whether the proxy is started at launch, by evaluating the same ordered list of
 * conditions again after each change. begin opens the watch and sets its deadline; evaluate then
 * reads the services, and the first condition that matches decides whether to wait, report, ask
 * for an install, finish or hand over to attempt. phase_ guards this: evaluate acts only while
 * watching, so changes that arrive during an attempt or after the finish have no effect. The
 * once-only flags keep repeated evaluations from repeating a notice or an install. The approval
 * steps at the end are plain text, independent of the watch.
 */
#include "app/extension/AutoStartWatcher.h"

namespace muvelo {

// Works once, from idle: a second call, or one after standDown, does nothing. The phase has to
// change before evaluate, which returns at once in any other phase.
asio::awaitable<void> AutoStartWatcher::begin() {
    if (phase_ != Phase::idle) co_return;
    phase_ = Phase::watching;
    deadline_ = services_.now().addingTimeInterval(graceWindow);
    services_.armDeadlineTimer(graceWindow);
    co_await evaluate();
}

// A timer that fires during an attempt is dropped before the flag is set. Should that attempt go
// back to watching, evaluate can still find the deadline passed by comparing dates.
asio::awaitable<void> AutoStartWatcher::deadlineReached() {
    if (phase_ != Phase::watching) co_return;
    deadlineReached_ = true;
    co_await evaluate();
}

asio::awaitable<void> AutoStartWatcher::evaluate() {
    if (phase_ != Phase::watching) co_return;
    const ExtensionState state = services_.state();
    const bool stateKnown = services_.stateKnown();
    const bool needsUpgrade = services_.needsUpgrade();
    const bool upgradeUnderWay = services_.upgradeUnderWay();
    const bool ready = networkReady;
    // Either sign is enough. The date catches an evaluation that runs after the deadline but ahead
    // of the timer; the comparison is strict, so at exactly 60 s only the timer's flag counts.
    const bool deadlinePassed = deadlineReached_ || (deadline_ && services_.now() > *deadline_);

    // Checked before the deadline: a proxy found running at 61 s is reported as already running,
    // not as timed out.
    if (state == ExtensionState::running) {
        lastVerdict_ = AutoStartVerdict{AutoStartVerdict::alreadyRunning};
        services_.report(Report::of(AutoStartWatcher::Report::alreadyRunning));
        finalize("Already running");
        co_return;
    }
    const bool awaitingApproval = unavailabilityOf(state) == ExtensionUnavailability::awaitingApproval;
    // The watch is not finished here, so a later approval can still lead to a start. The report
    // goes out once, while the verdict is set again at each evaluation.
    if (deadlinePassed && awaitingApproval && !services_.installUnderWay()) {
        if (!waitsForApproval_) {
            waitsForApproval_ = true;
            services_.report(Report::of(Report::waitingForApproval));
        }
        lastVerdict_ = AutoStartVerdict{AutoStartVerdict::blockedByExtension, ExtensionUnavailability::awaitingApproval};
        co_return;
    }
    // Once the watch has waited for approval, the installed state is let past the deadline:
    // approved at 200 s, it goes on to the checks below and starts if the network is ready. Any
    // other state that gets this far after the deadline ends the watch.
    if (deadlinePassed && !(waitsForApproval_ && state == ExtensionState::installed)) {
        lastVerdict_ = AutoStartVerdict{AutoStartVerdict::timedOut};
        Report report = Report::of(Report::timedOut);
        report.state = state.description();
        report.needsUpgrade = services_.needsUpgrade();
        report.networkReady = ready;
        services_.report(report);
        finalize("Deadline exceeded");
        co_return;
    }
    if (!stateKnown || (needsUpgrade && upgradeUnderWay)) {
        lastVerdict_ = AutoStartVerdict{AutoStartVerdict::wait};
        co_return;
    }
    // Reported once, yet the watch goes on: if the upgrade completes within the grace window, a
    // later evaluation can still start the proxy.
    if (needsUpgrade) {
        lastVerdict_ = AutoStartVerdict{AutoStartVerdict::blockedByUpgrade};
        if (!notifiedUpgrade_) {
            notifiedUpgrade_ = true;
            services_.report(Report::of(Report::blockedByUpgrade));
        }
        co_return;
    }
    // An install under way (the watch's own, or the launch's) has not been answered yet: its request
    // pending is no refusal of approval.
    if (services_.installUnderWay() && (installRequested_ || state == ExtensionState::pendingApproval)) {
        lastVerdict_ = AutoStartVerdict{AutoStartVerdict::wait};
        co_return;
    }
    // Ends the watch only after its own install request. An error state without one goes on to the
    // checks below.
    if (installRequested_ && state.is(ExtensionState::Case::error)) {
        // MuveloCore refused to come up: its words, as Install would show them.
        lastVerdict_ = AutoStartVerdict{AutoStartVerdict::wait};
        Report report = Report::of(Report::failed);
        report.reason = state.message();
        services_.report(report);
        finalize("Start failed: " + state.message());
        co_return;
    }
    // The flag is set before install is called, so an evaluation caused by the install cannot ask
    // again. If the state is still notInstalled once the install has answered, the unavailability
    // check below takes it.
    if (state == ExtensionState::notInstalled && !installRequested_) {
        installRequested_ = true;
        lastVerdict_ = AutoStartVerdict{AutoStartVerdict::install};
        services_.report(Report::of(Report::installing));
        services_.install();
        co_return;
    }
    // The verdict follows the current reason, but only the first one is reported. The watch stays
    // open for the user to remove the obstacle before the deadline.
    if (const auto unavailable = unavailabilityOf(state)) {
        lastVerdict_ = AutoStartVerdict{AutoStartVerdict::blockedByExtension, *unavailable};
        if (!notifiedBlocked_) {
            notifiedBlocked_ = true;
            Report report = Report::of(Report::blocked);
            report.unavailability = *unavailable;
            services_.report(report);
        }
        co_return;
    }
    if (state == ExtensionState::installed && ready) {
        lastVerdict_ = AutoStartVerdict{AutoStartVerdict::start};
        co_await attempt();
        co_return;
    }
    // What is left waits for the next change, for example an installed extension without a
    // network.
    lastVerdict_ = AutoStartVerdict{AutoStartVerdict::wait};
}

// The phase leaves watching before the first suspension; otherwise the state changes caused by the
// start would evaluate again and start a second time. Success means that both start and
// waitForRunning ended without throwing.
asio::awaitable<void> AutoStartWatcher::attempt() {
    phase_ = Phase::attempting;
    services_.report(Report::of(Report::starting));
    std::exception_ptr error;
    try {
        co_await services_.start();
        co_await services_.waitForRunning();
    } catch (...) {
        error = std::current_exception();
    }
    if (!error) {
        services_.report(Report::of(Report::succeeded));
        finalize("Succeeded");
        co_return;
    }
    // Read again, as the state may have changed while the start was awaited.
    const ExtensionState state = services_.state();
    const std::optional<ExtensionUnavailability> unavailable = unavailabilityOf(error, state);
    // Goes back to watching before install is called, so that the state changes it brings are
    // evaluated. The deadline is not renewed: after a failure at 20 s, 40 s remain. With
    // installRequested_ set, a second such failure is reported as failed instead of looping.
    if (unavailable == ExtensionUnavailability::notInstalled && !installRequested_) {
        // The state read as installed, yet nothing runs MuveloCore: brought up as at a launch without it.
        phase_ = Phase::watching;
        installRequested_ = true;
        lastVerdict_ = AutoStartVerdict{AutoStartVerdict::install};
        services_.report(Report::of(Report::installing));
        services_.install();
        co_return;
    }
    // The reason is taken from the first source that has one: the unavailability, the services'
    // details, the exception's message, then a fixed text for exceptions not derived from
    // std::exception.
    std::string reason;
    if (unavailable) {
        reason = unavailabilityText(*unavailable);
    } else if (auto details = services_.startFailureDetails()) {
        reason = *details;
    } else {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            reason = e.what();
        } catch (...) {
            reason = "unknown error";
        }
    }
    Report report = Report::of(Report::failed);
    report.reason = reason;
    report.failedUnavailability = unavailable;
    services_.report(report);
    finalize("Start failed: " + reason);
}

// Leaves a running attempt alone, which finishes with its own outcome. Stood down while idle, the
// watcher ignores a later begin.
void AutoStartWatcher::standDown(const std::string& outcome) {
    if (phase_ == Phase::idle || phase_ == Phase::watching) {
        phase_ = Phase::finalized;
        services_.finalized(outcome);
    }
}

// The phase is set before the call out, so a call that comes back in finds the watch finished and
// the outcome is delivered once.
void AutoStartWatcher::finalize(const std::string& outcome) {
    if (phase_ == Phase::finalized) return;
    phase_ = Phase::finalized;
    services_.finalized(outcome);
}

// A blocked verdict answers false although the watch is still open, and the answer can turn true
// again: false while approval is awaited, true once the extension is installed and the attempt
// begins. Before the first verdict it is true.
bool AutoStartWatcher::mayStillStart() const {
    switch (phase_) {
    case Phase::idle:
    case Phase::attempting: return true;
    case Phase::finalized: return false;
    case Phase::watching:
        return !lastVerdict_ || (lastVerdict_->kind != AutoStartVerdict::blockedByExtension &&
                                 lastVerdict_->kind != AutoStartVerdict::blockedByUpgrade);
    }
    return false;
}

std::array<std::string, 4> approvalGuidanceSteps(ApprovalSettingsLayout layout) {
    // The desktop's settings stand where the steps name the system's settings.
    switch (layout) {
    case ApprovalSettingsLayout::privacyAndSecurity:
        return {"Open the desktop's settings, then go to Privacy & Security.",
                "Scroll down to the Security section, where the desktop says system software from Muvelo was blocked "
                "from loading.",
                "Click Allow.", "Confirm with your password."};
    case ApprovalSettingsLayout::loginItems:
        return {"Open the desktop's settings, then go to General \u2192 Login Items & Extensions.",
                "Scroll down to Network Extensions and click the \u24d8 button at the end of that row.",
                "Turn on the switch next to Muvelo.", "Confirm with your password, then click Done."};
    case ApprovalSettingsLayout::loginItemsByCategory:
        return {"Open the desktop's settings, then go to General \u2192 Login Items & Extensions.",
                "Under Extensions, switch to the By Category tab, then click the \u24d8 button next to Network "
                "Extensions.",
                "Turn on the switch next to Muvelo.", "Confirm with your password, then click Done."};
    }
    // Reached only for a value outside the enumeration; gives four empty strings.
    return {};
}

} // namespace muvelo
