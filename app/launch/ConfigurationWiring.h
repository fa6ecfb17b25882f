#pragma once

// The configuration's services bound to the rest of the app: the extension manager as the client of
// every push, handed to the switch service and the editing environment the pages edit through; the
// secret store for passwords of rows the first store versions kept there, and the startup service's
// routing read from the active configuration. Main actor.

#include "app/configuration/ActiveConfigurationPush.h"
#include "app/configuration/ConfigurationSwitchService.h"
#include "app/configuration/LiveEditingEnvironment.h"
#include "app/entities/KeychainService.h"
#include "app/entities/OutboundDirectory.h"
#include "app/health/HeartbeatService.h"
#include "app/health/ObjCExceptionRecorder.h"
#include "app/health/ProxyStartupService.h"
#include "app/launch/LiveTrafficCollector.h"
#include "app/rules/ComponentScanner.h"
#include "app/rules/RuleRescanService.h"
#include "app/rules/SignatureExtractor.h"
#include "app/shell/FeatureFlags.h"
#include "app/subscriptions/SubscriptionFetching.h"
#include "app/subscriptions/SubscriptionUpdater.h"
#include "app/window/MenuBarManager.h"
#include "shared/protocols/vless/VLESSEncryptionSessions.h"
#include "shared/transport/TLSPeerVerification.h"

#include <asio/any_io_executor.hpp>

#include <memory>
#include <string>
#include <vector>

namespace muvelo {

class ExtensionManager;
class ExtensionPushClient;
class LaunchRecoveryHold;
class LiveExtensionPlatform;
class LiveKillSwitch;
class LiveCoexistence;
class LiveHealth;
class LiveSettings;
class LiveDiagnostics;
class UserNotifier;

// The configuration's live services: the push client over the extension manager, the push's live
// sources, the switch service and the editing environment over both; and what the launch's wiring
// makes over them, kept as long as they live.
class LiveConfiguration {
public:
    // `platform` is the one `manager` was made over.
    LiveConfiguration(ExtensionManager& manager, LiveExtensionPlatform& platform, ActivityLogger& activity,
                      UserNotifier& notifier, MainActor actor);
    ~LiveConfiguration();
    LiveConfiguration(const LiveConfiguration&) = delete;
    LiveConfiguration& operator=(const LiveConfiguration&) = delete;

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
    // The app's kill switch, once wireKillSwitch made it.
    LiveKillSwitch* killSwitch() const noexcept { return killSwitch_.get(); }
    void keepKillSwitch(std::unique_ptr<LiveKillSwitch> made);
    // The health services and the settings services, once their wiring made them.
    LiveHealth* health() const noexcept { return health_.get(); }
    void keepHealth(std::unique_ptr<LiveHealth> made);
    LiveSettings* settings() const noexcept { return settings_.get(); }
    void keepSettings(std::unique_ptr<LiveSettings> made);
    // The app's coexistence monitor while the app delegate that runs it lives.
    LiveCoexistence* coexistence() const noexcept { return coexistence_; }
    void setCoexistence(LiveCoexistence* coexistence) noexcept { coexistence_ = coexistence; }
    // The app's one diagnostics capture.
    LiveDiagnostics& diagnostics() noexcept { return *diagnostics_; }
    // The app's one traffic collector, and what names its subjects.
    TrafficCollector& traffic() noexcept { return traffic_.collector(); }
    LiveTraffic& liveTraffic() noexcept { return traffic_; }

private:
    // A switch asks the coexistence monitor, once it runs, for its debounced re-check.
    class CoexistenceRecheck final : public ConfigurationSwitchService::FollowUp {
    public:
        explicit CoexistenceRecheck(LiveConfiguration& configuration) : configuration_(configuration) {}
        void scheduleCoexistenceRecheck() override;

    private:
        LiveConfiguration& configuration_;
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
    LiveTraffic traffic_;
    LiveCoexistence* coexistence_ = nullptr;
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
};

// Gives the startup service's routing to `configuration`, which outlives its use (the launch's, made on
// the current actor).
void wireConfiguration(LiveConfiguration& configuration);

} // namespace muvelo
