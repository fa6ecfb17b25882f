#include "app/launch/ProxyFormWiring.h"

#include "app/launch/ConfigurationWiring.h"
#include "app/proxies/KeychainService.h"
#include "app/proxies/editing/ProxyChangeSummary.h"

namespace muvelo {

namespace {

class LiveProxyFormServices final : public ProxyFormServices, public ProxyEditingService::Dependencies {
public:
    explicit LiveProxyFormServices(LiveConfiguration& configuration)
        : configuration_(configuration), passwords_(KeychainService::shared()) {}

    bool hasStore() const { return configuration_.switches().modelContainer() != nullptr; }

    platform::store::ModelContext& context() override { return configuration_.switches().modelContainer()->mainContext(); }
    ProxyEditingService::Dependencies& editing() override { return *this; }
    // Least version: the live TLS preflight (a connection from the app, or through the extension behind a
    // front proxy) completes it; until then no save is held back.
    asio::awaitable<std::optional<TLSPreflightFailure>> tlsPreflight(ProxyDraft, std::optional<ProxyServerProfile>) override {
        co_return std::nullopt;
    }
    // Least version: the live fetch of an SSH server's host key completes it; until then nothing is asked.
    asio::awaitable<ProxyFormHostKeyCheck> hostKeyCheck(ProxyDraft, std::optional<ProxyServerProfile>) override {
        co_return ProxyFormHostKeyCheck::proceed();
    }

    EditingEnvironment& environment() override { return configuration_.editing(); }
    void savePassword(const std::string& password, const ProxyServerProfile& profile) override {
        passwords_.savePassword(password, profile);
    }
    void deletePassword(const UUID& proxy) override { passwords_.deletePassword(proxy); }
    // Least version: Discovery mode's state completes it; until then no entry is its fallback.
    std::optional<UUID> discoveryFallbackProxyID() override { return std::nullopt; }
    std::optional<std::string> readStoredPassword(const ProxyServerProfile& profile) override {
        return passwords_.readStoredPassword(profile);
    }
    std::string entrySummary(const ProxyDraft& draft) override { return ProxyChangeSummary::entrySummary(draft); }
    std::string changeSummary(const ProxyDraft& before, const ProxyDraft& after) override {
        return ProxyChangeSummary::changeSummary(before, after);
    }

private:
    LiveConfiguration& configuration_;
    ProxyEditingService::StandardPasswords passwords_;
};

} // namespace

ProxyFormServices* liveProxyFormServices(LiveConfiguration& configuration) {
    static LiveProxyFormServices* services = new LiveProxyFormServices(configuration);
    return services->hasStore() ? services : nullptr;
}

} // namespace muvelo
