#include "app/launch/ProxyFormWiring.h"

#include "app/entities/KeychainService.h"
#include "app/launch/AppGraph.h"
#include "app/launch/ConnectionPageWiring.h"
#include "app/proxies/editing/ProxyChangeSummary.h"

namespace muvelo {

namespace {

class LiveProxyFormServices final : public ProxyFormServices, public ProxyEditingService::Dependencies {
public:
    LiveProxyFormServices(AppGraph& configuration, ProxyFormChecks& checks, OutboundDirectorySource& outbounds)
        : configuration_(configuration), checks_(checks), outbounds_(outbounds), passwords_(configuration.keychain()) {}

    platform::store::ModelContext& context() override { return configuration_.switches().modelContainer()->mainContext(); }
    ProxyEditingService::Dependencies& editing() override { return *this; }
    asio::awaitable<std::optional<TLSPreflightFailure>> tlsPreflight(ProxyDraft draft, std::optional<ProxyServerProfile> edited) override {
        std::optional<TLSPreflightFailure> failure = co_await checks_.tlsPreflight(std::move(draft), std::move(edited));
        co_return failure;
    }
    asio::awaitable<ProxyFormHostKeyCheck> hostKeyCheck(ProxyDraft draft, std::optional<ProxyServerProfile> edited) override {
        ProxyFormHostKeyCheck check = co_await checks_.hostKeyCheck(std::move(draft), std::move(edited));
        co_return check;
    }
    const OutboundDirectory* outboundDirectory() override { return outbounds_.isAttached() ? &outbounds_.directory() : nullptr; }
    ProxyServerProfile::KeychainPasswordReader secretStorePasswords() override {
        KeychainService* keychain = &configuration_.keychain();
        return [keychain](const UUID& proxy) { return keychain->password(proxy); };
    }

    EditingEnvironment& environment() override { return configuration_.editing(); }
    void savePassword(const std::string& password, const ProxyServerProfile& profile) override {
        passwords_.savePassword(password, profile);
    }
    void deletePassword(const UUID& proxy) override { passwords_.deletePassword(proxy); }
    std::optional<UUID> discoveryFallbackProxyID() override { return LiveConnectionsPage::storedDiscoveryFallbackEntry(); }
    std::optional<std::string> readStoredPassword(const ProxyServerProfile& profile) override {
        return passwords_.readStoredPassword(profile);
    }
    std::string entrySummary(const ProxyDraft& draft) override { return ProxyChangeSummary::entrySummary(draft); }
    std::string changeSummary(const ProxyDraft& before, const ProxyDraft& after) override {
        return ProxyChangeSummary::changeSummary(before, after);
    }

private:
    AppGraph& configuration_;
    ProxyFormChecks& checks_;
    OutboundDirectorySource& outbounds_;
    ProxyEditingService::StandardPasswords passwords_;
};

} // namespace

std::unique_ptr<ProxyFormServices> liveProxyFormServices(AppGraph& configuration, ProxyFormChecks& checks,
                                                         OutboundDirectorySource& outbounds) {
    return std::make_unique<LiveProxyFormServices>(configuration, checks, outbounds);
}

} // namespace muvelo
