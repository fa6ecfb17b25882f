#pragma once

// The extension's transparent app-proxy provider: its start (configuration, settings, the serving
// gate's session, a 25-second watchdog), stop, sleep, wake, app messages and the application of
// settings while it runs.

#include "extension/provider/ProviderErrors.h"
#include "extension/provider/ProviderSeams.h"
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
class RoutingGeneration;
class SystemProxyEndpointsInForce;

// What the provider reaches outside itself. The live set is ExtensionComposition::providerServices(graph);
// tests give their own.
struct ProviderServices {
    using Done = ProviderRouting::Done;

    // Shared: the start's watchdog and the group tester may read it after the provider's owner is gone.
    std::shared_ptr<ProxyServingGate> gate;
    ProviderRecords* records = nullptr;
    // The registry UDP sessions join; none: they join nothing.
    RoutedConnections* routedConnections = nullptr;
    // The routing changes a pass-through session's route is counted among; none: its route's generation
    // stays 0. Shared: the provider may outlive a test's graph.
    std::shared_ptr<const RoutingGeneration> routingGeneration;
    // Where the tunnel's settings, once applied, publish the system proxy endpoints in force; none:
    // nowhere. Shared: the provider may outlive a test's graph.
    std::shared_ptr<SystemProxyEndpointsInForce> systemProxyEndpoints;
    // What carries the datagrams of the provider's UDP sessions; none: their flows are refused.
    const UDPCarrierFactory* udpCarriers = nullptr;
    // The noisy-line throttle's clock; none: the system's.
    platform::runtime::Clock* clock = nullptr;
    // Settings are applied one message after the other on this queue.
    std::optional<platform::runtime::SerialQueue> settingsQueue;

    // None of a seam: its steps do nothing, a timer never fires, work runs at once in the caller, a
    // start without its routing fails for want of a configuration and a message gets no reply.
    std::shared_ptr<ProviderScheduler> scheduler;
    std::shared_ptr<ProviderRouting> routing;
    std::shared_ptr<ProviderConnections> connections;
    std::shared_ptr<ProviderNetwork> network;
    std::shared_ptr<ProviderTunnelRules> tunnelRules;
    std::shared_ptr<ProviderReports> reports;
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
    // Runs work on the main thread (at once without a scheduler).
    std::function<void(std::function<void()>)> mainRunner() const;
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
