#pragma once

// The app's one owner of the system extension MuveloCore and of its tunnel: it publishes the state
// every view reads, carries the app's provider messages, and coordinates its parts, which it makes at
// its construction, each handed what it works on, and which reach one another through it: the state
// check and the reads of the system's records (ExtensionStateCheck), the saved tunnel configuration
// (ExtensionTunnelConfiguration) and what each of its statuses does (ExtensionTunnelStatus), the
// requests that install, replace and remove the extension (ExtensionRequests), the start and stop of
// the tunnel (ExtensionStartStop), the teardown decision and the silent restart after an unexpected
// disconnect (ExtensionSilentRestart), the start at launch (ExtensionAutoStart), and whether MuveloCore
// answers (CoreResponsiveness). Main actor only.

// moc reads only the class; the types behind it stay out of its way.
#ifndef Q_MOC_RUN
#include "app/extension/AutoStartWatcher.h"
#include "app/extension/CoreResponsiveness.h"
#include "app/extension/DowngradeQuestion.h"
#include "app/extension/ExtensionAutoStart.h"
#include "app/extension/ExtensionNotices.h"
#include "app/extension/ExtensionPlatform.h"
#include "app/extension/ExtensionRecords.h"
#include "app/extension/ExtensionRecordsWatch.h"
#include "app/extension/ExtensionRequests.h"
#include "app/extension/ExtensionSilentRestart.h"
#include "app/extension/ExtensionStartFailure.h"
#include "app/extension/ExtensionStartStop.h"
#include "app/extension/ExtensionState.h"
#include "app/extension/ExtensionStateCheck.h"
#include "app/extension/ExtensionTunnelConfiguration.h"
#include "app/extension/ExtensionTunnelStatus.h"
#include "app/extension/KillSwitchFilter.h"
#include "app/extension/ProviderMessageSender.h"
#include "app/extension/ProxyDataPlane.h"
#include "platform/foundation/Bytes.h"
#include "platform/foundation/Date.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Task.h"
#include "shared/ipc/IPCMessage.h"
#include "shared/ipc/StartupConfiguration.h"
#endif

#include <QObject>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace muvelo {

class ActivityLogger;
class LaunchRecoveryHold;

namespace platform::defaults {
class UserDefaults;
}

class IPCClient;
class DeadlineBoard;

class ExtensionManager : public QObject, public ProviderMessageSender {
    Q_OBJECT
public:
    enum class SettingsPane { extensionApproval, network };
    using PendingAction = PendingExtensionRequest::Action;

    // Makes its parts, starts the state check, attaches the auto-start watch and starts the records
    // watch. `defaults` holds "autoStartExtension"; what it does is recorded on `activity`; its automatic
    // starts wait while `recoveryHold` is held. All four outlive it.
    ExtensionManager(ExtensionPlatform& platform, platform::defaults::UserDefaults& defaults, ActivityLogger& activity,
                     LaunchRecoveryHold& recoveryHold);
    ~ExtensionManager() override;

    // The services of later subsystems it calls, each unwired (doing nothing) until the composition
    // hands it its own.
    struct Services {
        std::shared_ptr<ProxyDataPlane> dataPlane = std::make_shared<UnwiredProxyDataPlane>();
        std::shared_ptr<KillSwitchFilter> filter = std::make_shared<UnwiredKillSwitchFilter>();
        std::shared_ptr<ExtensionNotices> notices = std::make_shared<UnwiredExtensionNotices>();
        std::shared_ptr<DowngradeQuestion> downgrade = std::make_shared<UnwiredDowngradeQuestion>();
    };
    void setServices(Services services) { services_ = std::move(services); }
    // The manager's tasks share them; one that may outlive a later setServices keeps a copy of its own.
    const Services& services() const noexcept { return services_; }
    ExtensionPlatform& platform() noexcept { return platform_; }
    ActivityLogger& activity() const noexcept { return activity_; }
    LaunchRecoveryHold& recoveryHold() const noexcept { return recoveryHold_; }
    IPCClient& ipc() noexcept { return *ipc_; }
    ExtensionQueryGate& queryGate() noexcept { return *queryGate_; }

    // ---- Its parts ----
    ExtensionStateCheck& stateCheck() noexcept { return *stateCheck_; }
    ExtensionTunnelConfiguration& tunnelConfiguration() noexcept { return *tunnelConfiguration_; }
    ExtensionTunnelStatus& tunnelStatus() noexcept { return *tunnelStatus_; }
    ExtensionRequests& requests() noexcept { return *requests_; }
    ExtensionStartStop& startStop() noexcept { return *startStop_; }
    ExtensionSilentRestart& silentRestart() noexcept { return *silentRestart_; }
    AutoStartWatcher& autoStartWatcher() { return autoStart_->watcher(); }
    // Whether MuveloCore answers the app's questions on its control socket.
    CoreResponsiveness& responsiveness() noexcept { return responsiveness_; }
    const CoreResponsiveness& responsiveness() const noexcept { return responsiveness_; }

