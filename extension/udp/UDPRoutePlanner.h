#pragma once

// The plan of a UDP flow, by one of two planners. While DNS is redirected for an app whose UDP is
// taken over, the planner identifies the app itself, matches its rule and keeps the flows of apps
// that serve a local proxy out of the proxy path; there a proxy route serves the app's DNS: a healthy
// proxy that can carry the flow's UDP gets the datagram pump, any other proxy (or one whose UDP is
// marked unhealthy) DNS over TCP. Otherwise the plan follows the flow decision engine's decision,
// and a proxy that cannot carry the flow's UDP refuses it.

#include "extension/decision/PrivateNetworkReach.h"
#include "extension/identity/AppIdentity.h"
#include "extension/rules/RuleStore.h"
#include "extension/udp/PlannedUDPRoute.h"
#include "platform/foundation/Bytes.h"
#include "platform/provider/AppProxyFlow.h"
#include "platform/runtime/Awaitable.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace muvelo {

class ExtensionEventLogger;
class ProxyUDPHealthTracker;
class PubLog;

// What the rule store says of the decision's rule for its UDP, asked once per plan.
struct UDPRouteContexts {
    // A proxy or direct-entry route: the rule's filter, with the outbound's identifier as the pump's.
    std::optional<RuleStore::UDPFilterContext> filter;
    // A direct route: present when its rule has Target Hosts and misses do not go direct anyway.
    std::optional<RuleStore::FilteredDirectUDPContext> filteredDirect;
    // A block route: present when its rule has Target Hosts.
    std::optional<RuleStore::FilteredBlockUDPContext> filteredBlock;

    // On the store's actor; asks only what the decision's route needs.
    static UDPRouteContexts of(RuleStore& store, const FlowDecision& decision);
};

// What planning a UDP flow reaches outside the planners: the provider's settings, the routing
// generation, the flow decision engine, and, for the planner that identifies the app itself, the
// app identifier, the rule store, the routing-loop guard and the pending-flow cache. The composition
// implements it once per provider; tests give their own.
class UDPPlanningSources {
public:
    using FlowPtr = std::shared_ptr<platform::provider::AppProxyUDPFlow>;

    virtual ~UDPPlanningSources() = default;
    // A copy of the provider's settings now; the defaults once the provider is gone.
    virtual ProxySettings currentSettings() = 0;
    virtual std::uint64_t routingGeneration() = 0;
    // The engine's decision of the flow (it reads no destination from a UDP flow); `previous` comes
    // back unchanged when the flow carries no sender.
    virtual asio::awaitable<FlowDecision> decide(FlowPtr flow, std::optional<FlowDecision> previous) = 0;
    // Whether the pending-flow cache marks the flow's app as one whose UDP is taken over (while DNS is
    // redirected, such an app's flows are planned by its identity).
    virtual bool takesAppUDP(const platform::provider::AppProxyUDPFlow& flow) = 0;
    // The app behind the audit token and signing identifier; none when it cannot be identified.
    virtual asio::awaitable<std::optional<AppIdentity>> identify(Bytes auditToken, std::optional<std::string> signing) = 0;
    // The rule the app falls under: the store's match of its label, executable, script and host.
    virtual asio::awaitable<FlowDecision> matchRule(std::string label, AppIdentity identity) = 0;
    // Whether the app serves a proxy on this machine, so that routing its egress back in would loop.
    virtual asio::awaitable<bool> servesLocalProxy(FlowDecision decision, std::int32_t pid, std::string executablePath) = 0;
    // One more match of the rule, on the store.
    virtual asio::awaitable<void> countMatch(UUID ruleID) = 0;
    // The store's UDP contexts of the decision's rule.
    virtual asio::awaitable<UDPRouteContexts> ruleContexts(FlowDecision decision) = 0;
    // Which private networks the decision's route carries, by the store's refreshed verdict.
    virtual asio::awaitable<PrivateNetworkReach> privateReach(FlowDecision decision) = 0;
};

struct UDPRoutePlanner {
    struct Inputs {
        // A copy of the provider's settings, taken for this plan.
        ProxySettings settings;
        // The planner of an app whose UDP is taken over while DNS is redirected.
        bool redirectsDNS = false;
        // The rule store's answers for the decision (UDPRouteContexts::of).
        UDPRouteContexts contexts;
        std::uint64_t generation = 0;
        // The decision's proxy's UDP is marked unhealthy now, as the caller observed it on the tracker
        // (an observation clears a mark that ran out).
        bool proxyUDPUnhealthy = false;
        // Which private networks a DNS-over-TCP carriage reaches; none: as the decision's route says.
        std::optional<PrivateNetworkReach> dnsPrivateReach;
    };

    // The carriage, holder and label of a decision (no work of its own, no lines).
    static PlannedUDPRoute planFromDecision(FlowDecision decision, const Inputs& inputs);

    // What the asynchronous planners reach.
    struct Reach {
        UDPPlanningSources& sources;
        ProxyUDPHealthTracker& udpHealth;
        ExtensionEventLogger& events;
        const PubLog& log;
    };
    // The planner that identifies the app itself: none when the app cannot be identified (told only
    // for a new flow, one without `previous`).
    static asio::awaitable<std::optional<PlannedUDPRoute>> planByIdentity(Reach reach, UDPPlanningSources::FlowPtr flow,
                                                                         std::optional<PlannedUDPRoute> previous,
                                                                         std::uint64_t generation);
    // The planner from the engine's decision; always a plan.
    static asio::awaitable<PlannedUDPRoute> planByDecision(Reach reach, UDPPlanningSources::FlowPtr flow,
                                                           std::optional<PlannedUDPRoute> previous,
                                                           std::uint64_t generation);
};

} // namespace muvelo
