#pragma once

// The relay's decider and first-bytes probe over the decision engine and the proxy settings: made once
// by the composition, they keep nothing of a flow.

#include "extension/engine/FlowDecisionEngine.h"
#include "extension/flowrouting/TCPFlowRelay.h"

namespace muvelo {

class ProxySettingsStore;
class RoutingGeneration;

class EngineFlowDecider final : public FlowDecider {
public:
    EngineFlowDecider(const FlowDecisionEngine& engine, const RoutingGeneration& generation)
        : engine_(engine), generation_(generation) {}

    std::uint64_t routingGeneration() const override;
    asio::awaitable<FlowDecision> decideFlow(std::shared_ptr<platform::provider::AppProxyTCPFlow> flow,
                                             FlowDecisionRequest request) const override;

private:
    const FlowDecisionEngine& engine_;
    const RoutingGeneration& generation_;
};

// A name the probe reads is decided by `decider`; what to read follows the settings in force.
class SettingsFirstBytesProbe final : public FirstBytesProbe {
public:
    SettingsFirstBytesProbe(const FlowDecider& decider, ProxySettingsStore& settings)
        : decider_(decider), settings_(settings) {}

    asio::awaitable<SNIProbeNeed> probeNeed(std::shared_ptr<platform::provider::AppProxyTCPFlow> flow,
                                            FlowDecision decision) override;
    asio::awaitable<std::optional<SNIProbeOutcome>> probe(std::shared_ptr<platform::provider::AppProxyTCPFlow> flow,
                                                          FlowDecision decision, SNIProbeNeed kind,
                                                          bool tryHTTPHost) override;

private:
    const FlowDecider& decider_;
    ProxySettingsStore& settings_;
};

} // namespace muvelo