    // ---- Published ----
    const ExtensionState& state() const noexcept { return state_; }
    // Runs the change handling with the previous state.
    void setState(ExtensionState state);
    const std::optional<Date>& sessionStartDate() const noexcept { return sessionStartDate_; }
    bool isLoading() const noexcept { return isLoading_; }
    void setLoading(bool value);
    bool needsUpgrade() const noexcept { return needsUpgrade_; }
    // Runs the change handling with the previous value.
    void setNeedsUpgrade(bool value);
    bool replacedOnDisk() const noexcept { return replacedOnDisk_; }
    bool stateKnown() const noexcept { return stateKnown_; }
    void setStateKnown(bool value);
    bool isFirstStateCheckPending() const noexcept { return isFirstStateCheckPending_; }
    void setFirstStateCheckPending(bool value);
    ExtensionApprovalStatus approvalStatus() const noexcept { return approvalStatus_; }
    void setApprovalStatus(ExtensionApprovalStatus value);
    const std::optional<std::string>& installedVersion() const noexcept { return installedVersion_; }
    void setInstalledVersion(std::optional<std::string> version);
    const std::optional<std::string>& bundledVersion() const noexcept { return bundledVersion_; }
    void setBundledVersion(std::optional<std::string> version);
    const std::optional<ExtensionStartFailure>& lastStartFailure() const noexcept { return lastStartFailure_; }
    void setLastStartFailure(std::optional<ExtensionStartFailure> failure);
    // What the published values amount to for the extension's unavailability.
    void applyUnavailability(ExtensionUnavailability unavailability);
    // The needsUpgrade of the installed and bundled versions.
    void assignNeedsUpgradeFromVersions();

    // ---- Read by other parts of the app ----
    PendingAction pendingAction() const noexcept { return pending_.action; }
    SettingsPane recommendedSettingsPane() const noexcept { return recommendedSettingsPane_; }
    void setRecommendedSettingsPane(SettingsPane pane) noexcept { recommendedSettingsPane_ = pane; }
    void openRecommendedSettingsPane();
    const std::shared_ptr<TunnelConfiguration>& proxyManager() const noexcept { return tunnelConfiguration_->current(); }
    const std::optional<StartupConfiguration>& startupConfiguration() const noexcept { return session_.startupConfiguration; }
    int startGeneration() const noexcept { return session_.generation; }
    const std::optional<ExtensionStartAttempt>& pendingStart() const noexcept { return session_.pendingStart; }
    bool tunnelSessionActive() const noexcept { return session_.active; }
    const SilentRestartStretch& restartStretch() const noexcept { return silentRestart_->stretch(); }
    bool silentRestartInFlight() const noexcept { return silentRestart_->inFlight(); }
    bool autoStartWatchAttached() const noexcept { return autoStart_->attached(); }
    // Set by the data-plane heartbeat while its own recovery runs.
    bool recoveryInFlight() const noexcept { return recoveryInFlight_; }
    void setRecoveryInFlight(bool value) { recoveryInFlight_ = value; }
    bool proxyResumeInFlight() const noexcept { return pending_.proxyResumeInFlight; }
    bool awaitingUpgradeTeardown() const noexcept { return pending_.awaitingUpgradeTeardown; }

    // The installed extension is newer than this copy's.
    bool installedIsNewer() const;
    // The running app is the outdated side: replaced on disk, or the installed extension is newer.
    bool mustBeReopened() const { return replacedOnDisk_ || installedIsNewer(); }
    // An automatic start or recovery, an extension request or the start after an upgrade is under way.
    bool isTransitionUnderWay();
    // The extension may be sent configuration: running, its version known, no upgrade needed.
    bool acceptsPushes() const;
    // MuveloCore said it goes and has not come back.
    bool awaitingCoreReturn() const noexcept { return stateCheck_->awaitingCoreReturn(); }
    // MuveloCore said it goes and has not come back: its files are there (an activation brings it up),
    // it only does not run.
    bool coreStoppedOutside() const noexcept { return state_ == ExtensionState::notInstalled && awaitingCoreReturn(); }
    // Root's MuveloCore went without saying it goes (killed, crashed): it failed, rather than being
    // stopped. Only while its return is awaited.
    bool coreEndedWithoutWord() const noexcept { return stateCheck_->endedWithoutWord() && coreStoppedOutside(); }
    // Root's MuveloCore installed for this user runs, or is starting, but answers nothing. Only while it
    // is shown stopped outside the app.
    bool coreNotAnswering() const noexcept {
        return coreStoppedOutside() && stateCheck_->hostDown() &&
               stateCheck_->hostDown()->kind == platform::provider::SystemHostDown::Kind::notResponding;
    }
    // Root's MuveloCore failed and systemd starts it again by itself (its unit restarts it on failure),
    // unless systemd has said since that it gave up: pressing Start is not needed.
    bool coreRestartsItself() const noexcept {
        return coreEndedWithoutWord() && (!stateCheck_->hostDown() || stateCheck_->hostDown()->restartsItself);
    }
    // What systemd tells of root's MuveloCore that is away, and what to do; none where it is not known.
    std::optional<std::string> coreAwayReason() const {
        if (!coreStoppedOutside() || !stateCheck_->hostDown()) return std::nullopt;
        return stateCheck_->hostDown()->reason;
    }

