#pragma once

// The app's object graph over the launch's extension manager: the push client and the services over it
// (switches, editing, subscriptions, secrets, traffic, diagnostics), then the watch of the running
// extension, the kill switch, the settings, the coexistence and Wi-Fi monitors and the policy groups'
// statuses, and
// last the extension manager's services over all of them. Made in that order by the one constructor and
// torn down in reverse; each part is handed what it serves from when it is made. Main actor.

#include "app/configuration/ActiveConfigurationPush.h"
#include "app/configuration/ConfigurationSwitchService.h"
#include "app/configuration/LiveEditingEnvironment.h"
#include "app/entities/KeychainService.h"
#include "app/entities/OutboundDirectory.h"
#include "app/health/CoreConditionWatch.h"
#include "app/health/HeartbeatService.h"
#include "app/health/ObjCExceptionRecorder.h"
#include "app/health/ProxyStartupService.h"
#include "app/groups/ProxyGroupStatusStore.h"
#include "app/launch/AutomationWiring.h"
#include "app/launch/CoexistenceWiring.h"
#include "app/launch/HeartbeatWiring.h"
#include "app/launch/HealthWiring.h"
#include "app/launch/KillSwitchWiring.h"
#include "app/launch/LiveTrafficCollector.h"
#include "app/launch/SettingsWiring.h"
#include "app/rules/ComponentScanner.h"
#include "app/rules/RuleRescanService.h"
#include "app/rules/SignatureExtractor.h"
#include "app/shell/FeatureFlags.h"
#include "app/shell/MainActor.h"
#include "app/subscriptions/SubscriptionFetching.h"
#include "app/subscriptions/SubscriptionUpdater.h"
#include "app/window/MenuBarManager.h"
#include "shared/protocols/vless/VLESSEncryptionSessions.h"
#include "shared/transport/TLSPeerVerification.h"

#include <asio/any_io_executor.hpp>

#include <memory>
#include <string>
#include <vector>

class QApplication;

namespace muvelo {

class ExtensionManager;
class ExtensionPushClient;
class LaunchRecoveryHold;
class LiveExtensionPlatform;
class LiveDiagnostics;
class LiveExtensionServices;
class ProxyGroupMoveAnnouncer;
class UserNotifier;

class AppGraph {
public:
    // `platform` is the one `manager` was made over; all given outlive the graph. The look stored in the
    // user defaults is applied to `application` here. `probeTargets`: where the data-plane heartbeat
    // connects and pings (the public defaults unless given).
    AppGraph(ExtensionManager& manager, LiveExtensionPlatform& platform, ActivityLogger& activity, UserNotifier& notifier,
             QApplication& application, MainActor actor, DataPlaneHeartbeatTargets probeTargets = {});
    ~AppGraph();
    AppGraph(const AppGraph&) = delete;
    AppGraph& operator=(const AppGraph&) = delete;

