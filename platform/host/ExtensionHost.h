#pragma once

#include "platform/host/FilterUnit.h"
#include "platform/provider/FilterDataProvider.h"
#include "platform/provider/HostPaths.h"
#include "platform/provider/PeerCheck.h"
#include "platform/provider/SavedConfiguration.h"
#include "platform/provider/TransparentProxyProvider.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace muvelo::platform::host {

// Makes the providers of the extension. A new transparent-proxy provider is made for every start of
// the tunnel; a filter provider for every time the content filter is switched on. Either may be empty.
struct ProviderFactory {
    std::function<std::shared_ptr<provider::TransparentProxyProviderBase>()> makeTransparentProxyProvider;
    std::function<std::shared_ptr<provider::FilterDataProviderBase>()> makeFilterDataProvider;
    // Checks a tunnel configuration before config.save stores it: the error to answer when the tunnel
    // could not take it (nothing is saved then). Empty: every configuration is stored.
    std::function<std::optional<provider::ProviderError>(const provider::SavedTunnelConfiguration&)> checkTunnelConfiguration;
};

// Where run() takes flows from (HostFlowSource.h).
enum class FlowSourceKind;

struct HostOptions {
    provider::HostMode mode = provider::HostMode::user;
    provider::HostPaths paths;
    // Who may use the control socket (ownerUID defaults to this process's real uid; the system host is
    // given its owner by MuveloCore's --owner).
    provider::PeerPolicy peers;
    // Start the enabled tunnel configuration at once, without start options (a service started at
    // boot); off when the app starts the host.
    bool startEnabledAtLaunch = false;
    // Where this host's program is installed, for hello.
    std::string installedPath;
    // A request must come whole within this time of its first byte (the first one within this time
    // of the connection), and a client must take each reply within it.
    std::chrono::milliseconds frameDeadline{10000};
    // Clients served at once; one more is answered with an error and closed.
    std::size_t maximumClients = 32;
    // The flow source run() starts once the host is ready (none: flows come only from tests). Under
    // the local source an enabled content filter is refused, and a saved one left off: it would hold nothing.
    std::optional<FlowSourceKind> flowSource;
    // The host's settings (CoreSettings.h) that run() reads for its flow source; empty: defaults.
    std::string settingsFile;
    // Where a host that runs as root reads its own journal for the app (log.read; tests point it at a
    // stand-in).
    std::string journalTool = "/usr/bin/journalctl";
    std::string journalUnit = "muvelo-core.service";
    // Where MuveloFilter listens for this host's word on whether the proxy serves (ServingLink.h):
    // while linked, the kill switch's apps are held there and this host's content filter asks about
    // nothing. Empty, or under the local source: no link.
    std::string filterLink;
    // The system host writes MuveloFilter's boot unit here when the content filter is saved and takes
    // it away when the filter is removed; none: no unit is written.
    std::optional<FilterUnitPlace> filterUnit;

    static HostOptions forMode(provider::HostMode mode);
};

// The MuveloCore process's platform side: it keeps the saved configurations, serves the owner-only
// control socket, makes the providers and calls their entries.
//
// MuveloCore's main, after its own preparations:
//
//   auto options = ExtensionHost::Options::forMode(HostMode::user);
//   options.peers.requiredExecutable = "/usr/bin/Muvelo";   // production: only the installed app
//   return ExtensionHost::run(options, {
//       .makeTransparentProxyProvider = [] { return std::make_shared<TransparentProxyProvider>(); },
//       .makeFilterDataProvider = [] { return std::make_shared<MuveloFilterProvider>(); },
//   });
//
// Start options live only in memory: they are handed to startProxy and the host's copies are zeroed.
class ExtensionHost {
public:
    using Options = HostOptions;

    ExtensionHost(HostOptions options, ProviderFactory factory);
    ~ExtensionHost();
    ExtensionHost(const ExtensionHost&) = delete;
    ExtensionHost& operator=(const ExtensionHost&) = delete;

    // Loads the saved configurations and opens the control socket (refusing to when another host
    // answers on it) without serving it yet: clients that connect wait. Throws ProviderError when it
    // cannot.
    void open();
    // Opens when not yet open, serves the control socket, switches on a saved enabled filter (not
    // under the local source) and,
    // when asked, starts the tunnel. Throws ProviderError when it cannot.
    void start();
    // Stops the tunnel and the filter with `reason`, waiting for their stops (at most 10 s), closes
    // every connection and removes the socket. Called by the destructor when still running.
    void shutdown(int reason = provider::stopReason::none);

    // The process entry: no core dumps, the descriptor limit raised, start(), a line saying where the
    // control socket is, the main queue until SIGTERM or SIGINT, then shutdown(none). Returns the
    // process's exit code.
    static int run(HostOptions options, ProviderFactory factory);

    provider::VPNStatus status() const;
    std::shared_ptr<provider::TransparentProxyProviderBase> transparentProxyProvider() const;
    std::shared_ptr<provider::FilterDataProviderBase> filterDataProvider() const;
    // The tunnel's network settings in force (recorded by the default sink).
    std::optional<provider::TransparentProxyNetworkSettings> networkSettings() const;
    // Where later tunnel settings go (the transparent flow source installs nftables here).
    void setNetworkSettingsSink(std::shared_ptr<provider::NetworkSettingsSink> sink);
    // Where the content filter's settings go, for the running filter and every later one (the
    // transparent flow source decides its flows on the packet queue).
    void setFilterSettingsSink(std::shared_ptr<provider::FilterSettingsSink> sink);
    // Where the local proxy listens while it runs (none otherwise), for the clients that ask.
    void setLocalProxyEndpoints(std::vector<provider::HostEndpoint> endpoints);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace muvelo::platform::host
