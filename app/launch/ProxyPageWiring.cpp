#include "app/launch/ProxyPageWiring.h"

#include "app/configuration/ProxyEditingService.h"
#include "app/launch/ProxyFormWiring.h"
#include "app/proxies/KeychainService.h"
#include "app/proxies/hostkeys/SSHHostKeyFetch.h"
#include "app/proxyeditor/ProtocolFormSections.h"
#include "app/proxyeditor/ProxyFormPresenter.h"
#include "platform/runtime/Executor.h"

#include <stdexcept>

namespace muvelo {

namespace {

// What a delete asks of the editing service's dependencies; the rest belongs to creating and editing.
class LiveProxyDeletion final : public ProxyDeletion, private ProxyEditingService::Dependencies {
public:
    explicit LiveProxyDeletion(EditingEnvironment& editing) : editing_(editing), passwords_(KeychainService::shared()) {}

    void remove(const ProxyPageEntry& entry, platform::store::ModelContext& context) override {
        ProxyEditingService::remove(entry, ChangeOrigin::window, context, *this);
    }

private:
    EditingEnvironment& environment() override { return editing_; }
    void savePassword(const std::string&, const ProxyServerProfile&) override {
        throw std::logic_error("a delete keeps no password");
    }
    void deletePassword(const UUID& proxy) override { passwords_.deletePassword(proxy); }
    // No Discovery state exists in the app yet, so nothing is Discovery's fallback.
    std::optional<UUID> discoveryFallbackProxyID() override { return std::nullopt; }
    std::optional<std::string> readStoredPassword(const ProxyServerProfile& profile) override {
        return passwords_.readStoredPassword(profile);
    }
    std::string entrySummary(const ProxyDraft&) override { return {}; }
    std::string changeSummary(const ProxyDraft&, const ProxyDraft&) override { return {}; }

    EditingEnvironment& editing_;
    ProxyEditingService::StandardPasswords passwords_;
};

class JoinedProxyEditorSheets final : public ProxyEditorSheets {
public:
    explicit JoinedProxyEditorSheets(LiveConfiguration& configuration) : configuration_(configuration) {}

    void openForAdd(QWidget* page) override {
        if (auto presenter = this->presenter()) presenter->presentAdd(page);
    }
    void openForEdit(const UUID& entry, QWidget* page) override {
        if (auto presenter = this->presenter()) presenter->presentEdit(entry, page);
    }

private:
    std::optional<ProxyFormPresenter> presenter() {
        ProxyFormServices* services = liveProxyFormServices(configuration_);
        if (!services) return std::nullopt;
        return ProxyFormPresenter(*services, &sections_);
    }

    LiveConfiguration& configuration_;
    LiveSSHHostKeyFetcher hostKeys_;
    ProtocolFormSections sections_{hostKeys_, KeyFileChooser::openPanel(), platform::runtime::Executor::shared().executor()};
};

} // namespace

std::unique_ptr<ProxyEditorSheets> joinedProxyEditorSheets(LiveConfiguration& configuration) {
    return std::make_unique<JoinedProxyEditorSheets>(configuration);
}

std::unique_ptr<ProxyDeletion> liveProxyDeletion(EditingEnvironment& editing) { return std::make_unique<LiveProxyDeletion>(editing); }


} // namespace muvelo
