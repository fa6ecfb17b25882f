/*
 * Keeps the app's tunnel configuration in the system's network preferences: finds the saved one,
 * creates or rewrites it, and follows its status. One configuration is current at a time; loading
 * or creating sets it and registers a status observer that passes changes to the manager's status
 * handling. What is saved comes from the session's startup configuration, which is held without
 * its secrets, and secrets left in an older save are taken out while no tunnel is up. Waits on the
 * preferences are bounded, so a system that does not answer ends in an error or a log line.
 */
#include "app/extension/ExtensionTunnelConfiguration.h"

#include "app/extension/ExtensionManager.h"
#include "app/extension/ExtensionStartStop.h"
#include "app/extension/ExtensionTunnelStatus.h"
#include "app/extension/detail/ManagerSupport.h"
#include "app/extension/detail/PlatformAwait.h"
#include "app/shell/AppLog.h"
#include "shared/ipc/IPCError.h"
#include "shared/json/Coding.h"
#include "shared/runtime/ResumeGate.h"

namespace muvelo {

namespace pp = platform::provider;
using platform::runtime::ClockKind;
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
        // Only the timeout case is reworded; an IPCError of another case leaves here unchanged.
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
    // In this map and those below an entry proves nothing by itself, since a secret-free save
    // splits into entries too. Blank keys or an empty text do not count.
    for (const auto& [id, keys] : bundle.realityKeysByProxyID)
        if (!keys.publicKey.empty() || !keys.shortID.empty()) return true;
    for (const auto& [id, text] : bundle.shadowTLSPasswordsByProxyID)
        if (!text.empty()) return true;
    for (const auto& [id, text] : bundle.hysteria2ObfuscationPasswordsByProxyID)
        if (!text.empty()) return true;
    // The placeholder here is a word, not an empty text: withheld does not count as a secret,
    // anything else does.
    for (const auto& [id, text] : bundle.vlessEncryptionByProxyID)
        if (text != "withheld") return true;
    return false;
}

pp::PlistDictionary providerConfigurationOf(const StartupConfiguration& configuration) {
    // The result replaces the whole dictionary in the protocol, with the configuration as JSON
    // data under one key. removeSavedSecrets reads it back under the same key.
    return {{startupConfigKey, pp::PlistValue(json::encodeJSONData(configuration))}};
}

void clearOnDemand(TunnelConfiguration& manager) {
    // Changes the object in memory only; the callers save afterwards. The test keeps the log quiet
    // when there is nothing to clear.
    if (manager.isOnDemandEnabled || (manager.onDemandRules && !manager.onDemandRules->empty())) {
        manager.isOnDemandEnabled = false;
        manager.onDemandRules.reset();
        AppLog::extension().info("Cleared VPN On Demand from proxy configuration");
    }
}

std::size_t proxyCount(const StartupConfiguration& c) { return c.proxies.wrappedValue.size(); }

} // namespace

ExtensionTunnelConfiguration::ExtensionTunnelConfiguration(ExtensionManager& manager, ExtensionPlatform& platform,
                                                           const TunnelSessionState& session)
    : manager_(manager), platform_(platform), session_(session), self_(std::make_shared<ExtensionTunnelConfiguration*>(this)) {}

ExtensionTunnelConfiguration::~ExtensionTunnelConfiguration() {
    // Reset first, so a status notice that arrives while the observer is being removed can no
    // longer reach this object through its weak pointer.
    self_.reset();
    statusObserver_.reset();
}

