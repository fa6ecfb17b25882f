/*
 * Reads the active configuration's routing and secrets from the store and keychain, finds the
 * local proxy programs, and sends the result to the extension. LiveSources answers the reads,
 * while push sets their order and the early exits.
 */
#include "app/configuration/ActiveConfigurationPush.h"

#include "app/configuration/ExtensionPushClient.h"
#include "app/configuration/ProxyServerDetector.h"
#include "app/configuration/StoredActiveRouting.h"
#include "app/entities/KeychainService.h"
#include "app/health/ProxySettingsDefaults.h"
#include "app/shell/AppLog.h"
#include "platform/defaults/UserDefaults.h"

namespace muvelo {

asio::awaitable<std::vector<std::string>> ActiveConfigurationPush::LiveSources::detectProxyServerPaths(
    std::vector<ProxyProfileDTO> proxies) {
    return ProxyServerDetector::detectInBackground(std::move(proxies), background_);
}

std::optional<std::string> ActiveConfigurationPush::LiveSources::readPassword(const ProxyServerProfile& proxy) {
    return proxy.readPassword([this](const UUID& id) { return keychain_.password(id); });
}

std::optional<SubscriptionSecrets> ActiveConfigurationPush::LiveSources::subscriptionSecrets(const UUID& subscription) {
    return SubscriptionSecrets::readFromKeychain(subscription, keychain_);
}

ProxySettings ActiveConfigurationPush::LiveSources::proxySettings() {
    return ProxySettingsDefaults::load(platform::defaults::UserDefaults::standard());
}

asio::awaitable<std::optional<std::int64_t>> ActiveConfigurationPush::push(platform::store::ModelContext& context) const {
    if (!client_->acceptsPushes()) co_return std::nullopt;
    // The lambdas capture this local pointer, so they do not depend on the push object itself.
    Sources* sources = sources_;
    std::optional<StoredActiveRouting> routing = StoredActiveRouting::load(
        context, [sources](const UUID& subscription) { return sources->subscriptionSecrets(subscription); }, {},
        [sources](const ProxyServerProfile& proxy) { return sources->readPassword(proxy); });
    // Both early exits return none, but only a missing active configuration is logged as an error.
    if (!routing) {
        AppLog::data().error("No active configuration to push to the extension");
        co_return std::nullopt;
    }
    // The detection gets its own copy of the proxies, because the routing is still needed for the
    // message and the count.
    auto detection = sources_->detectProxyServerPaths(routing->proxies);
    std::vector<std::string> paths = co_await std::move(detection);
    auto sending = client_->syncConfiguration(routing->routingConfiguration(std::move(paths)));
    co_await std::move(sending);
    // The settings are read after the routing was sent, so a change made during that wait is
    // included.
    auto settings = client_->syncProxySettings(sources_->proxySettings());
    co_await std::move(settings);
    co_return static_cast<std::int64_t>(routing->rules.size());
}

} // namespace muvelo
