#include "app/store/StoreSecretsMove.h"

#include "app/shell/AppLog.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/StoredValues.h"
#include "platform/store/StoreError.h"

#include <vector>

namespace muvelo {

using platform::store::FetchDescriptor;
using platform::store::Value;


StoreSecretsMove::Counts StoreSecretsMove::move(platform::store::ModelContext& context, KeychainAccess& keychain) {
    Counts counts;
    std::vector<UUID> proxyItems;
    for (const auto& proxy : context.fetch(FetchDescriptor(ConfigurationModel::proxyServerProfile))) {
        if (!stored::storedFlag(*proxy, "passwordKeychainMigrated")) continue;
        // A sealed password that did not open reads as absent: moved now, the old item would take its place.
        if (proxy->isUnopened("password")) {
            ++counts.refused;
            continue;
        }
        std::optional<std::string> password;
        try {
            password = keychain.readProxyPassword(proxy->id());
        } catch (const std::exception&) {
            ++counts.refused;
            continue;
        }
        // A password already in the store is never overwritten.
        if (std::holds_alternative<std::monostate>(proxy->value("password")) && password && !password->empty()) {
            proxy->setValue("password", *password);
        }
        proxy->setValue("passwordKeychainMigrated", false);
        proxyItems.push_back(proxy->id());
        ++counts.moved;
    }
    std::vector<UUID> subscriptionItems;
    for (const auto& subscription : context.fetch(FetchDescriptor(ConfigurationModel::subscriptionProfile))) {
        if (!stored::storedFlag(*subscription, "secretsInKeychain")) continue;
        if (subscription->isUnopened("secretsData")) {
            ++counts.refused;
            continue;
        }
        std::optional<Bytes> secrets;
        try {
            secrets = keychain.readSubscriptionSecrets(subscription->id());
        } catch (const std::exception&) {
            ++counts.refused;
            continue;
        }
        if (std::holds_alternative<std::monostate>(subscription->value("secretsData")) && secrets) {
            subscription->setValue("secretsData", *secrets);
        }
        subscription->setValue("secretsInKeychain", false);
        subscriptionItems.push_back(subscription->id());
        ++counts.moved;
    }
    if (counts.moved == 0) return counts;
    context.save();
    for (const UUID& id : proxyItems) {
        try {
            keychain.deleteProxyPassword(id);
        } catch (const std::exception&) {
            // No record refers to the item any more; an orphan costs nothing.
        }
    }
    for (const UUID& id : subscriptionItems) {
        try {
            keychain.deleteSubscriptionSecrets(id);
        } catch (const std::exception&) {
        }
    }
    return counts;
}

void StoreSecretsMove::run(platform::store::ModelContext& context, KeychainAccess& keychain) {
    Counts counts;
    try {
        counts = move(context, keychain);
    } catch (const platform::store::StoreError& error) {
        AppLog::data().error("Moving secrets from the Keychain into the store failed: " + error.description());
        return;
    }
    if (counts.moved > 0 || counts.refused > 0) {
        AppLog::data().info("Secrets moved from the Keychain into the store: " + std::to_string(counts.moved) +
                            "; left in the Keychain, which refused them: " + std::to_string(counts.refused));
    }
}

} // namespace muvelo