asio::awaitable<void> ExtensionTunnelConfiguration::load() {
    const std::weak_ptr<const void> alive = manager_.aliveToken();
    // Shared with the wait, which may outlive this call when its limit passes first.
    auto loaded = std::make_shared<ExtensionPlatform::Configurations>();
    std::string failure;
    try {
        auto wait = [this, loaded]() -> asio::awaitable<void> { *loaded = co_await detail::loadAll(platform_); };
        co_await withinPreferencesLimit(wait);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // The error text was carried out of the handler so that the manager's life is tested before
    // anything else happens. A failed or empty load leaves the current configuration as it was.
    detail::leaveIfGone(alive);
    if (!failure.empty()) {
        AppLog::extension().error("Failed to load managers: " + failure);
        co_return;
    }
    if (loaded->empty()) {
        AppLog::extension().info("No proxy configuration in preferences");
        co_return;
    }
    const std::shared_ptr<TunnelConfiguration> adopted = co_await adopt(std::move(*loaded));
    if (adopted) AppLog::extension().info("Loaded existing proxy manager");
}

asio::awaitable<std::shared_ptr<TunnelConfiguration>> ExtensionTunnelConfiguration::adopt(ExtensionPlatform::Configurations loaded) {
    if (loaded.empty()) co_return nullptr;
    // The choice falls on the first connected entry, then the first one in transition, then entry
    // 0. For disconnected, connecting, connected it is index 2; for disconnected, connecting it is
    // index 1; if all are disconnected, index 0.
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
        // Disconnecting counts as well, because its session has not ended yet and its remaining
        // status changes should be observed.
        if (s == VPNStatus::connecting || s == VPNStatus::reasserting || s == VPNStatus::disconnecting) {
            chosen = i;
            found = true;
        }
    }
    const std::weak_ptr<const void> alive = manager_.aliveToken();
    // Removes every entry but the chosen one. A failure is logged and the loop goes on, so one
    // stubborn duplicate does not keep the chosen configuration from being adopted. The limit
    // applies to each removal: three duplicates that do not answer can take about 30 s.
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
    // Adopted after the removals, once the manager is known to be there still; the observer is
    // registered on the configuration set here.
    current_ = loaded[chosen];
    observeStatus();
    co_return current_;
}

asio::awaitable<void> ExtensionTunnelConfiguration::save(std::shared_ptr<TunnelConfiguration> manager) {
    std::exception_ptr error;
    try {
        // The wait holds its own share of the configuration, because it may still be running after
        // the limit has passed and this call has ended.
        auto wait = [manager] { return detail::save(manager); };
        co_await withinPreferencesLimit(wait);
    } catch (const ProviderError& e) {
        // Both the domain and the code must match for the refusal to become the app's own error.
        // Other provider errors are thrown on as they came, and a timeout passes this handler by.
        if (e.is(pp::errorDomain::vpn, static_cast<std::int64_t>(pp::VPNErrorCode::configurationReadWriteFailed))) {
            throw ExtensionError::proxyConfigurationRefused();
        }
        error = std::current_exception();
    }
    if (error) std::rethrow_exception(error);
}

asio::awaitable<void> ExtensionTunnelConfiguration::create() {
    std::shared_ptr<TunnelConfiguration> manager = platform_.makeConfiguration();
    pp::TunnelProviderProtocol protocol;
    protocol.providerBundleIdentifier = extensionBundleIdentifier;
    protocol.serverAddress = "Muvelo";
    // Without a startup configuration the protocol is saved without one; update can add it later.
    if (session_.startupConfiguration) {
        protocol.providerConfiguration = providerConfigurationOf(*session_.startupConfiguration);
        AppLog::extension().info("Packed startup config: " + std::to_string(proxyCount(*session_.startupConfiguration)) +
                                 " proxies, " + std::to_string(session_.startupConfiguration->rules.size()) + " rules");
    }
    manager->protocolConfiguration = std::move(protocol);
    manager->localizedDescription = "Muvelo Transparent Proxy";
    manager->isEnabled = true;
    clearOnDemand(*manager);
    const std::weak_ptr<const void> alive = manager_.aliveToken();
    co_await save(manager);
    // The saved configuration is read back before use, so the object reflects what the preferences
    // hold.
    auto reload = [manager] { return detail::load(manager); };
    co_await withinPreferencesLimit(reload);
    detail::leaveIfGone(alive);
    // Made current after both the save and the reload succeeded. An error in either leaves through
    // the exception, and the earlier configuration and its observer stay in place.
    current_ = manager;
    observeStatus();
    AppLog::extension().info("Proxy manager configured and saved");
}

asio::awaitable<void> ExtensionTunnelConfiguration::update() {
    // A share of its own keeps the object alive through the waits even if drop clears the current
    // one meanwhile.
    const std::shared_ptr<TunnelConfiguration> manager = current_;
    if (!manager || !manager->protocolConfiguration) co_return;
    // Works on a copy and puts it back, so the protocol's other fields survive; without a startup
    // configuration in the session the saved one is kept. The object stays the same, so its status
    // observer needs no new registration.
    pp::TunnelProviderProtocol protocol = *manager->protocolConfiguration;
    if (session_.startupConfiguration) {
        protocol.providerConfiguration = providerConfigurationOf(*session_.startupConfiguration);
        AppLog::extension().info("Updated startup config: " + std::to_string(proxyCount(*session_.startupConfiguration)) +
                                 " proxies, " + std::to_string(session_.startupConfiguration->rules.size()) + " rules");
    }
    manager->protocolConfiguration = std::move(protocol);
    clearOnDemand(*manager);
    co_await save(manager);
    auto reload = [manager] { return detail::load(manager); };
    co_await withinPreferencesLimit(reload);
    AppLog::extension().info("Proxy manager configuration updated");
}

