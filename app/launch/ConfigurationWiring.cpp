#include "app/launch/ConfigurationWiring.h"

#include "app/configuration/ConfigurationSwitchService.h"
#include "app/configuration/ExtensionPushClient.h"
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
RoutingConfiguration activeRouting() {
    std::shared_ptr<ModelContainer> container = ConfigurationSwitchService::shared().modelContainer();
    if (!container) throw Error("No active configuration: the configuration store is not available");
    const auto secrets = [](const UUID& subscription) {
        return SubscriptionSecrets::readFromKeychain(subscription, KeychainService::shared());
    };
    std::optional<StoredActiveRouting> routing = StoredActiveRouting::load(container->mainContext(), secrets);
    if (!routing) throw Error("No active configuration");
    return routing->routingConfiguration({});
}

} // namespace

void wireConfiguration(ExtensionManager& manager, ProxyStartupService& startup) {
    ExtensionPushClient::setShared(ExtensionPushClient::over(manager));
    ProxyServerProfile::setKeychainPasswordReader([](const UUID& proxy) { return KeychainService::shared().password(proxy); });
    startup.dependencies().readRouting = &activeRouting;
}

std::vector<std::string> missingConfigurationHooks() {
    std::vector<std::string> missing;
    if (!ExtensionPushClient::shared()) missing.push_back("ExtensionPushClient.shared");
    if (!ProxyServerProfile::hasKeychainPasswordReader()) missing.push_back("ProxyServerProfile.keychainPasswordReader");
    return missing;
}

} // namespace muvelo
