#pragma once

// The intake's quick answers and sender checks over the parts they read: the pending-flow cache's plans,
// the rule snapshot's own measurements, the system-proxy endpoints in force, the installed-app and
// local-proxy-sender checks. Made once by the composition, it keeps nothing of a flow.

#include "extension/flowrouting/NewFlowIntake.h"
#include "platform/system/InstalledProgram.h"

namespace muvelo {

class AppIdentifier;
class PendingFlowsCache;
class RoutingLoopGuard;
class RuleStoreSnapshot;
class SystemProxyEndpointsInForce;

class CachedFlowChecks final : public FlowPlans, public FlowSenderChecks {
public:
    CachedFlowChecks(PendingFlowsCache& cache, RuleStoreSnapshot& snapshot,
                     const SystemProxyEndpointsInForce& endpoints, RoutingLoopGuard& loopGuard, AppIdentifier& identifier)
        : cache_(cache), snapshot_(snapshot), endpoints_(endpoints), loopGuard_(loopGuard), identifier_(identifier) {}

    FlowPlan plan(FlowPlans::Token token, std::optional<std::string_view> signing, bool isUDP) override;
    std::optional<std::set<std::string>> holderKeys(FlowPlans::Token token) override;
    OwnMeasurementMatch ownMeasurement(MeasurementFlowSource source, std::optional<std::string_view> remoteHostname,
                                       std::optional<std::string_view> host, std::optional<std::int64_t> port) override;
    bool udpOwnMeasurement(MeasurementFlowSource source, std::optional<std::string_view> remoteHostname,
                           std::optional<std::string_view> host, std::optional<std::int64_t> port) override;
    SystemProxyEndpoints systemProxyEndpoints() override;

    bool isOwnApp(FlowSenderChecks::Token token) override;
    std::optional<std::string> executablePath(FlowSenderChecks::Token token) override;
    bool isLocalProxySender(std::uint16_t proxyPort, FlowSenderChecks::Token token) override;
    void identifyAtOnce(platform::provider::AppProxyFlow& flow, FlowSenderChecks::Token token,
                        std::optional<std::string_view> signing) override;

private:
    PendingFlowsCache& cache_;
    RuleStoreSnapshot& snapshot_;
    const SystemProxyEndpointsInForce& endpoints_;
    RoutingLoopGuard& loopGuard_;
    AppIdentifier& identifier_;
    const platform::system::InstalledProgramFiles installed_{platform::system::InstalledPrograms::ofThisProcess()};
};

} // namespace muvelo
