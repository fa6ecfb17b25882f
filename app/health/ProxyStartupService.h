#pragma once

// The app's one way of asking for a start of the proxy with the stored configuration: the routing of
// the active configuration, the programs that serve its proxies on this computer and the proxy settings
// make the startup configuration, which the extension manager starts. One start at a time: a caller that
// comes while one runs awaits that one and shares its outcome. Main actor.

#include "app/extension/ExtensionStartFailure.h"
#include "app/shell/SingleFlight.h"
#include "platform/foundation/Error.h"
#include "shared/ipc/RoutingConfiguration.h"
#include "shared/ipc/StartupConfiguration.h"
#include "shared/model/ProxyProfileDTO.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo {

namespace platform::defaults {
class UserDefaults;
}

// Why no start was issued.
class ProxyStartupError : public Error {
public:
    enum class Case { notConfigured, noActiveConfiguration };
    explicit ProxyStartupError(Case c) : Error(text(c)), case_(c) {}
    Case errorCase() const noexcept { return case_; }
    static std::string text(Case c);

private:
    Case case_;
};

class ProxyStartupService {
public:
    // What a start reads and tells beyond the settings; the app's are the configuration wiring's, over
    // the active configuration and the extension manager.
    class Sources {
    public:
        virtual ~Sources() = default;
        // The active configuration's routing (its proxy server paths not filled in); none when no
        // configuration is active. Throws ProxyStartupError notConfigured while the store is not open,
        // and the store's error when it cannot be read.
        virtual std::optional<RoutingConfiguration> routing() = 0;
        // The programs on this computer that serve `proxies`, looked up off the main actor, each look-up
        // bounded by a time limit.
        virtual asio::awaitable<std::vector<std::string>> detectProxyServerPaths(std::vector<ProxyProfileDTO> proxies) = 0;
        // Told of a start that could not be issued.
        virtual void recordUnissuedStart(ExtensionStartFailure failure) = 0;
        // The tunnel's start with the configuration; throws what the start throws.
        virtual asio::awaitable<void> startTunnel(StartupConfiguration configuration) = 0;
        // After a start: a debounced re-check of conflicting network software.
        virtual void scheduleCoexistenceRecheck() = 0;
    };

    // The sources before the wiring hands the active configuration's: no store is open, so a start is
    // reported to `manager` (which outlives them) as unissued (notConfigured).
    static std::shared_ptr<Sources> unwired(ExtensionManager& manager);
    ProxyStartupService(platform::defaults::UserDefaults& defaults, std::shared_ptr<Sources> sources);

    // The start: joins a start in flight, else runs one (startup configuration, tunnel start, coexistence
    // re-check). Throws the failure of the run it joined or ran.
    asio::awaitable<void> startThroughFlight();
    bool isStarting() const noexcept { return startFlight_.isInFlight(); }

    // The startup configuration of the active configuration; an unreadable routing is recorded as an
    // unissued start and thrown. The data-plane recovery builds its start with it.
    asio::awaitable<StartupConfiguration> makeStartupConfiguration();

    // The composition's sources, once the configuration they read exists.
    void setSources(std::shared_ptr<Sources> sources) { sources_ = std::move(sources); }

private:
    asio::awaitable<void> runStart();
    // The routing, or the failure recorded and thrown.
    RoutingConfiguration readActiveRouting();

    platform::defaults::UserDefaults& defaults_;
    std::shared_ptr<Sources> sources_;
    SingleFlight<void> startFlight_;
    // Expires with the service: a start that resumes after it asks its sources nothing more, since
    // they read what the service's owner held.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The process identifiers of a listing of processes, one decimal number a line: spaces and tabs around
// a number are dropped; lines that are empty, not a signed 32-bit number, or not above 0 are skipped.
std::vector<std::int32_t> parseProcessIdentifiers(std::string_view text);

} // namespace muvelo
