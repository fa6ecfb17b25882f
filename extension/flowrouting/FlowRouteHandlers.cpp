/*
 * Turns a relay's hand-off into the awaitable that carries or closes the flow, with one method for
 * each kind of route. The methods are plain functions and not coroutines: they take the hand-off
 * apart during the call and return the inner awaitable, so no frame here holds it while the flow
 * runs.
 */
#include "extension/flowrouting/FlowRouteHandlers.h"

#include "extension/dns/FakeIPAllocator.h"
#include "extension/tcp/FlowEndpoints.h"

namespace muvelo {

asio::awaitable<void> FlowRouteHandlers::runProxied(TCPRelayHandOff handOff) {
    const auto* proxy = std::get_if<FlowRoute::Proxy>(&handOff.decision.route.value);
    if (!proxy) {
        // A decision without a proxy route cannot be run here: the flow is closed, and the caller
        // still gets something to await.
        closeRefused(*handOff.flow);
        return nothingToRun();
    }
    // The profile, failure behaviour and traffic attribution are taken from the decision first,
    // because the decision is moved into the handler's request below.
    SharedProxyProfile profile = proxy->_0;
    const ProxyFailureBehavior failure = handOff.decision.tcpFailureBehavior();
    // Stays empty for a flow whose traffic is not counted.
    std::optional<TrafficAttribution> traffic;
    if (handOff.countsTraffic) traffic = handOff.decision.trafficAttribution();
    return TCPFlowHandler::run({.flow = std::move(handOff.flow),
                                .decision = std::move(handOff.decision),
                                .proxy = std::move(profile),
                                .failureBehavior = failure,
                                .prefixBytes = std::move(handOff.probe.prefixBytes),
                                .flowAlreadyOpen = handOff.probe.flowAlreadyOpen,
                                .knownSNI = std::move(handOff.probe.sni),
                                .fakeIPDisposition = std::move(handOff.disposition),
                                .pendingFirstRead = std::move(handOff.probe.pendingRead),
                                .inbound = std::move(handOff.inbound),
                                .route = std::move(handOff.route),
                                .traffic = std::move(traffic),
                                .trafficHost = std::move(handOff.trafficHost)},
                               proxied_);
}

asio::awaitable<void> FlowRouteHandlers::runDirect(TCPRelayHandOff handOff) {
    return handleDirectPassThrough(directPassThroughRequestOf(std::move(handOff)), direct_);
}

asio::awaitable<void> FlowRouteHandlers::runBlocked(TCPRelayHandOff handOff) {
    // The moves touch separate members of the hand-off, so reading flowAlreadyOpen beside them
    // does not depend on the order in which the arguments are evaluated.
    return closeBlockedTCPFlow(std::move(handOff.flow), std::move(handOff.decision), std::move(handOff.probe.sni),
                               handOff.probe.flowAlreadyOpen, fakeIPs_, rows_);
}

} // namespace muvelo
