#pragma once

// The one saved transparent-proxy configuration of one extension manager: loading and adopting it (the
// duplicates removed), creating and updating it with the secret-free startup configuration, the
// observer of its tunnel's status, the removal of secrets an older save left in it, and the bounded
// query of its tunnel's last disconnect error. Every wait on the network preferences is bounded. The
// manager owns it. Main actor only.

#include "app/extension/ExtensionPlatform.h"
#include "app/extension/ExtensionStartFailure.h"
#include "platform/runtime/Awaitable.h"

#include <memory>
#include <optional>

namespace muvelo {

class ExtensionManager;
struct TunnelSessionState;

class ExtensionTunnelConfiguration {
public:
    // The manager and its session outlive it; each status change of the adopted configuration's
    // tunnel goes to the manager's tunnel status.
    ExtensionTunnelConfiguration(ExtensionManager& manager, ExtensionPlatform& platform, const TunnelSessionState& session);
    ~ExtensionTunnelConfiguration();
    ExtensionTunnelConfiguration(const ExtensionTunnelConfiguration&) = delete;
    ExtensionTunnelConfiguration& operator=(const ExtensionTunnelConfiguration&) = delete;

    // The configuration in hand (the manager's `proxyManager`); none until one is loaded or created.
    const std::shared_ptr<TunnelConfiguration>& current() const noexcept { return current_; }

    // The saved configurations, one adopted; a failure or none saved leaves none in hand, logged.
    asio::awaitable<void> load();
    // Adopts the connected configuration of `loaded`, else one under way, else the first, and removes
    // the others; none when `loaded` is empty.
    asio::awaitable<std::shared_ptr<TunnelConfiguration>> adopt(ExtensionPlatform::Configurations loaded);
    // A new configuration with the session's startup configuration, saved and loaded back.
    asio::awaitable<void> create();
    // The configuration in hand with the session's startup configuration, saved and loaded back.
    asio::awaitable<void> update();
    // Follows the tunnel status of the configuration in hand, in place of any earlier one.
    void observeStatus();
    // Lets go of the configuration in hand and its status.
    void drop();
    void stopObservingStatus() { statusObserver_.reset(); }
    // Rewrites a saved configuration whose startup configuration still holds secrets without them,
    // unless its tunnel runs.
    asio::awaitable<void> removeSavedSecrets();
    // The platform's last disconnect error of the tunnel, none without a configuration, an error or an
    // answer within 5 s.
    asio::awaitable<std::optional<DisconnectError>> fetchLastDisconnectError();

private:
    asio::awaitable<void> save(std::shared_ptr<TunnelConfiguration> configuration);

    ExtensionManager& manager_;
    ExtensionPlatform& platform_;
    const TunnelSessionState& session_;
    std::shared_ptr<TunnelConfiguration> current_;
    PlatformObservation statusObserver_;
    std::shared_ptr<ExtensionTunnelConfiguration*> self_;
};

} // namespace muvelo