    // The extension manager the pushes go through, and the recovery hold it was given.
    ExtensionManager& extensionManager() noexcept { return manager_; }
    // MuveloCore's host as the manager reaches it: its local proxy's addresses, its end at quit.
    LiveExtensionPlatform& extensionPlatform() noexcept { return platform_; }
    LaunchRecoveryHold& recoveryHold() noexcept { return recoveryHold_; }
    ExtensionPushClient& pushClient() noexcept { return *client_; }
    ConfigurationSwitchService& switches() noexcept { return switches_; }
    LiveEditingEnvironment& editing() noexcept { return editing_; }
    // The one updater of subscriptions: the launch starts its schedule, the pages and the form ask it.
    SubscriptionUpdater& subscriptionUpdater() noexcept { return subscriptionUpdater_; }
    SubscriptionSecretStore& subscriptionSecrets() noexcept { return *subscriptionSecrets_; }
    // The one walk of app bundles: the rule editor, the Rules page and the re-scans share it.
    ComponentScanner& componentScanner() noexcept { return componentScanner_; }
    RuleRescanService& ruleRescan() noexcept { return ruleRescan_; }
    // The concurrent executor the app's long reads and walks run on, off the main actor.
    asio::any_io_executor background() const noexcept { return background_; }
    // The app's activity log and its notifier, as given.
    ActivityLogger& activity() noexcept { return activity_; }
    UserNotifier& notifier() noexcept { return notifier_; }
    // The app's record of the exceptions that end it: the launch installs it as the terminate hook's, the
    // crash context and the diagnostics report read it.
    ObjCExceptionRecorder& exceptionRecorder() noexcept { return *exceptionRecorder_; }
    const std::shared_ptr<ObjCExceptionRecorder>& sharedExceptionRecorder() const noexcept { return exceptionRecorder_; }
    // The interface's switches the pages read, as every launch starts them.
    FeatureFlags& featureFlags() noexcept { return featureFlags_; }
    // The app's proxy starts and its heartbeat over the extension manager.
    ProxyStartupService& startup() noexcept { return startup_; }
    HeartbeatService& heartbeat() noexcept { return heartbeat_; }
    // The data-plane heartbeat, made once for the whole run (the launch starts it, window or not), and
    // what the window, the tray and the menu say of MuveloCore from it and the control channel.
    DataPlaneHeartbeat& dataPlaneHeartbeat() noexcept { return dataPlane_->heartbeat(); }
    CoreConditionWatch& coreCondition() noexcept { return *coreCondition_; }
    // The menu-bar menu's model, following the configuration store.
    MenuBarManager& menuBar() noexcept { return menuBar_; }
    // The app's one service over the session's secret store.
    KeychainService& keychain() noexcept { return keychain_; }
    // Where the app's own connections to proxies (the latency tests', the diagnostics probes') keep
    // their VLESS encryption tickets.
    const std::shared_ptr<VLESSEncryptionSessions>& vlessSessions() const noexcept { return vlessSessions_; }
    // Where the same connections, and the proxy sheet's TLS check, build their client identities.
    const std::shared_ptr<TLSClientIdentityCache>& tlsIdentities() const noexcept { return tlsIdentities_; }
    // The app's one directory of outbounds: the launch attaches it to the store, the pages and the
    // sidebar read and follow it.
    OutboundDirectorySource& outbounds() noexcept { return outbounds_; }
    // The watch of the running extension; its parts start at the launch's steps.
    LiveHealth& health() noexcept { return *health_; }
    LiveKillSwitch& killSwitch() noexcept { return *killSwitch_; }
    LiveSettings& settings() noexcept { return *settings_; }
    // Each watches from the app delegate's start on; until then it has nothing to tell.
    LiveCoexistence& coexistence() noexcept { return *coexistence_; }
    LiveAutomation& automation() noexcept { return *automation_; }
    // What MuveloCore reports of each policy group, followed from startGroupStatuses on.
    ProxyGroupStatusStore& groupStatuses() noexcept { return groupStatuses_; }
    // Once the store is open (a second call does nothing): switches are announced over its main context.
    void startGroupStatuses();
    // The app's one diagnostics capture.
    LiveDiagnostics& diagnostics() noexcept { return *diagnostics_; }
    // The app's one traffic collector, and what names its subjects.
    TrafficCollector& traffic() noexcept { return traffic_.collector(); }
    LiveTraffic& liveTraffic() noexcept { return traffic_; }
    const DataPlaneHeartbeatTargets& probeTargets() const noexcept { return probeTargets_; }
    // The main actor the graph was given: its executor, and the clock its pages tell the time by.
    const MainActor& actor() const noexcept { return actor_; }

private:
    const DataPlaneHeartbeatTargets probeTargets_;
    const MainActor actor_;
    // A switch asks the coexistence monitor, once it runs, for its debounced re-check.
    class CoexistenceRecheck final : public ConfigurationSwitchService::FollowUp {
    public:
        explicit CoexistenceRecheck(AppGraph& configuration) : configuration_(configuration) {}
        void scheduleCoexistenceRecheck() override;

    private:
        AppGraph& configuration_;
    };

    ExtensionManager& manager_;
    LiveExtensionPlatform& platform_;
    LaunchRecoveryHold& recoveryHold_;
    ActivityLogger& activity_;
    UserNotifier& notifier_;
    FeatureFlags featureFlags_;
    std::shared_ptr<ObjCExceptionRecorder> exceptionRecorder_ = ObjCExceptionRecorder::makeLive();
    std::unique_ptr<HeartbeatService::Channel> heartbeatChannel_;
    HeartbeatService heartbeat_;
    ProxyStartupService startup_;
    std::unique_ptr<LiveDataPlaneHeartbeat> dataPlane_;
    std::unique_ptr<CoreConditionWatch> coreCondition_;
    LiveTraffic traffic_;
    asio::any_io_executor background_;
    KeychainService keychain_;
    std::shared_ptr<VLESSEncryptionSessions> vlessSessions_ = std::make_shared<VLESSEncryptionSessions>();
    std::shared_ptr<TLSClientIdentityCache> tlsIdentities_ = std::make_shared<TLSClientIdentityCache>();
    OutboundDirectorySource outbounds_;
    MenuBarManager menuBar_;
    std::shared_ptr<ExtensionPushClient> client_;
    ActiveConfigurationPush::LiveSources sources_;
    CoexistenceRecheck followUp_{*this};
    ConfigurationSwitchService switches_;
    LiveEditingEnvironment editing_;
    std::unique_ptr<SubscriptionSecretStore> subscriptionSecrets_;
    SubscriptionFetcherFetching subscriptionFetching_;
    SubscriptionImportReading subscriptionReading_;
    SubscriptionUpdater subscriptionUpdater_;
    SignatureExtractor signatures_{SignatureExtractor::Identities::ofThisSystem()};
    ComponentScanner componentScanner_{signatures_, background_};
    RuleRescanService ruleRescan_{componentScanner_};
    std::unique_ptr<LiveDiagnostics> diagnostics_;
    // Made over the parts above, so gone before them.
    std::unique_ptr<LiveHealth> health_;
    std::unique_ptr<LiveKillSwitch> killSwitch_;
    std::unique_ptr<LiveSettings> settings_;
    std::unique_ptr<LiveCoexistence> coexistence_;
    std::unique_ptr<LiveAutomation> automation_;
    ProxyGroupStatusStore groupStatuses_;
    std::shared_ptr<ModelContainer> groupStore_;
    std::unique_ptr<ProxyGroupMoveAnnouncer> groupAnnouncer_;
    // Handed to the manager last and taken back first.
    std::shared_ptr<LiveExtensionServices> extensionServices_;
};

} // namespace muvelo
