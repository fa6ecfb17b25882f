#include "app/launch/ConfigurationWiring.h"

#include "app/configuration/ExtensionPushClient.h"
#include "app/extension/ExtensionManager.h"
#include "app/shell/LeastVersionCalls.h"
#include "app/configuration/ProxyServerProfile.h"
#include "app/configuration/StoredActiveRouting.h"
#include "app/health/ProxyStartupService.h"
#include "app/proxies/KeychainService.h"
#include "app/subscriptions/SubscriptionSecrets.h"
#include "platform/foundation/Error.h"

namespace muvelo {

namespace {

// The startup configuration of the active configuration. The programs of local proxy servers are not
// looked up here (the start is not held up for them): the extension learns them from socket ownership.
RoutingConfiguration activeRouting(LiveConfiguration& configuration) {
    std::shared_ptr<ModelContainer> container = configuration.switches().modelContainer();
    if (!container) throw Error("No active configuration: the configuration store is not available");
    const auto secrets = [](const UUID& subscription) {
        return SubscriptionSecrets::readFromKeychain(subscription, KeychainService::shared());
    };
    std::optional<StoredActiveRouting> routing = StoredActiveRouting::load(container->mainContext(), secrets);
    if (!routing) throw Error("No active configuration");
    return routing->routingConfiguration({});
}

} // namespace

LiveConfiguration::LiveConfiguration(ExtensionManager& manager, ActivityLogger& activity, MainActor actor)
    : manager_(manager), client_(ExtensionPushClient::over(manager)),
      switches_(ActiveConfigurationPush(*client_, sources_), followUp_, activity, actor),
      editing_(*client_, switches_, sources_, activity, actor) {}

void LiveConfiguration::LeastCoexistenceRecheck::scheduleCoexistenceRecheck() {
    LeastVersionCalls::record("CoexistenceMonitor.scheduleRecheck");
}

LiveConfiguration& liveConfiguration(ExtensionManager& manager, ActivityLogger& activity, MainActor actor) {
    static LiveConfiguration* made = new LiveConfiguration(manager, activity, std::move(actor));
    return *made;
}

LiveConfiguration& wireConfiguration(ExtensionManager& manager, ProxyStartupService& startup) {
    LiveConfiguration& configuration = liveConfiguration(manager, ActivityLogger::shared(), MainActor::current());
    ProxyServerProfile::setKeychainPasswordReader([](const UUID& proxy) { return KeychainService::shared().password(proxy); });
    startup.dependencies().readRouting = [&configuration] { return activeRouting(configuration); };
    return configuration;
}

std::vector<std::string> missingConfigurationHooks() {
    std::vector<std::string> missing;
    if (!ProxyServerProfile::hasKeychainPasswordReader()) missing.push_back("ProxyServerProfile.keychainPasswordReader");
    return missing;
}

} // namespace muvelo
