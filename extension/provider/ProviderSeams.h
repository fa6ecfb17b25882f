#pragma once

// What the transparent proxy provider reaches outside itself, as a few small interfaces: where its
// work runs, the rules it loads and leaves, the connections it lets go, the network it follows, the
// tunnel's rules and the reports it writes. The composition implements each once
// (ExtensionComposition::providerServices); tests give their own.

#include "extension/provider/TunnelRuleWatch.h"
#include "platform/foundation/Bytes.h"
#include "platform/provider/ProviderError.h"
#include "shared/ipc/ProxyPasswords.h"
#include "shared/model/ExtensionEventDTO.h"
#include "shared/model/ProxySettings.h"
#include "shared/runtime/NetworkPathSignature.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace muvelo {

class ProxyServingGate;

// Where the provider's work runs.
class ProviderScheduler {
public:
    virtual ~ProviderScheduler() = default;
    // Runs `work` once `delay` has passed on the uptime clock (the start's watchdog, a reset's delay).
    virtual void after(std::chrono::nanoseconds delay, std::function<void()> work) = 0;
    // Runs `work` soon on the shared executor (a task of its own).
    virtual void spawn(std::function<void()> work) = 0;
    // Runs `work` on the main thread, where tunnel settings are applied.
    virtual void onMain(std::function<void()> work) = 0;
};

// The rules' side of a start, of new settings and of a stop.
class ProviderRouting {
public:
    using Done = std::function<void(std::optional<platform::provider::ProviderError>)>;

    virtual ~ProviderRouting() = default;
    virtual void startAppInventory() = 0;
    // Decodes the data, merges the secrets, applies the routing under `session`. Gives the error
    // that fails the start, or none (also when the session ended meanwhile: the caller checks).
    // On success it hands the configuration's settings to `takeSettings` first.
    virtual void loadStartupConfiguration(std::optional<Bytes> data, ProxyPasswords secrets, std::uint64_t session,
                                          std::function<void(ProxySettings)> takeSettings, Done done) = 0;
    // The process-wide part of taking settings over; returns the always-real-address summary piece.
    virtual std::string applyProcessWideSettings(const ProxySettings& settings) = 0;
    // The group tester serves while `gate` still holds the start's `session` live.
    virtual void groupTesterServing(std::shared_ptr<const ProxyServingGate> gate, std::uint64_t session) = 0;
    // Forgets the groups' state at a stop (in a task).
    virtual void resetGroupState() = 0;
};

// The connections and their bookkeeping the provider takes up at a start and lets go at a stop.
class ProviderConnections {
public:
    virtual ~ProviderConnections() = default;
    virtual void resumeAcceptingTCP() = 0;
    virtual void resetConnectionCounts() = 0;
    // In the order the stop calls them.
    virtual void clearSystemProxyEndpointsInForce() = 0;
    virtual void clearRoutedConnections() = 0;
    // Cancels every upstream and handshake; returns how many.
    virtual std::size_t tearDownTCPRegistry() = 0;
    virtual void clearDeliveryHealth() = 0;
    virtual void clearDeclinedUDPCensus() = 0;
    // Each in a task (new settings close the DNS channels too).
    virtual void closeDNSChannels() = 0;
    virtual void closeSessionPools() = 0;
};

// The network the tunnel runs on, and the machine's sleep and wake.
class ProviderNetwork {
public:
    virtual ~ProviderNetwork() = default;
    // Drops what holds on one network only; `done` runs when it has.
    virtual void networkStateReset(std::string reason, std::function<void()> done) = 0;
    // Monitors that run while the tunnel runs: the interface addresses (excluding the virtual DNS
    // address) and the outbound interfaces.
    virtual void startNetworkObservers(const std::string& excludedAddress) = 0;
    // Follows the local network's path: `update` gets every path the monitor reports, on the
    // monitor's queue, until the returned cancel is called.
    virtual std::function<void()> startPathMonitor(std::function<void(NetworkPathFacts)> update) = 0;
    // Reads the interface addresses again; a given address replaces the one left out (the virtual
    // DNS address), none keeps it.
    virtual void refreshLocalInterfaces(std::optional<std::string> excluded) = 0;
    // Starts the full-wake observer with the handler of this start (it replaces the one before).
    virtual void startFullWakeObserver(std::function<void()> onFullWake) = 0;
    // True when the full-wake observer handles wakes itself.
    virtual bool fullWakeObserverRegistered() = 0;
    virtual void noteSleep() = 0;
    virtual void noteWake() = 0;
};

// The tunnel's network settings: their inputs, the host's packet filter, the watch that re-applies.
class ProviderTunnelRules {
public:
    virtual ~ProviderTunnelRules() = default;
    // The inputs now (called on the main thread).
    virtual TunnelRuleSet currentTunnelRules() = 0;
    // The host's packet filter in one line, logged after the settings were applied.
    virtual std::string packetFilterSummary() = 0;
    // A watch that re-applies the settings when their inputs change; none: no watch.
    virtual std::shared_ptr<TunnelRuleWatch> makeTunnelRuleWatch(TunnelRuleSet applied, TunnelRuleWatch::Apply apply) = 0;
};

// What the provider tells: resource census lines, the app's events, the answers to app messages.
class ProviderReports {
public:
    virtual ~ProviderReports() = default;
    virtual void censusReport(std::string reason) = 0;
    virtual void censusReportLater(std::string reason, std::chrono::seconds delay) = 0;
    virtual void recordEvent(ExtensionEventDTO event) = 0;
    // Answers one app message; `reply` gets none for no reply. Returns at once: the provider calls it
    // on the host's thread.
    virtual void dispatchAppMessage(Bytes message, std::function<void(std::optional<Bytes>)> reply) = 0;
};

} // namespace muvelo
