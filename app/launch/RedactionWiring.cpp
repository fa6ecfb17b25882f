#include "app/launch/RedactionWiring.h"

#include "app/configuration/ConfigurationSwitchService.h"
#include "app/diagnostics/RedactionInputs.h"
#include "app/entities/KeychainService.h"

namespace muvelo {

std::vector<ProxyRedactionInput> liveRedactionInputs(const ConfigurationSwitchService& switches, KeychainService& keychain) {
    std::shared_ptr<ModelContainer> store = switches.modelContainer();
    const std::shared_ptr<SubscriptionSecretStore> subscriptionSecrets = keychainSubscriptionSecretStore(keychain);
    return storedRedactionInputs(
        store ? &store->mainContext() : nullptr,
        [&keychain](const ProxyServerProfile& proxy) {
            return proxy.readPassword([&keychain](const UUID& id) { return keychain.password(id); });
        },
        [subscriptionSecrets](const UUID& subscription) { return subscriptionSecrets->read(subscription); });
}

} // namespace muvelo
