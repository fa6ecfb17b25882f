#include "app/extension/ExtensionManager.h"

#include "app/activity/ActivityLogger.h"
#include "app/extension/ExtensionApprovalProbe.h"
#include "app/extension/IPCClient.h"
#include "app/extension/LiveExtensionPlatform.h"
#include "app/extension/detail/ManagerSupport.h"
#include "app/shell/AppLog.h"
#include "app/shell/MainActor.h"
#include "platform/defaults/UserDefaults.h"

#include <cmath>

namespace muvelo {

using platform::runtime::ClockKind;
using platform::runtime::Seconds;
using platform::runtime::Task;
using detail::record;

asio::awaitable<void> UnwiredProxyDataPlane::startProxy() {
    throw ExtensionError::startFailed("no startup service");
    co_return;
}

ExtensionManager::ExtensionManager(ExtensionPlatform& platform, platform::defaults::UserDefaults& defaults, ActivityLogger& activity,
                                   LaunchRecoveryHold& recoveryHold)
    : platform_(platform), defaults_(defaults), activity_(activity), recoveryHold_(recoveryHold),
      self_(std::make_shared<ExtensionManager*>(this)),
      ipc_(std::make_unique<IPCClient>(*this)) {
    autoStart_ = std::make_unique<ExtensionAutoStart>(*this);
    silentRestart_ = std::make_unique<ExtensionSilentRestart>(*this);
    requests_ = std::make_unique<ExtensionRequests>(*this, pending_);
    startStop_ = std::make_unique<ExtensionStartStop>(*this, session_);
    spawn([this]() -> asio::awaitable<void> { co_await checkExtensionState(); });
    autoStart_->attach(defaults_);
    // A tunnel that ran before the app did: its session counts from MuveloCore's own start.
    connect(ipc_.get(), &IPCClient::statsChanged, this, [this] {
        if (const auto& stats = ipc_->stats()) adoptExtensionUptime(stats->uptime);
    });
    recordsWatch_ = std::make_unique<ExtensionRecordsWatch>([this] { return refreshFromSystemRecords(); },
                                                            ExtensionRecordsWatch::Sleep{},
                                                            [this] { return readRecordsForReturn(); },
                                                            [this] { emit stateChanged(); });
    recordsWatch_->start(extensionBundleIdentifier, platform_);
    std::weak_ptr<ExtensionManager*> weak = self_;
    bundleCheckObserver_ = platform_.observeApplicationActive([weak] {
        if (auto self = weak.lock()) (*self)->checkReplacedOnDisk();
    });
    hostConnectionObserver_ = platform_.observeHostConnectionLost([weak] {
        if (auto self = weak.lock()) (*self)->hostConnectionEnded();
    });
    hostBroughtBackObserver_ = platform_.observeHostBroughtBack([weak] {
        if (auto self = weak.lock()) {
            record((*self)->activity_, ActivityLogLevel::info, "MuveloCore Started Again",
                   "MuveloCore was not running; the app started it again for what it was asked to do");
        }
    });
}

ExtensionManager::~ExtensionManager() {
    alive_.reset();
    self_.reset();
    if (session_.startDeadline) session_.startDeadline->cancel();
    vpnStatusObserver_.reset();
    hostConnectionObserver_.reset();
    hostBroughtBackObserver_.reset();
    bundleCheckObserver_.reset();
    autoStart_.reset();
}

template <class F>
Task<void> ExtensionManager::spawn(F body) {
    return Task<void>::spawn(MainActor::current().executor(), std::move(body));
}

Date ExtensionManager::now() const { return MainActor::current().clock().wallNow(); }

// ---- Published values ----

void ExtensionManager::setState(ExtensionState state) {
    if (state == state_) return;
    ExtensionState previous = std::move(state_);
    state_ = std::move(state);
    stateDidChange(previous);
    emit stateChanged();
}

void ExtensionManager::stateDidChange(const ExtensionState& previous) {
    using Case = ExtensionState::Case;
    if (state_ == ExtensionState::running) {
        if (!sessionStartDate_) setSessionStartDate(now());
    } else if (state_ != ExtensionState::stopping) {
        setSessionStartDate(std::nullopt);
    }
    auto serving = [](const ExtensionState& s) {
        return s.is(Case::installed) || s.is(Case::starting) || s.is(Case::running) || s.is(Case::stopping);
    };
    if (serving(state_) && !serving(previous)) {
        Task<void>::spawn(MainActor::current().executor(), [filter = services_.filter]() -> asio::awaitable<void> {
            co_await filter->restoreFilter(FilterRestoreOccasion::extensionAvailable);
        });
        // MuveloCore is there: its end, when it comes, is heard at once.
        coreEndedWithoutWord_ = false;
        platform_.watchHostConnection();
    }
}

void ExtensionManager::hostConnectionEnded() {
    responsiveness_.noteGone();
    emit hostConnectionLost();
    if (removedByApp_ || !platform_.hostIsRoots() || !recordsWatch_) return;
    // Root's MuveloCore is root's to bring back: until it answers again it is waited for, and read
    // every few seconds, whether it said it goes (stopped) or went without a word (killed, crashed).
    if (!recordsWatch_->awaitingReturn()) {
        coreEndedWithoutWord_ = true;
        AppLog::extension().error("The system MuveloCore went without a word: waiting for it to come back");
        recordsWatch_->awaitReturn();
    }
    recordsWatch_->scheduleReads(ExtensionRecordsWatch::activationSchedule);
}

void ExtensionManager::setSessionStartDate(std::optional<Date> date) {
    if (date == sessionStartDate_) return;
    sessionStartDate_ = date;
    emit sessionStartDateChanged();
}

void ExtensionManager::setLoading(bool value) {
    if (value == isLoading_) return;
    isLoading_ = value;
    emit isLoadingChanged();
}

void ExtensionManager::setNeedsUpgrade(bool value) {
    const bool previous = needsUpgrade_;
    needsUpgrade_ = value;
    needsUpgradeDidChange(previous);
    if (previous != value) emit needsUpgradeChanged();
}

void ExtensionManager::needsUpgradeDidChange(bool previous) {
    if (!(previous && !needsUpgrade_)) return;
    services_.notices->withdrawUpgradeRequired();
    Task<void>::spawn(MainActor::current().executor(), [filter = services_.filter]() -> asio::awaitable<void> {
        if (filter->filterHeldBackPendingUpgrade()) co_await filter->refreshFilterRouting();
        co_await filter->restoreFilter(FilterRestoreOccasion::extensionAvailable);
    });
}

void ExtensionManager::setReplacedOnDisk(bool value) {
    if (value == replacedOnDisk_) return;
    replacedOnDisk_ = value;
    emit replacedOnDiskChanged();
}

void ExtensionManager::setStateKnown(bool value) {
    if (value == stateKnown_) return;
    stateKnown_ = value;
    emit stateKnownChanged();
}

void ExtensionManager::setFirstStateCheckPending(bool value) {
    if (value == isFirstStateCheckPending_) return;
    isFirstStateCheckPending_ = value;
    emit isFirstStateCheckPendingChanged();
}

void ExtensionManager::setApprovalStatus(ExtensionApprovalStatus value) {
    if (value == approvalStatus_) return;
    approvalStatus_ = value;
    emit approvalStatusChanged();
}

void ExtensionManager::setInstalledVersion(std::optional<std::string> version) {
    if (version == installedVersion_) return;
    installedVersion_ = std::move(version);
    emit installedVersionChanged();
}

void ExtensionManager::setBundledVersion(std::optional<std::string> version) {
    if (version == bundledVersion_) return;
    bundledVersion_ = std::move(version);
    emit bundledVersionChanged();
}

void ExtensionManager::setLastStartFailure(std::optional<ExtensionStartFailure> failure) {
    if (failure == lastStartFailure_) return;
    lastStartFailure_ = std::move(failure);
    emit lastStartFailureChanged();
}

void ExtensionManager::assignNeedsUpgradeFromVersions() {
    const VersionOrder order = compareVersions(installedVersion_, bundledVersion_);
    setNeedsUpgrade(order == VersionOrder::older || order == VersionOrder::newer);
}

bool ExtensionManager::installedIsNewer() const {
    return compareVersions(installedVersion_, bundledVersion_) == VersionOrder::newer;
}

bool ExtensionManager::acceptsPushes() const {
    return state_ == ExtensionState::running && installedVersion_.has_value() && !needsUpgrade_;
}

bool ExtensionManager::isTransitionUnderWay() {
    if (autoStart_->mayStillStart()) return true;
    return silentRestart_->inFlight() || recoveryInFlight_ || pending_.any() || pending_.proxyResumeInFlight;
}

std::optional<std::string> ExtensionManager::appVersionLabel() { return platform_.appVersionLabel(); }

asio::awaitable<std::optional<ExtensionSystemReport>> ExtensionManager::systemReport() {
    const std::shared_ptr<ExtensionQueryGate> gate = queryGate_;
    co_return co_await ExtensionApprovalProbe::report(platform_, *gate, extensionBundleIdentifier, Seconds(5));
}

// ---- On-disk check, uptime ----

void ExtensionManager::checkReplacedOnDisk() {
    const std::optional<std::string> onDisk = platform_.appVersionLabelOnDisk();
    const std::optional<std::string> running = appVersionLabel();
    const VersionOrder order = compareVersions(onDisk, running);
    const bool replaced = order == VersionOrder::older || order == VersionOrder::newer;
    if (replaced != replacedOnDisk_) {
        AppLog::extension().info("Bundle on disk: " + onDisk.value_or("unreadable") + ", running " +
                                 running.value_or("?") + " \u2014 replaced: " + (replaced ? "true" : "false"));
    }
    setReplacedOnDisk(replaced);
}

void ExtensionManager::adoptExtensionUptime(double seconds) {
    if (state_ != ExtensionState::running || !(seconds > 0)) return;
    const Date candidate = now().addingTimeInterval(-seconds);
    if (!sessionStartDate_ || std::fabs(sessionStartDate_->timeIntervalSince(candidate)) >= 1.5) {
        setSessionStartDate(candidate);
    }
}

// ---- The state check ----

asio::awaitable<void> ExtensionManager::checkExtensionState() {
    const std::weak_ptr<const void> alive = aliveToken();
    setBundledVersion(appVersionLabel());
    checkReplacedOnDisk();
    const std::optional<ExtensionSystemReport> report = co_await systemReport();
    detail::leaveIfGone(alive);
    if (!report) {
        if (stateLoadRetryCount_ < maxStateLoadRetries) {
            ++stateLoadRetryCount_;
            AppLog::extension().info("State check timed out, scheduling retry " + std::to_string(stateLoadRetryCount_) +
                                     "/" + std::to_string(maxStateLoadRetries));
            spawn([this, alive]() -> asio::awaitable<void> {
                try {
                    co_await platform::runtime::sleepFor(Seconds(10), ClockKind::continuous, MainActor::current().clock());
                } catch (const CancellationError&) {
                    co_return;
                }
                if (alive.expired()) co_return;
                co_await checkExtensionState();
            });
            co_return;
        }
        AppLog::extension().error("State check timed out after " + std::to_string(maxStateLoadRetries) +
                                  " retries, assuming not installed");
        setState(ExtensionState::notInstalled);
        setInstalledVersion(std::nullopt);
        setNeedsUpgrade(false);
        setFirstStateCheckPending(false);
        co_return;
    }
    stateLoadRetryCount_ = 0;
    AppLog::extension().info("System extension records: " + report->summary());
    const std::optional<ExtensionSystemRecord> record = report->currentRecord();
    if (record && (record->isEnabled || !record->isAwaitingUserApproval)) {
        setInstalledVersion(record->versionLabel());
    } else {
        setInstalledVersion(std::nullopt);
    }
    assignNeedsUpgradeFromVersions();
    if (record && record->isEnabled) {
        co_await loadProxyManager();
        co_await removeSavedSecrets();
        detail::leaveIfGone(alive);
        if (proxyManager_) {
            refreshStateFromTunnel();
        } else {
            setState(ExtensionState::installed);
        }
        AppLog::extension().info("Installed: " + installedVersion_.value_or("unknown") + ", Bundled: " +
                                 bundledVersion_.value_or("unknown") + ", NeedsUpgrade: " +
                                 (needsUpgrade_ ? "true" : "false"));
        if (!requests_->upgradeAutomaticallyIfNeeded()) stopOutdatedTunnel();
    } else if (record && !record->isAwaitingUserApproval) {
        co_await loadProxyManager();
        co_await removeSavedSecrets();
        detail::leaveIfGone(alive);
        setState(ExtensionState::disabled);
        AppLog::extension().warning("System extension is switched off in the desktop's settings");
    } else if (record) {
        setState(ExtensionState::awaitingApproval());
        AppLog::extension().info("System extension is waiting for approval");
    } else {
        setState(ExtensionState::notInstalled);
        AppLog::extension().info("System extension not installed");
    }
    setStateKnown(true);
    setFirstStateCheckPending(false);
}

asio::awaitable<bool> ExtensionManager::refreshFromSystemRecords() {
    using Case = ExtensionState::Case;
    const bool waiting = state_.is(Case::needsUserAction) || state_.is(Case::installed) ||
                         state_.is(Case::pendingApproval) || state_.is(Case::disabled);
    if (!stateKnown_ || pending_.any() || !waiting) co_return false;
    const std::optional<ExtensionSystemReport> report = co_await systemReport();
    if (!report) co_return false;
    const ExtensionState current = state_;
    if (pending_.any()) co_return false;
    checkReplacedOnDisk();
    const auto record = report->currentRecord();
    if (record && (record->isEnabled || !record->isAwaitingUserApproval)) {
        const std::string label = record->versionLabel();
        if (installedVersion_ != label) {
            AppLog::extension().info("System records name extension " + label + " (was " +
                                     installedVersion_.value_or("none") + ")");
            setInstalledVersion(label);
            assignNeedsUpgradeFromVersions();
        }
    }
    const std::optional<ExtensionState> next = report->stateFromRecords(current);
    if (!next) co_return false;
    if (current == ExtensionState::installed && lostRunningSession_) {
        if (const auto unavailable = unavailabilityOf(*next)) {
            applyUnavailability(*unavailable);
            if (lostRunningSession_) {
                lostRunningSession_ = false;
                unexpectedDisconnectAt_.reset();
                announceTunnelDropped(*unavailable);
            }
            co_return true;
        }
    }
    applyReportedState(*next, current, *report);
    co_return true;
}

asio::awaitable<bool> ExtensionManager::readRecordsForReturn() {
    if (removedByApp_) co_return true;
    // A request under way (the user's, or a restart's own) is left to finish: one that brings MuveloCore
    // up ends the wait itself, and one that does not leaves it to go on.
    if (pending_.any()) co_return false;
    const bool shownUp = state_ == ExtensionState::installed || state_ == ExtensionState::running;
    // A start or a stop settles within seconds. Any other state was reached by the user's own doing.
    if (state_ != ExtensionState::notInstalled && !shownUp) {
        co_return state_ != ExtensionState::starting && state_ != ExtensionState::stopping;
    }
    // The app's own restart of the proxy is under way: the read after it tells.
    if (shownUp && (silentRestart_->inFlight() || recoveryInFlight_ || pending_.proxyResumeInFlight)) co_return false;
    const std::weak_ptr<const void> alive = aliveToken();
    const std::optional<ExtensionSystemReport> report = co_await systemReport();
    if (alive.expired()) co_return true;
    if (!report || pending_.any()) co_return false;
    const std::optional<ExtensionSystemRecord> record = report->currentRecord();
    // Installed or running with no MuveloCore answering: the app has not yet taken it as gone.
    if (!record || !record->isEnabled) co_return false;
    const ExtensionState current = state_;
    if (current != ExtensionState::notInstalled && current != ExtensionState::installed && current != ExtensionState::running) {
        co_return false;
    }
    AppLog::extension().info("MuveloCore is back (" + report->summary() + ")");
    // Shown as installed or running, it came back before the app saw it go, or by another way (its
    // tunnel's own start, a state check): nothing is left to wait for.
    if (current == ExtensionState::notInstalled) applyReportedState(ExtensionState::installed, ExtensionState::notInstalled, *report);
    if (current != ExtensionState::running) restartProxyIfItWasOn();
    co_return true;
}

void ExtensionManager::endCoreReturnWatch() {
    if (recordsWatch_) recordsWatch_->endReturn();
}

void ExtensionManager::noteRemovedByApp() {
    removedByApp_ = true;
    endCoreReturnWatch();
}

void ExtensionManager::activationCompleted() {
    removedByApp_ = false;
    if (!awaitingCoreReturn()) return;
    endCoreReturnWatch();
    restartProxyIfItWasOn();
}

void ExtensionManager::restartProxyIfItWasOn() {
    if (!proxyManager_ || !proxyManager_->isEnabled || needsUpgrade_) return;
    AppLog::extension().info("The proxy was on when MuveloCore went \u2014 starting it again");
    const std::weak_ptr<const void> alive = aliveToken();
    spawn([this, alive]() -> asio::awaitable<void> {
        if (alive.expired()) co_return;
        co_await silentRestart_->perform();
    });
}

asio::awaitable<void> ExtensionManager::watchApproval(Seconds every, Seconds span, Seconds thenEvery) {
    using Case = ExtensionState::Case;
    auto& clock = MainActor::current().clock();
    const auto started = clock.continuousNow();
    const std::weak_ptr<const void> alive = aliveToken();
    auto waiting = [this] {
        return state_.is(Case::needsUserAction) || state_.is(Case::pendingApproval) || state_.is(Case::disabled);
    };
    while (true) {
        const bool cancelled = co_await platform::runtime::isTaskCancelled();
        if (cancelled) co_return;
        const std::optional<ExtensionSystemReport> report = co_await systemReport();
        const bool cancelledMeanwhile = co_await platform::runtime::isTaskCancelled();
        if (cancelledMeanwhile || alive.expired()) co_return;
        setApprovalStatus(approvalStatusOf(report));
        if (!waiting()) co_return;
        if (report) {
            const ExtensionState current = state_;
            if (auto next = report->stateWhileAwaitingApproval(current)) {
                applyReportedState(*next, current, *report);
                if (!waiting()) co_return;
            }
        }
        const bool early = clock.continuousNow() - started < std::chrono::duration_cast<std::chrono::nanoseconds>(span);
        try {
            co_await platform::runtime::sleepFor(early ? every : thenEvery, ClockKind::continuous, clock);
        } catch (const CancellationError&) {
            co_return;
        }
        if (alive.expired()) co_return;
    }
}

asio::awaitable<void> ExtensionManager::waitForState(ExtensionState target, double timeout) {
    auto& clock = MainActor::current().clock();
    const Date deadline = now().addingTimeInterval(timeout);
    while (now() < deadline) {
        if (state_ == target) co_return;
        co_await platform::runtime::sleepFor(Seconds(0.2), ClockKind::continuous, clock);
    }
    throw ExtensionError::startFailed("tunnel did not reach " + target.description() + " within " +
                                      std::to_string(static_cast<long long>(timeout)) + " s");
}

// ---- The states the records report ----

void ExtensionManager::applyReportedState(ExtensionState state, ExtensionState previous,
                                          const ExtensionSystemReport& report) {
    auto takeInstalledVersion = [this, &report] {
        const auto current = report.currentRecord();
        if (current && (current->isEnabled || !current->isAwaitingUserApproval)) {
            setInstalledVersion(current->versionLabel());
        } else {
            setInstalledVersion(std::nullopt);
        }
        assignNeedsUpgradeFromVersions();
    };
    if (state == ExtensionState::notInstalled) {
        AppLog::extension().warning("System has no record of the extension any more");
        applyUnavailability(ExtensionUnavailability::notInstalled);
        setLoading(false);
        if (awaitingCoreReturn()) {
            record(activity_, ActivityLogLevel::warning, "MuveloCore Stopped",
                   "MuveloCore was stopped outside the app; its records are read until it is back");
        } else {
            record(activity_, ActivityLogLevel::warning, "Extension Removed", "The system extension was removed from this computer");
        }
    } else if (state == ExtensionState::disabled) {
        AppLog::extension().warning("System reports the extension switched off (" + report.summary() + ")");
        takeInstalledVersion();
        setState(ExtensionState::disabled);
        setLoading(false);
        record(activity_, ActivityLogLevel::warning, "Extension Turned Off", "The system extension is switched off in the desktop's settings");
    } else if (state == ExtensionState::installed) {
        AppLog::extension().info("System reports the extension enabled (" + report.summary() + "); moving on from " +
                                 previous.description());
        takeInstalledVersion();
        setState(ExtensionState::installed);
        setLoading(false);
        record(activity_, ActivityLogLevel::info, previous == ExtensionState::disabled ? "Extension Turned On" : "Extension Installed");
    } else {
        setState(std::move(state));
    }
}

void ExtensionManager::openRecommendedSettingsPane() {
    if (recommendedSettingsPane_ == SettingsPane::network) {
        platform_.openNetworkSettings();
    } else {
        platform_.openExtensionApprovalSettings();
    }
}

} // namespace muvelo
