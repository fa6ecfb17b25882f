/*
 * Joins the relay to the decision engine and the proxy settings. The relay asks probeNeed what to
 * read of a flow's first bytes and passes that kind to probe; a name found there goes back through
 * the same FlowDecider for a new decision.
 */
#include "extension/flowrouting/EngineFlowDecider.h"

#include "extension/rules/ProxySettingsStore.h"
#include "extension/tcp/FlowEndpoints.h"
#include "extension/tcp/SNIProbe.h"
#include "shared/runtime/RoutingGeneration.h"

namespace muvelo {

std::uint64_t EngineFlowDecider::routingGeneration() const {
    return static_cast<std::uint64_t>(generation_.current());
}

asio::awaitable<FlowDecision> EngineFlowDecider::decideFlow(std::shared_ptr<platform::provider::AppProxyTCPFlow> flow,
                                                            FlowDecisionRequest request) const {
    // Not a coroutine itself: the engine's awaitable is returned as it is, with the flow and
    // request already moved into the call.
    return engine_.decide(std::move(flow), std::move(request));
}

asio::awaitable<SNIProbeNeed> SettingsFirstBytesProbe::probeNeed(std::shared_ptr<platform::provider::AppProxyTCPFlow> flow,
                                                                 FlowDecision decision) {
    // A copy under the store's lock: no hop onto its queue and back for every flow.
    const ProxySettings settings = settings_.settingsNow();
    co_return sniProbeNeed(decision, *flow, settings.dnsResolutionMode);
}

asio::awaitable<std::optional<SNIProbeOutcome>> SettingsFirstBytesProbe::probe(
    std::shared_ptr<platform::provider::AppProxyTCPFlow> flow, FlowDecision decision, SNIProbeNeed kind,
    bool tryHTTPHost) {
    // The callback captures the decider's address and not `this`, so it depends on the decider's
    // lifetime alone.
    const FlowDecider* decider = &decider_;
    auto decideByName = [decider](std::shared_ptr<platform::provider::AppProxyTCPFlow> named, std::string hostName,
                                  FlowDecision preliminary) {
        FlowDecisionRequest request;
        request.statedHost = std::move(hostName);
        // The decision made before the name was known travels with the request, so the engine gets
        // both.
        request.preliminary = std::move(preliminary);
        return decider->decideFlow(std::move(named), std::move(request));
    };
    return runSNIProbe(std::move(flow), std::move(decision), kind, tryHTTPHost, std::move(decideByName));
}

} // namespace muvelo