    // ---- Shared by its parts ----
    void checkReplacedOnDisk();
    void adoptExtensionUptime(double seconds);
    // Throws ExtensionError::startFailed when `target` is not reached within `timeout` seconds.
    asio::awaitable<void> waitForState(ExtensionState target, double timeout);
    // True once the network path is satisfied, false at the deadline.
    asio::awaitable<bool> waitForNetworkReady(double timeout);
    std::optional<std::string> appVersionLabel();
    // The system's report of the extension (5 s), through the query gate.
    asio::awaitable<std::optional<ExtensionSystemReport>> systemReport();
    // Expires with the manager, and nothing else holds it: a task of the manager's looks at it after each
    // wait, before it touches the manager again.
    std::weak_ptr<const void> aliveToken() const noexcept { return alive_; }

    // ---- Provider messages ----
    // The reply's bytes; throws IPCError (notConnected, extensionNotRunning, timeout, noReply) or the
    // platform's error.
    asio::awaitable<Bytes> send(IPCMessage message, bool allowWhileStopping, platform::runtime::Seconds timeout) override;

signals:
    void stateChanged();
    void sessionStartDateChanged();
    void isLoadingChanged();
    void needsUpgradeChanged();
    void replacedOnDiskChanged();
    void stateKnownChanged();
    void isFirstStateCheckPendingChanged();
    void approvalStatusChanged();
    void installedVersionChanged();
    void bundledVersionChanged();
    void lastStartFailureChanged();
    // The tunnel connected while no start of the app was pending.
    void tunnelAdopted();
    // The app's connection to MuveloCore's host ended: it hung up, or its process is gone.
    void hostConnectionLost();

private:
    void stateDidChange(const ExtensionState& previous);
    void needsUpgradeDidChange(bool previous);
    void setReplacedOnDisk(bool value);
    void setSessionStartDate(std::optional<Date> date);
    Date now() const;
    // The connection to the host ended.
    void hostConnectionEnded();

    ExtensionPlatform& platform_;
    platform::defaults::UserDefaults& defaults_;
    ActivityLogger& activity_;
    LaunchRecoveryHold& recoveryHold_;
    Services services_;
    std::shared_ptr<ExtensionManager*> self_;
    std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
    std::unique_ptr<IPCClient> ipc_;
    // Shared with the reports waiting their turn at it, which may end after the manager.
    std::shared_ptr<ExtensionQueryGate> queryGate_ = std::make_shared<ExtensionQueryGate>();
    // The time limits of the provider messages in flight (those of the actor current at the send).
    std::shared_ptr<DeadlineBoard> replyLimits_;

    ExtensionState state_ = ExtensionState::notInstalled;
    std::optional<Date> sessionStartDate_;
    bool isLoading_ = false;
    bool needsUpgrade_ = false;
    bool replacedOnDisk_ = false;
    bool stateKnown_ = false;
    bool isFirstStateCheckPending_ = true;
    ExtensionApprovalStatus approvalStatus_ = ExtensionApprovalStatus::unknown;
    std::optional<std::string> installedVersion_;
    std::optional<std::string> bundledVersion_;
    std::optional<ExtensionStartFailure> lastStartFailure_;
    SettingsPane recommendedSettingsPane_ = SettingsPane::extensionApproval;
    bool recoveryInFlight_ = false;

    // What the parts share: the request under way and the tunnel's session.
    PendingExtensionRequest pending_;
    TunnelSessionState session_;
    CoreResponsiveness responsiveness_;
    // The parts, made in this order and gone in reverse.
    std::unique_ptr<ExtensionStateCheck> stateCheck_;
    std::unique_ptr<ExtensionTunnelConfiguration> tunnelConfiguration_;
    std::unique_ptr<ExtensionTunnelStatus> tunnelStatus_;
    std::unique_ptr<ExtensionRequests> requests_;
    std::unique_ptr<ExtensionStartStop> startStop_;
    std::unique_ptr<ExtensionSilentRestart> silentRestart_;
    std::unique_ptr<ExtensionAutoStart> autoStart_;

    PlatformObservation bundleCheckObserver_;
    PlatformObservation hostConnectionObserver_;
    PlatformObservation hostBroughtBackObserver_;
};

// The state's textual form in log lines (its description).
inline std::string describe(const ExtensionState& state) { return state.description(); }

} // namespace muvelo
