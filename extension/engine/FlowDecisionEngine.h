#pragma once

// Turns one app flow into a FlowDecision: who sent it (the app identifier, else the process that now
// holds its connection), which rule it falls under with its Target Hosts and Ports filters and its
// load-balancing pick (the rule store), whether its process serves a local proxy it would loop into,
// and one log line. A value of shared references, copied into every flow task; it keeps nothing
// between calls. Every operation continues on the calling coroutine's executor between its hops.

#include "extension/decision/FlowDecision.h"
#include "extension/identity/AppIdentity.h"
#include "platform/foundation/Bytes.h"
#include "platform/runtime/Awaitable.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace muvelo {

class AppIdentifier;
class RuleStore;
class RoutingLoopGuard;
class PubLog;
class RuleStoreSnapshot;

namespace platform::provider {
class AppProxyFlow;
}

// What the caller states about a flow when it asks for its decision.
struct FlowDecisionRequest {
    std::optional<std::string> statedHost;
    std::optional<std::uint16_t> statedPort;
    // The name the flow's fake destination address is filed under; dropped when a host is stated.
    std::optional<std::string> addressName;
    // The decision the caller already holds for this flow: returned as it is when the sender cannot
    // be identified, and the rule it matched is not counted again.
    std::optional<FlowDecision> preliminary;
    // Take the destination from the TCP flow's remote endpoint (UDP flows never give one).
    bool readsEndpoint = true;
};

// The process found holding the connection of a flow whose maker has exited.
struct ConnectionHolderMatch {
    AppIdentity identity;
    std::int32_t pid = 0;
};

class FlowDecisionEngine {
public:
    // The log is the "flow" category unless a test passes its own. `snapshot` is the one the store
    // publishes to: a flow whose rule sends it direct or blocks it is
    // decided from it on the caller's thread while debug logging is off; none sends every flow
    // through the store.
    FlowDecisionEngine(AppIdentifier& appIdentifier, RuleStore& ruleStore, RoutingLoopGuard& loopGuard,
                       const PubLog* log, const RuleStoreSnapshot* snapshot);

    asio::awaitable<FlowDecision> decide(std::shared_ptr<platform::provider::AppProxyFlow> flow,
                                         FlowDecisionRequest request) const;
    // A running connection's decision asked again (configuration change, group switch): no
    // balancing pick, no match count, no log line; the previous decision when the sender is gone.
    asio::awaitable<FlowDecision> redecide(std::shared_ptr<platform::provider::AppProxyFlow> flow,
                                           FlowDecision previous) const;
    // The default rule's decision for a flow whose sender cannot be identified.
    asio::awaitable<FlowDecision> decideUnidentified(std::shared_ptr<platform::provider::AppProxyFlow> flow,
                                                     std::optional<std::string> statedHost) const;
    // Who now holds a TCP connection like the flow's, when the flow names an IP literal.
    asio::awaitable<std::optional<ConnectionHolderMatch>> lookUpConnectionHolder(
        std::shared_ptr<platform::provider::AppProxyFlow> flow, Bytes auditToken, bool log) const;

    // The debug line of a new TCP flow (written only when debug logging is on).
    void logNewFlow(const platform::provider::AppProxyFlow& flow, std::string_view label, std::string_view cliMarker,
                    const AppIdentity& identity) const;

    AppIdentifier& appIdentifier() const noexcept { return *appIdentifier_; }
    RuleStore& ruleStore() const noexcept { return *ruleStore_; }

private:
    asio::awaitable<FlowDecision> decideIdentified(std::shared_ptr<platform::provider::AppProxyFlow> flow,
                                                   FlowDecisionRequest request, bool redeciding) const;

    AppIdentifier* appIdentifier_;
    RuleStore* ruleStore_;
    RoutingLoopGuard* loopGuard_;
    const PubLog* log_;
    const RuleStoreSnapshot* snapshot_;
};

// The audit token the engine decides by: the content filter's recorded sender when the flow carries
// one (with an empty signing identifier), else the flow's own token and signing identifier.
std::optional<std::pair<Bytes, std::string>> flowDecisionSender(const platform::provider::AppProxyFlow& flow);

// The description of a connection in holder lines: "the connection to host:port (opened by pid N,
// which has exited)".
std::string connectionHolderDescription(std::string_view host, std::string_view port, std::int32_t pid);

} // namespace muvelo
