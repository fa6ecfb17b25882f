#pragma once

// What the configuration's pushes need of the extension manager and its message client: whether the
// running extension takes pushes now, the five pushes themselves, the kill switch's refresh that
// follows every one, and the news that the tunnel came up without this app starting it. The extension
// manager implements it for the app; tests give a fake. Main actor only.

#include "platform/foundation/UUID.h"
#include "platform/runtime/Awaitable.h"
#include "shared/ipc/RoutingConfiguration.h"
#include "shared/model/OutboundReference.h"
#include "shared/model/ProxyProfileDTO.h"
#include "shared/model/ProxySettings.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace muvelo {

class ExtensionManager;

class ExtensionPushClient {
public:
    // What the extension's readiness depends on.
    struct Status {
        bool running = false;
        std::optional<std::string> installedVersion;
        bool needsUpgrade = false;
        // Running, with a known installed version, not awaiting an upgrade.
        bool acceptsPushes() const { return running && installedVersion && !needsUpgrade; }
    };

    virtual ~ExtensionPushClient() = default;

    virtual Status status() const = 0;
    bool acceptsPushes() const { return status().acceptsPushes(); }

    // Each fails with the client's error (IPCError for a refused, failed or unanswered request).
    virtual asio::awaitable<void> syncConfiguration(RoutingConfiguration configuration) = 0;
    virtual asio::awaitable<void> syncDefaultRule(OutboundReference target) = 0;
    virtual asio::awaitable<void> syncProxySettings(ProxySettings settings) = 0;
    // One proxy changed or gone: sent only while the extension takes pushes (the record is made only
    // then), a failure logged; either way the kill switch's routing is refreshed. Never fail.
    virtual asio::awaitable<void> sendProxyUpdate(std::function<ProxyProfileDTO()> record) = 0;
    virtual asio::awaitable<void> sendProxyRemoval(UUID id) = 0;
    // The kill switch's copy of the routing rewritten; never fails.
    virtual asio::awaitable<void> refreshFilterRouting() = 0;

    // Calls `adopted` each time the tunnel is found running without a start of this app, while the
    // returned handle lives.
    virtual std::shared_ptr<void> onTunnelAdopted(std::function<void()> adopted) = 0;

    // The extension manager's: its state and versions, its message client, the proxy pushes it carries,
    // the kill switch's refresh among its services, its tunnel-adopted signal.
    static std::shared_ptr<ExtensionPushClient> over(ExtensionManager& manager);
};

} // namespace muvelo
