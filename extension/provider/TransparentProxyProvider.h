#pragma once

// The extension's transparent app-proxy provider: its start (configuration, settings, the serving
// gate's session, a 25-second watchdog), stop, sleep, wake, app messages and the application of
// settings while it runs.

#include "extension/provider/ProviderErrors.h"
#include "extension/provider/TunnelRuleWatch.h"
#include "extension/udp/UDPFlowSession.h"
#include "platform/foundation/Bytes.h"
#include "platform/provider/TransparentProxyProvider.h"
#include "platform/runtime/SerialQueue.h"
#include "shared/ipc/ProxyPasswords.h"
#include "shared/model/ExtensionEventDTO.h"
#include "shared/model/ProxySettings.h"
#include "shared/runtime/LogThrottle.h"
#include "shared/runtime/NetworkPathSignature.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo {

class NewFlowAnswer;
class UDPCarrierFactory;
class ProxyServingGate;
class ProviderRecords;
class RoutedConnections;

// What the provider reaches outside itself. The live set is ExtensionComposition::providerServices();
// tests give their own. An empty function is a step that does nothing.
struct ProviderServices {
    using Done = std::function<void(std::optional<platform::provider::ProviderError>)>;

    ProxyServingGate* gate = nullptr;
    ProviderRecords* records = nullptr;
    // The registry UDP sessions join; none: they join nothing.
    RoutedConnections* routedConnections = nullptr;
    // What carries the datagrams of the provider's UDP sessions; none: their flows are refused.
    const UDPCarrierFactory* udpCarriers = nullptr;
    // The noisy-line throttle's clock; none: the system's.
    platform::runtime::Clock* clock = nullptr;

    // ---- Scheduling ----
    // Runs `work` once `delay` has passed on the uptime clock (the start's watchdog).
    std::function<void(std::chrono::nanoseconds delay, std::function<void()> work)> after;
    // Runs `work` soon on the shared executor (a task of its own).
    std::function<void(std::function<void()> work)> spawn;
    // Runs `work` on the main thread, where tunnel settings are applied.
    std::function<void(std::function<void()> work)> onMain;
    // Settings are applied one message after the other on this queue.
    std::optional<platform::runtime::SerialQueue> settingsQueue;

    // ---- Start ----
    std::function<void(std::string reason)> censusReport;
    std::function<void(std::string reason, std::chrono::seconds delay)> censusReportLater;
    std::function<void()> startAppInventory;
    std::function<void()> resumeAcceptingTCP;
    std::function<void()> resetConnectionCounts;
    // Drops what holds on one network only; `done` runs when it has.
    std::function<void(std::string reason, std::function<void()> done)> networkStateReset;
    // Decodes the data, merges the secrets, applies the routing under `session`. Gives the error
    // that fails the start, or none (also when the session ended meanwhile: the caller checks).
    // On success it hands the configuration's settings to `takeSettings` first.
    std::function<void(std::optional<Bytes> data, ProxyPasswords secrets, std::uint64_t session,
                       std::function<void(ProxySettings)> takeSettings, Done done)>
        loadStartupConfiguration;
    // Monitors that run while the tunnel runs: the interface addresses (excluding the virtual DNS
    // address), the outbound interfaces and the full-wake observer.
    std::function<void(const std::string& excludedAddress)> startNetworkObservers;
    // Follows the local network's path: `update` gets every path the monitor reports, on the
    // monitor's queue, until the returned cancel is called. None: no monitor (nothing is reported).
    std::function<std::function<void()>(std::function<void(NetworkPathFacts)> update)> startPathMonitor;
    // The tunnel network settings' inputs now (called on the main thread).
    std::function<TunnelRuleSet()> currentTunnelRules;
    // The host's packet filter in one line, logged after the settings were applied.
    std::function<std::string()> packetFilterSummary;
    // A watch that re-applies the settings when their inputs change; none: no watch.
    std::function<std::shared_ptr<TunnelRuleWatch>(TunnelRuleSet applied, TunnelRuleWatch::Apply apply)> makeTunnelRuleWatch;
    // The group tester serves while `gate` still holds the start's `session` live.
    std::function<void(const ProxyServingGate& gate, std::uint64_t session)> groupTesterServing;
    std::function<void(ExtensionEventDTO)> recordEvent;

    // ---- Settings (one message at a time) ----
    // The process-wide part of taking settings over; returns the always-real-address summary piece.
    std::function<std::string(const ProxySettings&)> applyProcessWideSettings;
    std::function<void()> closeDNSChannels;

    // ---- Stop, in the order they are called ----
    std::function<void()> resetGroupState;  // in a task
    std::function<void()> clearSystemProxyEndpointsInForce;
    std::function<void()> clearRoutedConnections;
    // Cancels every upstream and handshake; returns how many.
    std::function<std::size_t()> tearDownTCPRegistry;
    std::function<void()> clearDeliveryHealth;
    std::function<void()> clearDeclinedUDPCensus;
    std::function<void()> closeSessionPools;  // in a task, beside closeDNSChannels

    // ---- Sleep, wake and messages ----
    std::function<void()> noteSleep;
    std::function<void()> noteWake;
    // Reads the interface addresses again; a given address replaces the one left out (the virtual
    // DNS address), none keeps it.
    std::function<void(std::optional<std::string> excluded)> refreshLocalInterfaces;
    // Starts the full-wake observer with the handler of this start (it replaces the one before).
    std::function<void(std::function<void()> onFullWake)> startFullWakeObserver;
    // True when the full-wake observer handles wakes itself.
    std::function<bool()> fullWakeObserverRegistered;
    // Answers one app message; none: no reply.
    std::function<void(Bytes message, std::function<void(std::optional<Bytes>)> reply)> dispatchAppMessage;

