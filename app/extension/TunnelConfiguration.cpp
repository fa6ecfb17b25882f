// The one saved transparent-proxy configuration: loading and adopting it, creating and updating it
// with the secret-free startup configuration, the status observer, the removal of secrets an older
// save left in it, and the stop of a tunnel the running app must no longer drive.

#include "app/extension/ExtensionManager.h"

#include "app/extension/detail/ManagerSupport.h"
#include "app/extension/detail/PlatformAwait.h"
#include "app/shell/AppLog.h"
#include "shared/ipc/IPCError.h"
#include "shared/json/Coding.h"

namespace muvelo {

namespace pp = platform::provider;
using platform::runtime::Seconds;

namespace {

constexpr Seconds preferencesLimit{10};
constexpr const char* startupConfigKey = "startupConfig";

// A wait on the network preferences that passed its limit, in words the user can act on.
Error preferencesTimedOut() {
    return Error("The system's network preferences did not answer within 10 s");
}

// Runs `wait` (returning awaitable<void>) within the preferences' limit; its time-out becomes the
// text above, every other error passes unchanged.
template <class Wait>
asio::awaitable<void> withinPreferencesLimit(Wait wait) {
    bool timedOut = false;
    try {
        co_await firstResult<void>(preferencesLimit, wait);
    } catch (const IPCError& e) {
        if (e.errorCase() != IPCError::Case::timeout) throw;
        timedOut = true;
    }
    if (timedOut) throw preferencesTimedOut();
}

// A secret that the split found and that is not one of the placeholders a secret-free save carries.
bool holdsSecrets(const ProxyPasswords& bundle) {
    if (!bundle.byProxyID.empty() || !bundle.xhttpExtraByProxyID.empty() || !bundle.keyMaterials.heldByProxy.empty()) {
        return true;
    }
    for (const auto& [id, keys] : bundle.realityKeysByProxyID)
        if (!keys.publicKey.empty() || !keys.shortID.empty()) return true;
    for (const auto& [id, text] : bundle.shadowTLSPasswordsByProxyID)
        if (!text.empty()) return true;
    for (const auto& [id, text] : bundle.hysteria2ObfuscationPasswordsByProxyID)
        if (!text.empty()) return true;
    for (const auto& [id, text] : bundle.vlessEncryptionByProxyID)
        if (text != "withheld") return true;
    return false;
}

pp::PlistDictionary providerConfigurationOf(const StartupConfiguration& configuration) {
    return {{startupConfigKey, pp::PlistValue(json::encodeJSONData(configuration))}};
}

void clearOnDemand(TunnelConfiguration& manager) {
    if (manager.isOnDemandEnabled || (manager.onDemandRules && !manager.onDemandRules->empty())) {
        manager.isOnDemandEnabled = false;
        manager.onDemandRules.reset();
        AppLog::extension().info("Cleared VPN On Demand from proxy configuration");
    }
}

std::size_t proxyCount(const StartupConfiguration& c) { return c.proxies.wrappedValue.size(); }

} // namespace

asio::awaitable<void> ExtensionManager::loadProxyManager() {
    const std::weak_ptr<const void> alive = aliveToken();
    // Shared with the wait, which may outlive this call when its limit passes first.
    auto loaded = std::make_shared<ExtensionPlatform::Configurations>();
    std::string failure;
    try {
        auto wait = [this, loaded]() -> asio::awaitable<void> { *loaded = co_await detail::loadAll(platform_); };
        co_await withinPreferencesLimit(wait);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    detail::leaveIfGone(alive);
    if (!failure.empty()) {
        AppLog::extension().error("Failed to load managers: " + failure);
        co_return;
    }
    if (loaded->empty()) {
        AppLog::extension().info("No proxy configuration in preferences");
        co_return;
    }
    const std::shared_ptr<TunnelConfiguration> adopted = co_await adoptProxyManager(std::move(*loaded));
    if (adopted) AppLog::extension().info("Loaded existing proxy manager");
}

asio::awaitable<std::shared_ptr<TunnelConfiguration>> ExtensionManager::adoptProxyManager(
    ExtensionPlatform::Configurations loaded) {
    if (loaded.empty()) co_return nullptr;
    std::size_t chosen = 0;
    bool found = false;
    for (std::size_t i = 0; i < loaded.size() && !found; ++i) {
        if (loaded[i]->connection().status() == VPNStatus::connected) {
            chosen = i;
            found = true;
        }
    }
    for (std::size_t i = 0; i < loaded.size() && !found; ++i) {
        const VPNStatus s = loaded[i]->connection().status();
        if (s == VPNStatus::connecting || s == VPNStatus::reasserting || s == VPNStatus::disconnecting) {
            chosen = i;
            found = true;
        }
    }
    const std::weak_ptr<const void> alive = aliveToken();
    for (std::size_t i = 0; i < loaded.size(); ++i) {
        if (i == chosen) continue;
        std::string failure;
        try {
            co_await detail::removeWithin(preferencesLimit, loaded[i]);
        } catch (const IPCError& e) {
            failure = e.errorCase() == IPCError::Case::timeout ? preferencesTimedOut().description() : e.description();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure.empty()) {
            AppLog::extension().warning("Removed a duplicate proxy configuration (" + std::to_string(loaded.size()) +
                                        " were saved)");
        } else {
            AppLog::extension().error("Failed to remove a duplicate proxy configuration: " + failure);
        }
    }
    detail::leaveIfGone(alive);
    proxyManager_ = loaded[chosen];
    observeTunnelStatus();
    co_return proxyManager_;
}

asio::awaitable<void> ExtensionManager::saveProxyManager(std::shared_ptr<TunnelConfiguration> manager) {
    std::exception_ptr error;
    try {
        auto wait = [manager] { return detail::save(manager); };
        co_await withinPreferencesLimit(wait);
    } catch (const ProviderError& e) {
        if (e.is(pp::errorDomain::vpn, static_cast<std::int64_t>(pp::VPNErrorCode::configurationReadWriteFailed))) {
            throw ExtensionError::proxyConfigurationRefused();
        }
        error = std::current_exception();
    }
    if (error) std::rethrow_exception(error);
}

asio::awaitable<void> ExtensionManager::createProxyManager() {
    std::shared_ptr<TunnelConfiguration> manager = platform_.makeConfiguration();
    pp::TunnelProviderProtocol protocol;
    protocol.providerBundleIdentifier = extensionBundleIdentifier;
    protocol.serverAddress = "Muvelo";
    if (session_.startupConfiguration) {
        protocol.providerConfiguration = providerConfigurationOf(*session_.startupConfiguration);
        AppLog::extension().info("Packed startup config: " + std::to_string(proxyCount(*session_.startupConfiguration)) +
                                 " proxies, " + std::to_string(session_.startupConfiguration->rules.size()) + " rules");
    }
    manager->protocolConfiguration = std::move(protocol);
    manager->localizedDescription = "Muvelo Transparent Proxy";
    manager->isEnabled = true;
    clearOnDemand(*manager);
    const std::weak_ptr<const void> alive = aliveToken();
    co_await saveProxyManager(manager);
    auto reload = [manager] { return detail::load(manager); };
    co_await withinPreferencesLimit(reload);
    detail::leaveIfGone(alive);
    proxyManager_ = manager;
    observeTunnelStatus();
    AppLog::extension().info("Proxy manager configured and saved");
}

asio::awaitable<void> ExtensionManager::updateProxyManager() {
    const std::shared_ptr<TunnelConfiguration> manager = proxyManager_;
    if (!manager || !manager->protocolConfiguration) co_return;
    pp::TunnelProviderProtocol protocol = *manager->protocolConfiguration;
    if (session_.startupConfiguration) {
        protocol.providerConfiguration = providerConfigurationOf(*session_.startupConfiguration);
        AppLog::extension().info("Updated startup config: " + std::to_string(proxyCount(*session_.startupConfiguration)) +
                                 " proxies, " + std::to_string(session_.startupConfiguration->rules.size()) + " rules");
    }
    manager->protocolConfiguration = std::move(protocol);
    clearOnDemand(*manager);
    co_await saveProxyManager(manager);
    auto reload = [manager] { return detail::load(manager); };
    co_await withinPreferencesLimit(reload);
    AppLog::extension().info("Proxy manager configuration updated");
}

void ExtensionManager::observeTunnelStatus() {
    if (!proxyManager_) return;
    vpnStatusObserver_.reset();
    std::weak_ptr<ExtensionManager*> weak = self_;
    std::weak_ptr<TunnelConfiguration> weakManager = proxyManager_;
    // The status is read when the notice is handled, so two quick changes can both read the later
    // one: a status already handled by this registration is not handled again.
    auto lastHandled = std::make_shared<std::optional<VPNStatus>>();
    vpnStatusObserver_ = proxyManager_->observeStatus([weak, weakManager, lastHandled] {
        auto self = weak.lock();
        auto manager = weakManager.lock();
        if (!self || !manager) return;
        const VPNStatus status = manager->connection().status();
        if (*lastHandled == status) return;
        *lastHandled = status;
        (*self)->handleTunnelStatusChange(status);
    });
}

void ExtensionManager::dropProxyManager() {
    vpnStatusObserver_.reset();
    proxyManager_.reset();
}

void ExtensionManager::refreshStateFromTunnel() {
    if (proxyManager_) {
        handleTunnelStatusChange(proxyManager_->connection().status());
    } else {
        setState(ExtensionState::notInstalled);
    }
}

asio::awaitable<void> ExtensionManager::removeSavedSecrets() {
    const std::shared_ptr<TunnelConfiguration> manager = proxyManager_;
    if (!manager || !manager->protocolConfiguration) co_return;
    const auto& provider = manager->protocolConfiguration->providerConfiguration;
    const auto it = provider.find(startupConfigKey);
    if (it == provider.end() || !it->second.asData()) co_return;
    StartupConfiguration saved;
    try {
        saved = json::decodeJSON<StartupConfiguration>(*it->second.asData());
    } catch (const std::exception&) {
        co_return;
    }
    auto [secretFree, bundle] = saved.splittingSecrets();
    if (bundle.isEmpty() || !holdsSecrets(bundle)) co_return;
    const std::string count = std::to_string(bundle.byProxyID.size());
    const VPNStatus status = manager->connection().status();
    if (status != VPNStatus::invalid && status != VPNStatus::disconnected) {
        AppLog::extension().info("Saved proxy configuration still holds " + count +
                                 " proxy password(s); the running tunnel's next start rewrites it");
        co_return;
    }
    std::string failure;
    try {
        pp::TunnelProviderProtocol protocol = *manager->protocolConfiguration;
        protocol.providerConfiguration = providerConfigurationOf(secretFree);
        manager->protocolConfiguration = std::move(protocol);
        co_await detail::saveWithin(preferencesLimit, manager);
    } catch (const IPCError& e) {
        failure = e.errorCase() == IPCError::Case::timeout ? preferencesTimedOut().description() : e.description();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure.empty()) {
        AppLog::extension().info("Removed " + count + " proxy password(s) from the saved proxy configuration");
    } else {
        AppLog::extension().error("Could not remove proxy passwords from the saved proxy configuration: " + failure);
    }
}

void ExtensionManager::stopOutdatedTunnel() {
    if (!needsUpgrade_ || !mustBeReopened()) return;
    if (!(state_ == ExtensionState::starting || state_ == ExtensionState::running)) return;
    AppLog::extension().warning("Version mismatch detected with active tunnel while Muvelo must be reopened \u2014 stopping it");
    detail::record(activity_, ActivityLogLevel::warning, "Outdated Extension Stopped",
                   "Installed " + detail::orQuestionMark(installedVersion_) + " / Bundled " +
                       detail::orQuestionMark(bundledVersion_) + ". Reopen Muvelo to resume.");
    startStop_->stop(false);
}

} // namespace muvelo