void ExtensionTunnelConfiguration::observeStatus() {
    if (!current_) return;
    // The old registration goes before the new one is made, so two never report side by side.
    statusObserver_.reset();
    std::weak_ptr<ExtensionTunnelConfiguration*> weak = self_;
    std::weak_ptr<TunnelConfiguration> weakManager = current_;
    // The status is read when the notice is handled, so two quick changes can both read the later
    // one: a status already handled by this registration is not handled again.
    auto lastHandled = std::make_shared<std::optional<VPNStatus>>();
    // The callback holds weak references, so the registration keeps neither this object nor the
    // configuration alive, and a notice that comes too late does nothing.
    statusObserver_ = current_->observeStatus([weak, weakManager, lastHandled] {
        auto self = weak.lock();
        auto manager = weakManager.lock();
        if (!self || !manager) return;
        const VPNStatus status = manager->connection().status();
        // Say connecting is followed quickly by connected: the first notice may already read
        // connected and handle it, and the second then stops here. The status is stored before it
        // is handled, so a notice raised during the handling is not taken twice.
        if (*lastHandled == status) return;
        *lastHandled = status;
        (*self)->manager_.tunnelStatus().handle(status);
    });
}

void ExtensionTunnelConfiguration::drop() {
    // The observer goes before the configuration it was registered on.
    statusObserver_.reset();
    current_.reset();
}

asio::awaitable<void> ExtensionTunnelConfiguration::removeSavedSecrets() {
    const std::shared_ptr<TunnelConfiguration> manager = current_;
    if (!manager || !manager->protocolConfiguration) co_return;
    const auto& provider = manager->protocolConfiguration->providerConfiguration;
    const auto it = provider.find(startupConfigKey);
    if (it == provider.end() || !it->second.asData()) co_return;
    StartupConfiguration saved;
    try {
        saved = json::decodeJSON<StartupConfiguration>(*it->second.asData());
    } catch (const std::exception&) {
        // Data that cannot be decoded is left as it is, because there is no way to tell the
        // secrets in it from the rest.
        co_return;
    }
    auto [secretFree, bundle] = saved.splittingSecrets();
    // The split of a secret-free save still yields placeholders, so a bundle that is not empty is
    // not enough. Without the second test the configuration would be saved again at every check.
    if (bundle.isEmpty() || !holdsSecrets(bundle)) co_return;
    const std::string count = std::to_string(bundle.byProxyID.size());
    const VPNStatus status = manager->connection().status();
    // Rewritten only while no session is up or in transition; otherwise the task is left to the
    // next start.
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
        // A failure is logged and goes no further, so the state check that called this can still
        // settle its state.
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

// Empty stands for three outcomes the caller cannot tell apart: no configuration, no error
// recorded, or no answer within 5 s.
asio::awaitable<std::optional<DisconnectError>> ExtensionTunnelConfiguration::fetchLastDisconnectError() {
    const std::shared_ptr<TunnelConfiguration> manager = current_;
    if (!manager) co_return std::nullopt;
    using Answer = std::optional<DisconnectError>;
    auto begin = [&manager](GatedContinuation<Answer> continuation) {
        const MainActor actor = MainActor::current();
        // The timer and the platform's answer race for the same continuation, and the gate lets
        // the first one through. Both hold the continuation by value, so a late answer does not
        // touch this call's locals after it has ended.
        actor.clock().schedule(ClockKind::uptime, actor.clock().deadlineAfter(ClockKind::uptime, Seconds(5)),
                               actor.executor(), [continuation] { continuation.resume(Answer()); });
        manager->connection().fetchLastDisconnectError([continuation](std::optional<ProviderError> error) {
            if (!error) {
                continuation.resume(Answer());
            } else {
                continuation.resume(Answer(DisconnectError{error->domain(), error->code(), error->description()}));
            }
        });
    };
    co_return co_await withGatedThrowingContinuation<Answer>(begin);
}

} // namespace muvelo
