/*
 * Builds the long-lived services around the configuration and lets a proxy start read its routing
 * from the store. The constructor's members feed one another, so their order in the class decides
 * what is ready when. wireConfiguration then replaces the startup service's unwired sources with
 * ones that read this configuration. The health, kill switch and settings services arrive later
 * through the keep methods and are released first on destruction.
 */
#include "app/launch/ConfigurationWiring.h"

#include "app/launch/CoexistenceWiring.h"
#include "app/launch/DiagnosticsWiring.h"
#include "app/launch/HealthWiring.h"
#include "app/launch/KillSwitchWiring.h"
#include "app/launch/SettingsWiring.h"

#include "app/configuration/ExtensionPushClient.h"
#include "app/configuration/ProxyServerDetector.h"
#include "app/configuration/StoredActiveRouting.h"
#include "app/entities/KeychainService.h"
#include "app/entities/ProxyServerProfile.h"
#include "app/entities/SubscriptionSecrets.h"
#include "app/extension/ExtensionManager.h"
#include "app/health/ProxyStartupService.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/foundation/Error.h"
#include "platform/runtime/Executor.h"

namespace muvelo {

namespace {

// The active configuration's routing for a start; the server paths are filled in by the startup service.
std::optional<RoutingConfiguration> activeRouting(LiveConfiguration& configuration) {
    std::shared_ptr<ModelContainer> container = configuration.switches().modelContainer();
    // A missing store throws, while a store without active routing gives nullopt below, so the
    // caller can tell the two apart.
    if (!container) throw ProxyStartupError(ProxyStartupError::Case::notConfigured);
    const auto secrets = [&configuration](const UUID& subscription) {
        return SubscriptionSecrets::readFromKeychain(subscription, configuration.keychain());
    };
    // The secrets callback captures the configuration by reference and reads the keychain for the
    // subscription it is asked about, so passwords are fetched during the load.
    std::optional<StoredActiveRouting> routing = StoredActiveRouting::load(container->mainContext(), secrets);
    if (!routing) return std::nullopt;
    return routing->routingConfiguration({});
}

// The startup service's sources: the active configuration's routing, the server programs looked up in
// the background, and the manager that starts the tunnel and is told of a start that could not be issued.
class ActiveConfigurationStartupSources final : public ProxyStartupService::Sources {
public:
    ActiveConfigurationStartupSources(LiveConfiguration& configuration, ExtensionManager& manager)
        : configuration_(configuration), manager_(manager) {}
    // Read afresh on each call, so a start uses the configuration active at that moment and not
    // the one active at wiring.
    std::optional<RoutingConfiguration> routing() override { return activeRouting(configuration_); }
    asio::awaitable<std::vector<std::string>> detectProxyServerPaths(std::vector<ProxyProfileDTO> proxies) override {
        // Passes the awaitable on without a coroutine of its own; the lookup runs once the caller
        // awaits it, on the executor given here.
        return ProxyServerDetector::detectInBackground(std::move(proxies), configuration_.background());
    }
    void recordUnissuedStart(ExtensionStartFailure failure) override { manager_.recordStartFailure(std::move(failure)); }
    asio::awaitable<void> startTunnel(StartupConfiguration configuration) override {
        return manager_.startStop().start(std::move(configuration));
    }
    void scheduleCoexistenceRecheck() override {
        // The pointer starts null and can be set back to null, so a request made while no monitor
        // is set is dropped.
        if (LiveCoexistence* coexistence = configuration_.coexistence()) coexistence->monitor().scheduleRecheck();
    }

private:
    LiveConfiguration& configuration_;
    ExtensionManager& manager_;
};

} // namespace

// Members are initialised in the order the class declares them, not in the order of this list. The
// push client, background_ and keychain_ must stay declared before sources_, and those before
// switches_ and editing_, which take references to them; moving a declaration can hand a service
// an unbuilt part. followUp_ gets *this before construction is finished, which works because it
// only stores the reference.
LiveConfiguration::LiveConfiguration(ExtensionManager& manager, LiveExtensionPlatform& platform, ActivityLogger& activity,
                                     UserNotifier& notifier, MainActor actor)
    // The platform's one concurrent pool serves the whole process by nature; the app takes it here once
    // and hands it down.
    : manager_(manager), platform_(platform), recoveryHold_(manager.recoveryHold()), activity_(activity), notifier_(notifier),
      heartbeatChannel_(HeartbeatService::over(manager)),
      heartbeat_(*heartbeatChannel_, activity),
      startup_(platform::defaults::UserDefaults::standard(), ProxyStartupService::unwired(manager)),
      traffic_(manager, activity, actor, platform::runtime::Executor::background().executor()), background_(platform::runtime::Executor::shared().executor()),
      keychain_(platform::keychain::Keychain::makeSystem()), menuBar_(activity), client_(ExtensionPushClient::over(manager)),
      sources_(background_, keychain_),
      switches_(ActiveConfigurationPush(*client_, sources_), followUp_, activity, recoveryHold_, actor),
      editing_(*client_, switches_, sources_, activity, actor),
      subscriptionSecrets_(keychainSubscriptionSecretStore(keychain_)),
      // Bodies are read off the main actor.
      subscriptionReading_(background_),
      subscriptionUpdater_(SubscriptionUpdater::Dependencies{{editing_, *subscriptionSecrets_}, subscriptionFetching_,
                                                             subscriptionReading_, actor.clock(), actor.executor()}),
      diagnostics_(std::make_unique<LiveDiagnostics>(switches_, keychain_, platform::runtime::Executor::background().executor(),
                                                     actor)) {}

// Releases the late services in a fixed order, while the parts they were made over still exist:
// during the settings' teardown, the kill switch and health services can still be reached. The
// destructor is defined here because the unique_ptr members need the complete types, which the
// header only declares.
LiveConfiguration::~LiveConfiguration() {
    settings_.reset();
    killSwitch_.reset();
    health_.reset();
}

// Takes ownership. A second call destroys the object kept before, so pointers obtained earlier
// from killSwitch() dangle; the same holds for the two methods below.
void LiveConfiguration::keepKillSwitch(std::unique_ptr<LiveKillSwitch> made) { killSwitch_ = std::move(made); }
void LiveConfiguration::keepHealth(std::unique_ptr<LiveHealth> made) { health_ = std::move(made); }
void LiveConfiguration::keepSettings(std::unique_ptr<LiveSettings> made) { settings_ = std::move(made); }

void LiveConfiguration::CoexistenceRecheck::scheduleCoexistenceRecheck() {
    if (LiveCoexistence* coexistence = configuration_.coexistence()) coexistence->monitor().scheduleRecheck();
}

void wireConfiguration(LiveConfiguration& configuration) {
    // The startup service shares ownership of the sources, but these hold plain references to the
    // configuration and its manager, so both must outlive any start still under way.
    configuration.startup().setSources(
        std::make_shared<ActiveConfigurationStartupSources>(configuration, configuration.extensionManager()));
}

} // namespace muvelo
