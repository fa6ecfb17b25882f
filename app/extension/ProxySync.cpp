/*
 * Passes a single proxy change to the extension through the manager's IPC client, then has the
 * filter refresh its routing. Both operations take the same path: ask the manager whether it
 * accepts pushes, send, log a failure with its secrets removed, refresh.
 */
#include "app/extension/ProxySync.h"

#include "app/extension/ExtensionManager.h"
#include "app/extension/IPCClient.h"
#include "app/shell/AppLog.h"
#include "app/shell/SecretScrub.h"

namespace muvelo {

namespace {

asio::awaitable<void> refreshFilterRouting(ExtensionManager& manager) {
    co_await manager.services().filter->refreshFilterRouting();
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
        if (!failure.empty()) AppLog::ipc().error("ProxySync: failed to send proxy to extension: " + withoutSecrets(failure));
    }
    // Runs whether the push was made, skipped or failed, so the filter's routing also follows
    // edits made while no extension is listening.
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
        if (!failure.empty()) AppLog::ipc().error("ProxySync: failed to remove proxy from extension: " + withoutSecrets(failure));
    }
    co_await refreshFilterRouting(manager);
}

} // namespace muvelo