    // ---- New flows ----
    // Answers each new flow at once: true when a task now carries it; none: every flow is handed back.
    std::shared_ptr<NewFlowAnswer> newFlows;

    std::vector<std::string> unsetHooks() const;
};

class TransparentProxyProvider final : public platform::provider::TransparentProxyProviderBase,
                                       public std::enable_shared_from_this<TransparentProxyProvider> {
public:
    static constexpr std::chrono::seconds startWatchdogDelay{25};

    explicit TransparentProxyProvider(ProviderServices services);
    ~TransparentProxyProvider() override;

    void startProxy(std::optional<platform::provider::PlistDictionary> options, StartCompletion completion) override;
    void stopProxy(int reason, std::function<void()> completion) override;
    void handleAppMessage(Bytes message, MessageCompletion completion) override;
    void sleep(std::function<void()> completion) override;
    void wake() override;
    bool handleNewFlow(const std::shared_ptr<platform::provider::AppProxyTCPFlow>& flow) override;
    bool handleNewUDPFlow(const std::shared_ptr<platform::provider::AppProxyUDPFlow>& flow,
                          const platform::provider::HostEndpoint& initialRemoteEndpoint) override;

    // The hooks of its services left empty.
    std::vector<std::string> unsetHooks() const { return services_.unsetHooks(); }

    // Takes settings over while running; queued behind earlier ones, so the last one wins.
    void applySettings(ProxySettings settings);

    // After 2 s, unless a newer request, a stop or a restart of the monitor came first.
    void scheduleNetworkStateReset(std::uint64_t generation, std::string reason);
    static constexpr std::chrono::seconds networkStateResetDelay{2};

    // The local-interface monitor. Every begin or stop advances the generation; a monitor, its
    // path updates and a scheduled reset act only while the generation they carry is current.
    std::uint64_t beginLocalInterfaceMonitorGeneration();
    void startLocalInterfaceMonitor(std::uint64_t generation);
    void stopLocalInterfaceMonitor();
    // The first path of a monitor and unchanged ones refresh the addresses; a changed one also
    // schedules the network-state reset.
    void handleLocalPathUpdate(const NetworkPathFacts& path, std::uint64_t generation);
    bool hasLocalInterfaceMonitor() const;
    // A full wake while the monitor runs schedules the network-state reset under its generation.
    void handleFullWake();

    // Whether one of the flow entry's frequent lines with this key may be written now (once per 30 s).
    bool shouldLogNoisy(std::string_view key);

    ProxySettings currentSettings() const;
    std::uint64_t localInterfaceMonitorGeneration() const;
    bool hasTunnelRuleWatch() const;

    // A UDP session the provider ends at its stop ("provider stopping").
    using UDPSessionEnd = std::function<void(std::string detail)>;
    std::uint64_t registerUDPSession(UDPSessionEnd end);
    void removeUDPSession(std::uint64_t id);
    std::size_t activeUDPSessionCount() const;

    // Takes a UDP flow and relays it as it is, without asking the rules; `label` names why
    // ("Exited sender UDP pass-through", ...). The session counts among the active ones until it
    // ends or the stop ends it.
    std::shared_ptr<UDPFlowSession> startPassThroughUDPSession(
        std::shared_ptr<platform::provider::AppProxyUDPFlow> flow, std::string bundleID, std::string label);
    // Makes a UDP flow's session and starts it; it counts among the active ones until it ends or the
    // stop ends it ("provider stopping"), and joins the routed connections. A failed read is recorded
    // as an event. Without `carriers` the provider's carriers carry it.
    std::shared_ptr<UDPFlowSession> startUDPFlowSession(UDPFlowSession::Options options);

private:
    struct StartAttempt;

    void runStart(ProxyPasswords secrets, std::uint64_t session, std::shared_ptr<StartAttempt> attempt,
                  std::uint64_t generation);
    void applyStartSettings(std::uint64_t session, std::shared_ptr<StartAttempt> attempt);
    void takeSettings(const ProxySettings& settings);
    std::optional<Bytes> startupConfigurationData() const;
    void spawn(std::function<void()> work) const;
    // A UDP session's end: it leaves the active ones.
    std::function<void()> udpSessionEnded(std::uint64_t id);

    ProviderServices services_;
    platform::runtime::SerialQueue settingsQueue_;

    mutable std::mutex handlersLock_;
    std::map<std::uint64_t, UDPSessionEnd> activeUDPSessions_;
    std::uint64_t nextUDPSessionID_ = 1;

    mutable std::mutex settingsLock_;
    ProxySettings currentSettings_;

    mutable std::mutex localInterfaceMonitorLock_;
    std::uint64_t localInterfaceMonitorGeneration_ = 0;
    bool localInterfaceMonitorRunning_ = false;
    std::function<void()> cancelLocalInterfaceMonitor_;
    InitialPathUpdateGate initialPathUpdateGate_;
    std::uint64_t pendingResetToken_ = 0;

    LogThrottle noisyLogThrottle_;

    mutable std::mutex tunnelRuleWatchLock_;
    std::shared_ptr<TunnelRuleWatch> tunnelRuleWatch_;
};

} // namespace muvelo
