#include "app/extension/ProxySync.h"

#include "app/extension/ExtensionManager.h"
#include "app/extension/IPCClient.h"
#include "app/shell/AppLog.h"

namespace muvelo {

namespace {

asio::awaitable<void> refreshFilterRouting(ExtensionManager& manager) {
    if (manager.services().refreshFilterRouting) co_await manager.services().refreshFilterRouting();
}

} // namespace

asio::awaitable<void> ProxySync::send(ExtensionManager& manager, ProxyProfileDTO proxy) {
    if (manager.acceptsPushes()) {
        std::string failure;
        try {
            co_await manager.ipc().updateProxy(std::move(proxy));
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (!failure.empty()) AppLog::ipc().error("ProxySync: failed to send proxy to extension: " + failure);
    }
    co_await refreshFilterRouting(manager);
}

asio::awaitable<void> ProxySync::remove(ExtensionManager& manager, UUID id) {
    if (manager.acceptsPushes()) {
        std::string failure;
        try {
            co_await manager.ipc().deleteProxy(id);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (!failure.empty()) AppLog::ipc().error("ProxySync: failed to remove proxy from extension: " + failure);
    }
    co_await refreshFilterRouting(manager);
}

asio::awaitable<void> pushActiveConfiguration(ExtensionManager& manager, ActiveConfigurationSource source) {
    if (!manager.acceptsPushes()) co_return;
    std::string failure;
    try {
        std::optional<RoutingConfiguration> routing = source.readActiveRouting();
        if (!routing) {
            AppLog::data().error("No active configuration to push to the extension");
            co_return;
        }
        co_await manager.ipc().syncConfiguration(std::move(*routing));
        ProxySettings settings = source.readSettings();
        co_await manager.ipc().syncProxySettings(std::move(settings));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) AppLog::ipc().error("RuleSync: failed to push the active configuration: " + failure);
}

} // namespace muvelo
