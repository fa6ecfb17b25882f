#pragma once

// The app's one way of asking for a start of the proxy with the stored configuration: the routing of
// the active configuration and the proxy settings make the startup configuration, which the extension
// manager starts. One start at a time: a caller that comes while one runs awaits that one. Main actor.

#include "app/extension/ExtensionStartFailure.h"
#include "app/shell/SingleFlight.h"
#include "shared/ipc/RoutingConfiguration.h"

#include <functional>

namespace muvelo {

class ExtensionManager;

namespace platform::defaults {
class UserDefaults;
}

class ProxyStartupService {
public:
    struct Dependencies {
        // The active configuration's routing; throws when it cannot be read.
        std::function<RoutingConfiguration()> readRouting;
        // Told of a start that could not be issued.
        std::function<void(ExtensionStartFailure)> recordUnissuedStart;
    };

    // Over the shared extension manager and the standard user defaults. Least version: the active
    // configuration's routing comes from the configuration store once it exists; until then there is
    // none to read and a start is reported as unissued.
    static ProxyStartupService& shared();
    ProxyStartupService(ExtensionManager& manager, platform::defaults::UserDefaults& defaults, Dependencies dependencies);

    SingleFlight<void>& startFlight() noexcept { return startFlight_; }
    // The start itself (run it through startFlight(), or use startThroughFlight()).
    asio::awaitable<void> start();
    // The start through the single flight: joins a start in flight.
    asio::awaitable<void> startThroughFlight();

    Dependencies& dependencies() noexcept { return dependencies_; }

private:
    ExtensionManager& manager_;
    platform::defaults::UserDefaults& defaults_;
    Dependencies dependencies_;
    SingleFlight<void> startFlight_;
};

} // namespace muvelo
