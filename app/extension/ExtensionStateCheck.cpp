/*
 * Turns the system's records of the extension into the manager's state, installed version and
 * upgrade flag. A full check settles the state first; later reads adjust it, and they decline
 * while it is unknown or a request is pending. When root's host stops answering, the records are
 * read repeatedly until it is back, and the proxy is then started again if its saved configuration
 * is still on. Many steps suspend, so the code tests afterwards whether the manager still exists
 * and reads its state anew. The records watch calls back into this object for its reads and treats
 * the returned bool as the sign to stop.
 */
#include "app/extension/ExtensionStateCheck.h"

#include "app/extension/ExtensionManager.h"
#include "app/extension/ExtensionRequests.h"
#include "app/extension/ExtensionSilentRestart.h"
#include "app/extension/ExtensionStartStop.h"
#include "app/extension/ExtensionTunnelConfiguration.h"
#include "app/extension/ExtensionTunnelStatus.h"
#include "app/extension/detail/ManagerSupport.h"
#include "app/shell/AppLog.h"
#include "app/shell/MainActor.h"

namespace muvelo {

using platform::runtime::ClockKind;
using platform::runtime::Seconds;
using platform::runtime::Task;
using detail::record;

ExtensionStateCheck::ExtensionStateCheck(ExtensionManager& manager, const PendingExtensionRequest& pending)
    : manager_(manager), pending_(pending) {}

ExtensionStateCheck::~ExtensionStateCheck() = default;

// Until this runs there is no watch, so no return is awaited and takeHostDown answers false. The
// reader base is private, so the conversion to it has to be made inside the class.
void ExtensionStateCheck::startWatch() {
    watch_ = std::make_unique<ExtensionRecordsWatch>(static_cast<ExtensionRecordsReader&>(*this));
    watch_->start(extensionBundleIdentifier, manager_.platform());
}

// ---- The state check ----

asio::awaitable<void> ExtensionStateCheck::checkExtensionState() {
    ExtensionManager& m = manager_;
    // A weak token of the manager's life. It is tested after a suspension, before the manager or
    // this object, which the manager owns, is touched again.
    const std::weak_ptr<const void> alive = m.aliveToken();
    m.setBundledVersion(m.appVersionLabel());
    m.checkReplacedOnDisk();
    const std::optional<ExtensionSystemReport> report = co_await m.systemReport();
    detail::leaveIfGone(alive);
    if (!report) {
        // With a limit of 2, the first and second timeouts log retry 1/2 and 2/2, and the third
        // gives up, so three reads are made in all. Until then the first check stays pending and
        // the shown state is left alone.
        if (stateLoadRetryCount_ < maxStateLoadRetries) {
            ++stateLoadRetryCount_;
            AppLog::extension().info("State check timed out, scheduling retry " + std::to_string(stateLoadRetryCount_) +
                                     "/" + std::to_string(maxStateLoadRetries));
            Task<void>::spawn(MainActor::current().executor(), [this, alive]() -> asio::awaitable<void> {
                try {
                    co_await platform::runtime::sleepFor(Seconds(10), ClockKind::continuous, MainActor::current().clock());
                } catch (const CancellationError&) {
                    co_return;
                }
                // The manager can go during the 10 s sleep, and this object with it, so the token
                // is tested before the call through this.
                if (alive.expired()) co_return;
                co_await checkExtensionState();
            });
            co_return;
        }
        AppLog::extension().error("State check timed out after " + std::to_string(maxStateLoadRetries) +
                                  " retries, assuming not installed");
        // Giving up does not mark the state as known, so unless an earlier check did,
        // refreshFromSystemRecords keeps declining until a check gets a report. The retry count
        // stays at 2 as well: without a reset, the next check that times out gives up at once.
        m.setState(ExtensionState::notInstalled);
        m.setInstalledVersion(std::nullopt);
        m.setNeedsUpgrade(false);
        m.setFirstStateCheckPending(false);
        co_return;
    }
    stateLoadRetryCount_ = 0;
    AppLog::extension().info("System extension records: " + report->summary());
    const std::optional<ExtensionSystemRecord> record = report->currentRecord();
    // A record that is switched off still counts as an installed version; one that is not enabled
    // and still awaits approval does not. The upgrade flag is worked out after this, from the
    // version just set.
    if (record && (record->isEnabled || !record->isAwaitingUserApproval)) {
        m.setInstalledVersion(record->versionLabel());
    } else {
        m.setInstalledVersion(std::nullopt);
    }
    m.assignNeedsUpgradeFromVersions();
    if (record && record->isEnabled) {
        // The load comes first because removing saved secrets works on the configuration it
        // adopts. Both suspend, so the token is tested before the manager is used again.
        co_await m.tunnelConfiguration().load();
        co_await m.tunnelConfiguration().removeSavedSecrets();
        detail::leaveIfGone(alive);
        // With a saved tunnel at hand its own status decides what is shown, for example running
        // when the app was relaunched beside a live tunnel. Without one, the enabled record gives
        // plain installed.
        if (m.proxyManager()) {
            m.tunnelStatus().refreshFromTunnel();
        } else {
            m.setState(ExtensionState::installed);
        }
        AppLog::extension().info("Installed: " + m.installedVersion().value_or("unknown") + ", Bundled: " +
                                 m.bundledVersion().value_or("unknown") + ", NeedsUpgrade: " +
                                 (m.needsUpgrade() ? "true" : "false"));
        // An automatic upgrade takes precedence; the outdated tunnel is considered for stopping
        // when none was taken up.
        if (!m.requests().upgradeAutomaticallyIfNeeded()) stopOutdatedTunnel();
    } else if (record && !record->isAwaitingUserApproval) {
        co_await m.tunnelConfiguration().load();
        co_await m.tunnelConfiguration().removeSavedSecrets();
        detail::leaveIfGone(alive);
        m.setState(ExtensionState::disabled);
        AppLog::extension().warning("System extension is switched off in the desktop's settings");
    } else if (record) {
        m.setState(ExtensionState::awaitingApproval());
        AppLog::extension().info("System extension is waiting for approval");
    } else if (takeHostDown(*report)) {
        AppLog::extension().warning("The system MuveloCore installed for this user does not answer: waiting for it to come back");
    } else {
        m.setState(ExtensionState::notInstalled);
        AppLog::extension().info("System extension not installed");
    }
    // Set after the state, because it opens the way for refreshFromSystemRecords, which compares
    // new records with the state found here.
    m.setStateKnown(true);
    m.setFirstStateCheckPending(false);
}

bool ExtensionStateCheck::takeHostDown(const ExtensionSystemReport& report) {
    ExtensionManager& m = manager_;
    if (report.currentRecord() || !m.platform().hostIsRoots() || !watch_) return false;
    const auto down = report.downHost();
    if (!down) return false;
    // Awaited before the state is set, so that whoever reads the state then sees it stopped outside.
    watch_->awaitReturn(true);
    // Noted before the state is set, since afterwards the comparison would come out the same for
    // every earlier state.
    const bool changed = m.state() != ExtensionState::notInstalled;
    m.setState(ExtensionState::notInstalled);
    noteHostDown(*down);
    // The state was notInstalled already, yet a return is now awaited and a reason may be known,
    // so the signal is raised by hand for the views to read again.
    if (!changed) emit m.stateChanged();
    return true;
}

void ExtensionStateCheck::noteHostDown(const ExtensionSystemRecord& found) {
    ExtensionManager& m = manager_;
    const std::optional<std::string> version =
        found.versionLabel().empty() ? std::nullopt : std::optional<std::string>(found.versionLabel());
    // A record without a version label leaves the last known version in place instead of clearing
    // it.
    if (version && m.installedVersion() != version) {
        m.setInstalledVersion(version);
        m.assignNeedsUpgradeFromVersions();
    }
    // The same finding comes back with repeated reads during the wait; stopping here keeps it to
    // one log line and one activity entry until the finding changes.
    if (hostDown_ == found.down) return;
    hostDown_ = found.down;
    // A failed host counts as gone without a word; any other kind clears the mark, even one set
    // earlier when the connection ended.
    endedWithoutWord_ = hostDown_->kind == platform::provider::SystemHostDown::Kind::failed;
    AppLog::extension().notice("The system MuveloCore is " + std::string(platform::provider::systemHostDownWord(hostDown_->kind)) +
                               ": " + hostDown_->reason);
    record(m.activity(), ActivityLogLevel::warning, "MuveloCore Stopped", hostDown_->reason);
    emit m.stateChanged();
}

void ExtensionStateCheck::stopOutdatedTunnel() {
    ExtensionManager& m = manager_;
    // All three conditions must hold: the versions differ in a way that needs an upgrade, the app
    // must be reopened, and the tunnel is starting or running. In any other state there is nothing
    // to stop.
    if (!m.needsUpgrade() || !m.mustBeReopened()) return;
    if (!(m.state() == ExtensionState::starting || m.state() == ExtensionState::running)) return;
    AppLog::extension().warning("Version mismatch detected with active tunnel while Muvelo must be reopened \u2014 stopping it");
    record(m.activity(), ActivityLogLevel::warning, "Outdated Extension Stopped",
           "Installed " + detail::orQuestionMark(m.installedVersion()) + " / Bundled " +
               detail::orQuestionMark(m.bundledVersion()) + ". Reopen Muvelo to resume.");
    // The stop's first steps are done within this call; the rest runs in its task, which is not
    // awaited here.
    m.startStop().stop(false);
}

// ---- The reads after a change ----

asio::awaitable<bool> ExtensionStateCheck::refreshFromSystemRecords() {
    using Case = ExtensionState::Case;
    ExtensionManager& m = manager_;
    const ExtensionState& state = m.state();
    const bool waiting = state.is(Case::needsUserAction) || state.is(Case::installed) || state.is(Case::pendingApproval) ||
                         state.is(Case::disabled);
    // Records may correct the states listed above. Starting, running and stopping are left to the
    // tunnel's status, and a pending request brings its own outcome, so both cases decline the
    // read.
    if (!m.stateKnown() || pending_.any() || !waiting) co_return false;
    const std::optional<ExtensionSystemReport> report = co_await m.systemReport();
    if (!report) co_return false;
    // Copied, not referenced, because the calls below change the manager's state while the earlier
    // one is still needed. A request may also have begun during the read, hence the second test of
    // pending.
    const ExtensionState current = m.state();
    if (pending_.any()) co_return false;
    m.checkReplacedOnDisk();
    const auto record = report->currentRecord();
    if (record && (record->isEnabled || !record->isAwaitingUserApproval)) {
        const std::string label = record->versionLabel();
        if (m.installedVersion() != label) {
            AppLog::extension().info("System records name extension " + label + " (was " +
                                     m.installedVersion().value_or("none") + ")");
            m.setInstalledVersion(label);
            m.assignNeedsUpgradeFromVersions();
        }
    }
    const std::optional<ExtensionState> next = report->stateFromRecords(current);
    if (!next) co_return false;
    ExtensionSilentRestart& restart = m.silentRestart();
    // The tunnel dropped unexpectedly and the state fell back to installed. If the records now
    // show the extension unavailable, that explains the drop, so it is announced as the cause in
    // place of an ordinary change of state.
    if (current == ExtensionState::installed && restart.lostRunningSession()) {
        if (const auto unavailable = unavailabilityOf(*next)) {
            m.applyUnavailability(*unavailable);
            // Asked again because applying the unavailability works on the manager and may have
            // settled the lost session already. Clearing the mark before announcing keeps the drop
            // from being told twice.
            if (restart.lostRunningSession()) {
                restart.setLostRunningSession(false);
                restart.clearUnexpectedDisconnect();
                restart.announceTunnelDropped(*unavailable);
            }
            co_return true;
        }
    }
    applyReportedState(*next, current, *report);
    co_return true;
}

asio::awaitable<void> ExtensionStateCheck::watchApproval(Seconds every, Seconds span, Seconds thenEvery) {
    using Case = ExtensionState::Case;
    auto& clock = MainActor::current().clock();
    const auto started = clock.continuousNow();
    const std::weak_ptr<const void> alive = manager_.aliveToken();
    auto waiting = [this] {
        const ExtensionState& state = manager_.state();
        return state.is(Case::needsUserAction) || state.is(Case::pendingApproval) || state.is(Case::disabled);
    };
    // Reads at once, then sleeps, so an approval given before the watch began is found without
    // delay. The loop ends on cancellation, when the manager is gone or when the state no longer
    // waits on the user.
    while (true) {
        const bool cancelled = co_await platform::runtime::isTaskCancelled();
        if (cancelled) co_return;
        const std::optional<ExtensionSystemReport> report = co_await manager_.systemReport();
        // A watch cancelled during the read must not publish its late answer over that of a newer
        // one.
        const bool cancelledMeanwhile = co_await platform::runtime::isTaskCancelled();
        if (cancelledMeanwhile || alive.expired()) co_return;
        // Published for a missing report too, so the shown status does not keep an answer the
        // system no longer gives.
        manager_.setApprovalStatus(approvalStatusOf(report));
        if (!waiting()) co_return;
        if (report) {
            const ExtensionState current = manager_.state();
            if (auto next = report->stateWhileAwaitingApproval(current)) {
                applyReportedState(*next, current, *report);
                if (!waiting()) co_return;
            }
        }
        // Measured from the start of the watch, not by the number of reads. Given 2 s, a span of
        // 60 s and then 10 s, the pauses are 2 s during the first minute and 10 s from then on.
        const bool early = clock.continuousNow() - started < std::chrono::duration_cast<std::chrono::nanoseconds>(span);
        try {
            co_await platform::runtime::sleepFor(early ? every : thenEvery, ClockKind::continuous, clock);
        } catch (const CancellationError&) {
            co_return;
        }
        if (alive.expired()) co_return;
    }
}

void ExtensionStateCheck::applyReportedState(ExtensionState state, ExtensionState previous, const ExtensionSystemReport& report) {
    ExtensionManager& m = manager_;
    auto takeInstalledVersion = [&m, &report] {
        const auto current = report.currentRecord();
        if (current && (current->isEnabled || !current->isAwaitingUserApproval)) {
            m.setInstalledVersion(current->versionLabel());
        } else {
            m.setInstalledVersion(std::nullopt);
        }
        m.assignNeedsUpgradeFromVersions();
    };
    // Goes through applyUnavailability instead of setting the state directly. Whether a return is
    // awaited decides if the entry speaks of a stop or of a removal.
    if (state == ExtensionState::notInstalled) {
        AppLog::extension().warning("System has no record of the extension any more");
        m.applyUnavailability(ExtensionUnavailability::notInstalled);
        m.setLoading(false);
        if (awaitingCoreReturn()) {
            record(m.activity(), ActivityLogLevel::warning, "MuveloCore Stopped",
                   "MuveloCore was stopped outside the app; its records are read until it is back");
        } else {
            record(m.activity(), ActivityLogLevel::warning, "Extension Removed", "The system extension was removed from this computer");
        }
    } else if (state == ExtensionState::disabled) {
        AppLog::extension().warning("System reports the extension switched off (" + report.summary() + ")");
        // The version and the upgrade flag are set before the state, so whoever reacts to the
        // state finds the values that belong to it.
        takeInstalledVersion();
        m.setState(ExtensionState::disabled);
        m.setLoading(false);
        record(m.activity(), ActivityLogLevel::warning, "Extension Turned Off", "The system extension is switched off in the desktop's settings");
    } else if (state == ExtensionState::installed) {
        AppLog::extension().info("System reports the extension enabled (" + report.summary() + "); moving on from " +
                                 previous.description());
        takeInstalledVersion();
        m.setState(ExtensionState::installed);
        m.setLoading(false);
        // The previous state picks the wording: from disabled it was turned on. Otherwise the wait
        // for a return must still be active at this point, or a host that came back would be
        // recorded as a new installation.
        if (previous == ExtensionState::disabled) {
            record(m.activity(), ActivityLogLevel::info, "Extension Turned On");
        } else if (awaitingCoreReturn()) {
            // Back after it went: nothing was installed.
            record(m.activity(), ActivityLogLevel::info, "MuveloCore Started Again", "MuveloCore answers again after it went");
        } else {
            record(m.activity(), ActivityLogLevel::info, "Extension Installed");
        }
    } else {
        // Any other state is passed on as it is; version, loading flag and activity log are left
        // alone.
        m.setState(std::move(state));
    }
}

// ---- MuveloCore's return ----

asio::awaitable<bool> ExtensionStateCheck::readRecordsForReturn() {
    ExtensionManager& m = manager_;
    // True ends the wait and false lets it go on. After a removal by the app itself there is
    // nothing to wait for.
    if (removedByApp_) co_return true;
    // A request under way (the user's, or a restart's own) is left to finish: one that brings MuveloCore
    // up ends the wait itself, and one that does not leaves it to go on.
    if (pending_.any()) co_return false;
    const ExtensionState& state = m.state();
    const bool shownUp = state == ExtensionState::installed || state == ExtensionState::running;
    // A start or a stop settles within seconds. Any other state was reached by the user's own doing.
    if (state != ExtensionState::notInstalled && !shownUp) {
        // Starting and stopping give false, so the wait goes on until they settle; states such as
        // error or disabled give true and end it.
        co_return state != ExtensionState::starting && state != ExtensionState::stopping;
    }
    // The app's own restart of the proxy is under way: the read after it tells.
    if (shownUp && (m.silentRestart().inFlight() || m.recoveryInFlight() || pending_.proxyResumeInFlight)) co_return false;
    const std::weak_ptr<const void> alive = m.aliveToken();
    const std::optional<ExtensionSystemReport> report = co_await m.systemReport();
    if (alive.expired()) co_return true;
    if (!report || pending_.any()) co_return false;
    const std::optional<ExtensionSystemRecord> record = report->currentRecord();
    if (const auto down = report->downHost(); down && m.state() == ExtensionState::notInstalled) noteHostDown(*down);
    // Installed or running with no MuveloCore answering: the app has not yet taken it as gone.
    if (!record || !record->isEnabled) co_return false;
    // Read again because the state may have moved during the suspension; a start begun meanwhile
    // is left to finish and the wait goes on.
    const ExtensionState current = m.state();
    if (current != ExtensionState::notInstalled && current != ExtensionState::installed && current != ExtensionState::running) {
        co_return false;
    }
    AppLog::extension().info("MuveloCore is back (" + report->summary() + ")");
    hostDown_.reset();
    // Shown as installed or running, it came back before the app saw it go, or by another way (its
    // tunnel's own start, a state check): nothing is left to wait for.
    if (current == ExtensionState::notInstalled) applyReportedState(ExtensionState::installed, ExtensionState::notInstalled, *report);
    if (!m.proxyManager()) {
        // The app launched while it was away: its saved tunnel is read now, and shown as it runs.
        co_await m.tunnelConfiguration().load();
        if (alive.expired()) co_return true;
        // The tunnel's real status is taken over here, and the silent restart is passed by.
        if (m.proxyManager()) m.tunnelStatus().refreshFromTunnel();
        co_return true;
    }
    // This is the state from before the return was applied, so a host that was shown as gone leads
    // to a restart, while a tunnel already running is left alone.
    if (current != ExtensionState::running) restartProxyIfItWasOn();
    co_return true;
}

// Raised so that the views ask again whether a return is awaited, even when the state itself did
// not change.
void ExtensionStateCheck::returnEnded() { emit manager_.stateChanged(); }

void ExtensionStateCheck::endCoreReturnWatch() {
    hostDown_.reset();
    if (watch_) watch_->endReturn();
}

void ExtensionStateCheck::noteRemovedByApp() {
    // From here on awaitingCoreReturn answers false and a lost connection is ignored, until an
    // activation completes and lifts the mark.
    removedByApp_ = true;
    endCoreReturnWatch();
}

void ExtensionStateCheck::activationCompleted() {
    // Cleared first because awaitingCoreReturn takes it into account. After a removal by the app
    // the watch was already ended, so a fresh installation returns at the next line and starts no
    // proxy.
    removedByApp_ = false;
    if (!awaitingCoreReturn()) return;
    endCoreReturnWatch();
    restartProxyIfItWasOn();
}

void ExtensionStateCheck::restartProxyIfItWasOn() {
    ExtensionManager& m = manager_;
    // A stop by the app switches the saved configuration off first, so a proxy the user stopped
    // stays stopped. A version that needs an upgrade is not started either.
    if (!m.proxyManager() || !m.proxyManager()->isEnabled || m.needsUpgrade()) return;
    AppLog::extension().info("The proxy was on when MuveloCore went \u2014 starting it again");
    const std::weak_ptr<const void> alive = m.aliveToken();
    Task<void>::spawn(MainActor::current().executor(), [this, alive]() -> asio::awaitable<void> {
        if (alive.expired()) co_return;
        co_await manager_.silentRestart().perform();
    });
}

void ExtensionStateCheck::hostConnectionEnded() {
    if (removedByApp_ || !manager_.platform().hostIsRoots() || !watch_) return;
    // Root's MuveloCore is root's to bring back: until it answers again it is waited for, and read
    // every few seconds, whether it said it goes (stopped) or went without a word (killed, crashed).
    if (!watch_->awaitingReturn()) {
        endedWithoutWord_ = true;
        AppLog::extension().error("The system MuveloCore went without a word: waiting for it to come back");
    }
    // Installed by root, it is not given up on after an hour.
    if (!watch_->awaitingUntilBack()) watch_->awaitReturn(true);
    // Scheduled even when the return was awaited already, so the end of the connection sets off a
    // fresh series of reads.
    watch_->scheduleReads(ExtensionRecordsWatch::activationSchedule);
}

} // namespace muvelo
