#pragma once

// The proxies page's live services: the latency tests' proxies, the delete through the proxy editing service over the app's editing
// environment and secret store, and the editor sheet through the sheet's presenter.

#include "app/configuration/ConfigurationSwitchService.h"
#include "app/configuration/LiveEditingEnvironment.h"
#include "app/proxies/ProxyFormPresenter.h"
#include "app/proxies/ProxyListServices.h"
#include "app/testing/ProxyLatencyTester.h"
#include "app/testing/latency/ExchangeLatencyProbe.h"

#include <cstddef>
#include <functional>
#include <map>
#include <memory>

namespace muvelo {

class SubscriptionSecretStore;

// The proxies, subscription nodes and direct entries a latency test names, read from the active store
// (the proxies and nodes with their passwords); none while no store is open.
class StoredProxyLatencySubjects final : public ProxyLatencySubjects {
public:
    // `store` is the holder of the active store (the switch service's), read at every test;
    // `subscriptionSecrets` (which outlives this) reads the nodes' legacy items; without it no node is
    // a subject; `secretStore` reads a proxy's password its row keeps in the secret store.
    explicit StoredProxyLatencySubjects(const std::shared_ptr<ModelContainer>& store,
                                        SubscriptionSecretStore* subscriptionSecrets = nullptr,
                                        ProxyServerProfile::KeychainPasswordReader secretStore = {})
        : store_(store), subscriptionSecrets_(subscriptionSecrets), secretStore_(std::move(secretStore)) {}
    std::optional<ProxyProfileDTO> profile(const UUID& entry) override;
    std::optional<DirectEntry> directEntry(const UUID& entry) override;
    // While the hold lives, the subscriptions' node profiles are built once, at the first node looked
    // up, and every later node is found among them: a test of all a subscription's nodes otherwise
    // builds the whole subscription once per node.
    std::shared_ptr<void> beginBatch() override;
    // How many times one subscription's node profiles were built.
    std::size_t nodeProfileBuilds() const noexcept { return nodeProfileBuilds_; }

private:
    struct NodeIndex {
        const ModelContainer* store = nullptr;
        bool built = false;
        std::map<UUID, ProxyProfileDTO> nodes;
    };
    std::optional<ProxyProfileDTO> indexedNode(NodeIndex& index, const UUID& entry);

    const std::shared_ptr<ModelContainer>& store_;
    SubscriptionSecretStore* subscriptionSecrets_;
    ProxyServerProfile::KeychainPasswordReader secretStore_;
    std::weak_ptr<NodeIndex> batch_;
    std::size_t nodeProfileBuilds_ = 0;
};

class KeychainService;

// The delete over `editing`, the passwords' items removed through `keychain` (which outlives it);
// `discoveryFallback` names the entry a running Discovery uses, which is not deleted.
std::unique_ptr<ProxyDeletion> liveProxyDeletion(EditingEnvironment& editing, KeychainService& keychain,
                                                 std::function<std::optional<UUID>()> discoveryFallback);
// Opens the sheet over the page through `presenter`, which outlives what it returns.
std::unique_ptr<ProxyEditorSheets> presentedProxyEditorSheets(ProxyFormPresenter& presenter);

} // namespace muvelo
