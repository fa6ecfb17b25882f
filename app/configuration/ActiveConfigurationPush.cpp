#include "app/configuration/ActiveConfigurationPush.h"
#include "app/shell/SecretScrub.h"

#include "app/configuration/ExtensionPushClient.h"
#include "app/configuration/ProxyServerDetector.h"
#include "app/configuration/StoredActiveRouting.h"
#include "app/health/ProxySettingsDefaults.h"
#include "app/proxies/KeychainService.h"
#include "app/shell/AppLog.h"
#include "platform/defaults/UserDefaults.h"
#include "shared/ipc/IPCError.h"

namespace muvelo {

ActiveConfigurationPush::Dependencies ActiveConfigurationPush::Dependencies::live() {
    Dependencies live;
    live.extensionAcceptsPushes = [] {
        auto client = ExtensionPushClient::shared();
        return client && client->acceptsPushes();
    };
    live.detectProxyServerPaths = [](std::vector<ProxyProfileDTO> proxies) {
        return ProxyServerDetector::detectInBackground(std::move(proxies));
    };
    live.sendConfiguration = [](RoutingConfiguration configuration) -> asio::awaitable<void> {
        auto client = ExtensionPushClient::shared();
        if (!client) throw IPCError(IPCError::Case::notConnected);
        auto sending = client->syncConfiguration(std::move(configuration));
        co_await std::move(sending);
    };
    live.sendSettings = []() -> asio::awaitable<void> {
        auto client = ExtensionPushClient::shared();
        if (!client) throw IPCError(IPCError::Case::notConnected);
        ProxySettings settings = ProxySettingsDefaults::load(platform::defaults::UserDefaults::standard());
        auto sending = client->syncProxySettings(std::move(settings));
        co_await std::move(sending);
    };
    live.readPassword = [](const ProxyServerProfile& proxy) { return proxy.readPassword(); };
    live.subscriptionSecrets = [](const UUID& subscription) {
        return SubscriptionSecrets::readFromKeychain(subscription, KeychainService::shared());
    };
    return live;
}

asio::awaitable<std::optional<std::int64_t>> ActiveConfigurationPush::push(platform::store::ModelContext& context) const {
    if (!dependencies.extensionAcceptsPushes()) co_return std::nullopt;
    std::optional<StoredActiveRouting> routing =
        StoredActiveRouting::load(context, dependencies.subscriptionSecrets, {}, dependencies.readPassword);
    if (!routing) {
        AppLog::data().error("No active configuration to push to the extension");
        co_return std::nullopt;
    }
    auto detection = dependencies.detectProxyServerPaths(routing->proxies);
    std::vector<std::string> paths = co_await std::move(detection);
    auto sending = dependencies.sendConfiguration(routing->routingConfiguration(std::move(paths)));
    co_await std::move(sending);
    auto settings = dependencies.sendSettings();
    co_await std::move(settings);
    co_return static_cast<std::int64_t>(routing->rules.size());
}

asio::awaitable<void> pushActiveConfiguration(platform::store::ModelContext& context) {
    const ActiveConfigurationPush push{ActiveConfigurationPush::Dependencies::live()};
    std::string failure;
    try {
        (void)co_await push.push(context);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (!failure.empty()) AppLog::ipc().error("RuleSync: failed to push the active configuration: " + withoutSecrets(failure));
}

} // namespace muvelo
