/*
 * Puts the proxy form's services and the editing service's dependencies into one object, so both
 * work on the same store, checks and passwords. Checks go to the form checks passed in, edits to
 * the app graph's editing environment, and passwords through a wrapper over the app's keychain.
 * The graph, the checks and the outbound source are held by reference and have to outlive the
 * object.
 */
#include "app/launch/ProxyFormWiring.h"

#include "app/entities/KeychainService.h"
#include "app/launch/AppGraph.h"
#include "app/proxies/editing/ProxyChangeSummary.h"

namespace muvelo {

namespace {

class LiveProxyFormServices final : public ProxyFormServices, public ProxyEditingService::Dependencies {
public:
    LiveProxyFormServices(AppGraph& configuration, ProxyFormChecks& checks, OutboundDirectorySource& outbounds,
                          std::function<std::optional<UUID>()> discoveryFallback)
        : configuration_(configuration), checks_(checks), outbounds_(outbounds), passwords_(configuration.keychain()),
          discoveryFallback_(std::move(discoveryFallback)) {}

    // Precondition: the configuration store's container exists, as it is dereferenced here.
    platform::store::ModelContext& context() override { return configuration_.switches().modelContainer()->mainContext(); }
    // The same object in its other role, so the reference is valid only as long as these services
    // are.
    ProxyEditingService::Dependencies& editing() override { return *this; }
    asio::awaitable<std::optional<TLSPreflightFailure>> tlsPreflight(ProxyDraft draft, std::optional<ProxyServerProfile> edited) override {
        std::optional<TLSPreflightFailure> failure = co_await checks_.tlsPreflight(std::move(draft), std::move(edited));
        co_return failure;
    }
    asio::awaitable<ProxyFormHostKeyCheck> hostKeyCheck(ProxyDraft draft, std::optional<ProxyServerProfile> edited) override {
        ProxyFormHostKeyCheck check = co_await checks_.hostKeyCheck(std::move(draft), std::move(edited));
        co_return check;
    }
    // The directory is asked for only once the source is attached; until then callers get null and
    // have to handle it.
    const OutboundDirectory* outboundDirectory() override { return outbounds_.isAttached() ? &outbounds_.directory() : nullptr; }
    ProxyServerProfile::KeychainPasswordReader secretStorePasswords() override {
        KeychainService* keychain = &configuration_.keychain();
        // Captures the keychain and not this object, so the reader can be kept after the form
        // services are gone, but not after the keychain is.
        return [keychain](const UUID& proxy) { return keychain->password(proxy); };
    }

    EditingEnvironment& environment() override { return configuration_.editing(); }
    void savePassword(const std::string& password, const ProxyServerProfile& profile) override {
        passwords_.savePassword(password, profile);
    }
    void deletePassword(const UUID& proxy) override { passwords_.deletePassword(proxy); }
    // The fallback is optional: an empty function gives nullopt, where calling it would throw
    // std::bad_function_call. Otherwise it is run at each call, so the answer follows the current
    // state.
    std::optional<UUID> discoveryFallbackProxyID() override { return discoveryFallback_ ? discoveryFallback_() : std::nullopt; }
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
    std::function<std::optional<UUID>()> discoveryFallback_;
};

} // namespace

// Only the fallback is moved into the result; the other three arguments stay the caller's to keep
// alive.
std::unique_ptr<ProxyFormServices> liveProxyFormServices(AppGraph& configuration, ProxyFormChecks& checks,
                                                         OutboundDirectorySource& outbounds,
                                                         std::function<std::optional<UUID>()> discoveryFallback) {
    return std::make_unique<LiveProxyFormServices>(configuration, checks, outbounds, std::move(discoveryFallback));
}

} // namespace muvelo
