/*
 * Puts the push interface over the extension manager, forwarding calls to its IPC client, the
 * proxy sync helpers or its filter service. The client holds no state besides a reference to the
 * manager, which therefore has to outlive it.
 */
#include "app/configuration/ExtensionPushClient.h"

#include "app/extension/ExtensionManager.h"
#include "app/extension/IPCClient.h"
#include "app/extension/ProxySync.h"

#include <QObject>

namespace muvelo {

namespace {

class ManagerClient final : public ExtensionPushClient {
public:
    explicit ManagerClient(ExtensionManager& manager) : manager_(manager) {}

    // Read from the manager on each call, so a status kept across an await may no longer hold.
    Status status() const override {
        return {manager_.state() == ExtensionState::running, manager_.installedVersion(), manager_.needsUpgrade()};
    }
    asio::awaitable<void> syncConfiguration(RoutingConfiguration configuration) override {
        auto sending = manager_.ipc().syncConfiguration(std::move(configuration));
        co_await std::move(sending);
    }
    asio::awaitable<void> syncDefaultRule(OutboundReference target) override {
        co_await manager_.ipc().syncDefaultRule(target);
    }
    asio::awaitable<void> syncProxySettings(ProxySettings settings) override {
        auto sending = manager_.ipc().syncProxySettings(std::move(settings));
        co_await std::move(sending);
    }
    asio::awaitable<void> sendProxyUpdate(std::function<ProxyProfileDTO()> record) override {
        // When the manager takes no pushes, `record` is not called and no proxy data is built; the
        // filter's routing is still refreshed.
        if (!manager_.acceptsPushes()) {
            co_await refreshFilterRouting();
            co_return;
        }
        auto sending = ProxySync::send(manager_, record());
        co_await std::move(sending);
    }
    asio::awaitable<void> sendProxyRemoval(UUID id) override { co_await ProxySync::remove(manager_, id); }
    asio::awaitable<void> refreshFilterRouting() override {
        co_await manager_.services().filter->refreshFilterRouting();
    }
    std::shared_ptr<void> onTunnelAdopted(std::function<void()> adopted) override {
        // The returned handle owns the subscription: its deleter holds the connection and
        // disconnects when the last copy is released, so a caller that drops the handle hears
        // nothing more. The manager is also the context object, so Qt ends the connection itself
        // if the manager is destroyed first.
        auto connection = std::make_shared<QMetaObject::Connection>(
            QObject::connect(&manager_, &ExtensionManager::tunnelAdopted, &manager_, std::move(adopted)));
        return std::shared_ptr<void>(connection.get(), [connection](void*) { QObject::disconnect(*connection); });
    }

private:
    ExtensionManager& manager_;
};

} // namespace

// Each call makes a separate client; clients over one manager share its state and nothing else.
std::shared_ptr<ExtensionPushClient> ExtensionPushClient::over(ExtensionManager& manager) {
    return std::make_shared<ManagerClient>(manager);
}

} // namespace muvelo
