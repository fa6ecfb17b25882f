/*
 * Finds a stored subscription's secrets, preferring the bytes in the record itself over the secret
 * store.
 */
#include "app/subscriptions/SubscriptionPool.h"

#include "app/store/StoredValues.h"

namespace muvelo {

SubscriptionPool SubscriptionPool::read(const platform::store::ModelObject&) {
    return {};
}

std::vector<ProxyProfileDTO> SubscriptionPool::nodeProfiles(const SecretsReader&, const platform::store::ModelObject&) {
    return {};
}

std::optional<SubscriptionSecrets> subscriptionSecrets(const platform::store::ModelObject& subscription,
                                                       const SubscriptionPool::SecretsReader& reader) {
    if (const auto* data = std::get_if<Bytes>(&subscription.value("secretsData"))) {
        auto secrets = SubscriptionSecrets::decoded(*data);
        // Bytes that do not decode are an error of their own and never fall through to the reader.
        if (!secrets) throw KeychainError::decoding();
        return secrets;
    }
    // The reader is tested too, since calling an empty std::function throws.
    if (stored::storedFlag(subscription, "secretsInKeychain") && reader) return reader(subscription.id());
    return std::nullopt;
}

} // namespace muvelo
