#include "app/entities/SubscriptionSecrets.h"

#include "platform/foundation/BoundedJSON.h"

namespace muvelo {

Bytes SubscriptionSecrets::encoded() const {
    const std::string text = nlohmann::json{{"url", url}, {"nodes", nodes}}.dump();
    return Bytes(text.begin(), text.end());
}

std::optional<SubscriptionSecrets> SubscriptionSecrets::decoded(const Bytes& json) {
    auto value = parseBoundedJSON(std::string_view(reinterpret_cast<const char*>(json.data()), json.size()), nullptr, 4);
    if (!value || !value->is_object()) return std::nullopt;
    auto url = value->find("url");
    auto nodes = value->find("nodes");
    if (url == value->end() || !url->is_string() || nodes == value->end() || !nodes->is_object()) return std::nullopt;
    SubscriptionSecrets secrets;
    secrets.url = url->get<std::string>();
    for (auto it = nodes->begin(); it != nodes->end(); ++it) {
        if (!it.value().is_string()) return std::nullopt;
        secrets.nodes[it.key()] = it.value().get<std::string>();
    }
    return secrets;
}

std::optional<SubscriptionSecrets> SubscriptionSecrets::readFromKeychain(const UUID& id, KeychainService& keychain) {
    std::optional<Bytes> item = keychain.readItem(id.uuidString(), KeychainService::subscriptionService);
    if (!item) return std::nullopt;
    auto secrets = decoded(*item);
    if (!secrets) throw KeychainError::decoding();
    return secrets;
}

void SubscriptionSecrets::deleteFromKeychain(const UUID& id, KeychainService& keychain) {
    keychain.deleteItem(id.uuidString(), KeychainService::subscriptionService);
}

void SubscriptionSecrets::storeInRecord(const SubscriptionSecrets& secrets, platform::store::ModelObject& subscription) {
    subscription.setValue("secretsData", secrets.encoded());
    subscription.setValue("secretsInKeychain", false);
}

namespace {

class KeychainServiceSecretsMoveAccess final : public StoreSecretsMove::KeychainAccess {
public:
    explicit KeychainServiceSecretsMoveAccess(KeychainService& keychain) : keychain_(keychain) {}

    std::optional<std::string> readProxyPassword(const UUID& proxy) override { return keychain_.password(proxy); }
    void deleteProxyPassword(const UUID& proxy) override { keychain_.deletePassword(proxy); }
    std::optional<Bytes> readSubscriptionSecrets(const UUID& subscription) override {
        auto secrets = SubscriptionSecrets::readFromKeychain(subscription, keychain_);
        if (!secrets) return std::nullopt;
        return secrets->encoded();
    }
    void deleteSubscriptionSecrets(const UUID& subscription) override {
        SubscriptionSecrets::deleteFromKeychain(subscription, keychain_);
    }

private:
    KeychainService& keychain_;
};

} // namespace

std::unique_ptr<StoreSecretsMove::KeychainAccess> secretsMoveKeychainAccess(KeychainService& keychain) {
    return std::make_unique<KeychainServiceSecretsMoveAccess>(keychain);
}

} // namespace muvelo
