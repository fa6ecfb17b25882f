#pragma once

// The app's one way of asking for a start of the proxy with the stored configuration: the routing of
// the active configuration and the proxy settings make the startup configuration, which the extension
// manager starts. One start at a time: a caller that comes while one runs awaits that one. Main actor.

#include "app/extension/ExtensionStartFailure.h"
#include "app/shell/SingleFlight.h"
#include "shared/ipc/RoutingConfiguration.h"

#include <memory>

namespace muvelo {

class ExtensionManager;

namespace platform::defaults {
class UserDefaults;
}

class ProxyStartupService {
public:
    // What a start reads and tells beyond the manager; the app's is the configuration wiring's, over the
    // active configuration.
    class Sources {
    public:
        virtual ~Sources() = default;
        // The active configuration's routing; throws when it cannot be read.
        virtual RoutingConfiguration routing() = 0;
        // Told of a start that could not be issued.
        virtual void recordUnissuedStart(ExtensionStartFailure failure) = 0;
    };

    // Over the shared extension manager and the standard user defaults. Until the wiring hands it the
    // active configuration's sources there is no routing to read, and a start is reported to the manager
    // as unissued.
    static ProxyStartupService& shared();
    ProxyStartupService(ExtensionManager& manager, platform::defaults::UserDefaults& defaults,
                        std::shared_ptr<Sources> sources);

    SingleFlight<void>& startFlight() noexcept { return startFlight_; }
    // The start itself (run it through startFlight(), or use startThroughFlight()).
    asio::awaitable<void> start();
    // The start through the single flight: joins a start in flight.
    asio::awaitable<void> startThroughFlight();

    // The composition's sources, once the configuration they read exists.
    void setSources(std::shared_ptr<Sources> sources) { sources_ = std::move(sources); }

private:
    ExtensionManager& manager_;
    platform::defaults::UserDefaults& defaults_;
    std::shared_ptr<Sources> sources_;
    SingleFlight<void> startFlight_;
};

} // namespace muvelo
