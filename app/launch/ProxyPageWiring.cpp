#include "app/launch/ProxyPageWiring.h"

#include "app/entities/DirectEntryProfile.h"
#include "app/entities/KeychainService.h"
#include "app/entities/ProxyServerProfile.h"
#include "app/entities/SubscriptionPool.h"
#include "app/entities/SubscriptionProfile.h"
#include "app/proxies/ProxyEditingService.h"
#include "app/proxies/ProxyFormPresenter.h"
#include "app/store/ConfigurationSchema.h"
#include "platform/store/Predicate.h"

#include <algorithm>

#include <stdexcept>

namespace muvelo {

namespace {

// What a delete asks of the editing service's dependencies; the rest belongs to creating and editing.
class LiveProxyDeletion final : public ProxyDeletion, private ProxyEditingService::Dependencies {
public:
    LiveProxyDeletion(EditingEnvironment& editing, KeychainService& keychain, std::function<std::optional<UUID>()> discoveryFallback)
        : editing_(editing), passwords_(keychain), discoveryFallback_(std::move(discoveryFallback)) {}

    void remove(const ProxyPageEntry& entry, platform::store::ModelContext& context) override {
        ProxyEditingService::remove(entry, ChangeOrigin::window, context, *this);
    }

private:
    EditingEnvironment& environment() override { return editing_; }
    void savePassword(const std::string&, const ProxyServerProfile&) override {
        throw std::logic_error("a delete keeps no password");
    }
    void deletePassword(const UUID& proxy) override { passwords_.deletePassword(proxy); }
    std::optional<UUID> discoveryFallbackProxyID() override { return discoveryFallback_ ? discoveryFallback_() : std::nullopt; }
    std::optional<std::string> readStoredPassword(const ProxyServerProfile& profile) override {
        return passwords_.readStoredPassword(profile);
    }
    std::string entrySummary(const ProxyDraft&) override { return {}; }
    std::string changeSummary(const ProxyDraft&, const ProxyDraft&) override { return {}; }

    EditingEnvironment& editing_;
    ProxyEditingService::StandardPasswords passwords_;
    std::function<std::optional<UUID>()> discoveryFallback_;
};

class PresentedProxyEditorSheets final : public ProxyEditorSheets {
public:
    explicit PresentedProxyEditorSheets(ProxyFormPresenter& presenter) : presenter_(presenter) {}
    void openForAdd(QWidget* page) override { presenter_.presentAdd(page); }
    // An entry gone since the page showed it opens nothing; the page follows the store.
    void openForEdit(const UUID& entry, QWidget* page) override { presenter_.presentEdit(entry, page); }

private:
    ProxyFormPresenter& presenter_;
};

} // namespace

std::optional<ProxyProfileDTO> StoredProxyLatencySubjects::profile(const UUID& entry) {
    if (!store_) return std::nullopt;
    auto proxy = ProxyServerProfile::fetch(store_->mainContext(), entry);
    if (proxy) {
        const ProxyServerProfile::KeychainPasswordReader& secretStore = secretStore_;
        return proxy->makeDTO([&secretStore](const ProxyServerProfile& found) { return found.readPassword(secretStore); });
    }
    if (!subscriptionSecrets_) return std::nullopt;
    if (const std::shared_ptr<NodeIndex> index = batch_.lock()) return indexedNode(*index, entry);
    // A subscription's node, as the routing gets it: its pool member with the subscription's secrets.
    SubscriptionSecretStore& secrets = *subscriptionSecrets_;
    const SubscriptionProfile::LegacyRead legacy = [&secrets](const UUID& subscription) { return secrets.read(subscription); };
    for (auto& record : store_->mainContext().fetch(platform::store::FetchDescriptor(ConfigurationModel::subscriptionProfile))) {
        if (record->isDeleted()) continue;
        const SubscriptionProfile subscription(record);
        const auto& members = subscription.pool().members;
        if (std::none_of(members.begin(), members.end(), [&entry](const auto& member) { return member.id == entry; })) continue;
        ++nodeProfileBuilds_;
        for (ProxyProfileDTO& node : subscription.nodeProfiles(legacy)) {
            if (node.id == entry) return std::move(node);
        }
    }
    return std::nullopt;
}

std::shared_ptr<void> StoredProxyLatencySubjects::beginBatch() {
    if (std::shared_ptr<NodeIndex> held = batch_.lock()) return held;
    auto index = std::make_shared<NodeIndex>();
    batch_ = index;
    return index;
}

std::optional<ProxyProfileDTO> StoredProxyLatencySubjects::indexedNode(NodeIndex& index, const UUID& entry) {
    // Another store opened meanwhile: its nodes are read afresh.
    if (index.built && index.store != store_.get()) {
        index.nodes.clear();
        index.built = false;
    }
    if (!index.built) {
        index.built = true;
        index.store = store_.get();
        SubscriptionSecretStore& secrets = *subscriptionSecrets_;
        const SubscriptionProfile::LegacyRead legacy = [&secrets](const UUID& subscription) { return secrets.read(subscription); };
        for (auto& record : store_->mainContext().fetch(platform::store::FetchDescriptor(ConfigurationModel::subscriptionProfile))) {
            if (record->isDeleted()) continue;
            ++nodeProfileBuilds_;
            for (ProxyProfileDTO& node : SubscriptionProfile(record).nodeProfiles(legacy)) {
                const UUID id = node.id;
                index.nodes.emplace(id, std::move(node));
            }
        }
    }
    const auto found = index.nodes.find(entry);
    if (found == index.nodes.end()) return std::nullopt;
    return found->second;
}

std::optional<ProxyLatencySubjects::DirectEntry> StoredProxyLatencySubjects::directEntry(const UUID& entry) {
    if (!store_) return std::nullopt;
    for (const DirectEntryProfile& direct : DirectEntryProfile::fetchAll(store_->mainContext()))
        if (direct.id() == entry) return DirectEntry{direct.makeDTO()};
    return std::nullopt;
}

std::unique_ptr<ProxyDeletion> liveProxyDeletion(EditingEnvironment& editing, KeychainService& keychain,
                                                 std::function<std::optional<UUID>()> discoveryFallback) {
    return std::make_unique<LiveProxyDeletion>(editing, keychain, std::move(discoveryFallback));
}

std::unique_ptr<ProxyEditorSheets> presentedProxyEditorSheets(ProxyFormPresenter& presenter) {
    return std::make_unique<PresentedProxyEditorSheets>(presenter);
}

} // namespace muvelo
