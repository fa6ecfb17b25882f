#pragma once

// Everything outside the rule store that its operations call: the serving gate, the traffic ledger,
// the routing generation, the pending-flow cache, the group tester, the live relays, the event
// buffer, the connection logger's discovery state, the DNS attributions, the interface addresses,
// the link watch, the clock and the random source. The extension's wiring place gives the
// process-wide store the live one; tests give their own.

#include "extension/decision/CachedIdentity.h"
#include "extension/decision/FlowDecision.h"
#include "extension/decision/ResolvedFlowVerdict.h"
#include "extension/rules/RuleStoreSnapshot.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/UUID.h"
#include "platform/runtime/Clock.h"
#include "shared/groups/RoutedConnections.h"
#include "shared/model/DirectEntryDTO.h"
#include "shared/model/DiscoveryFallbackKind.h"
#include "shared/model/ExtensionEventDTO.h"
#include "shared/model/ProxyGroupDTO.h"
#include "shared/model/ProxyProfileDTO.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace muvelo {

class RuleStore;

class RuleStoreEnvironment {
public:
    virtual ~RuleStoreEnvironment() = default;

    // Called once by the store that uses this environment.
    virtual void attach(RuleStore& store) { (void)store; }

    virtual bool isCurrentSession(std::uint64_t session) = 0;
    virtual void setTrafficConfigurationID(std::optional<UUID> id) = 0;

    virtual void advanceRoutingGeneration() = 0;
    virtual std::int64_t routingGeneration() = 0;

    virtual std::vector<CachedIdentity> pendingIdentities() = 0;
    virtual void replacePendingDecisions(std::unordered_map<std::string, ResolvedFlowVerdict> decisions) = 0;

    // Each starts a task that is not awaited.
    virtual void startGroupTesterUpdate(std::vector<ProxyGroupDTO> groups, std::vector<ProxyProfileDTO> proxies,
                                        std::vector<DirectEntryDTO> directEntries) = 0;
    virtual void startGroupTests(std::vector<UUID> groupIDs) = 0;
    virtual void startEvent(ExtensionEventDTO event) = 0;
    virtual void startRuleProxyMissingEvent(std::optional<std::string> ruleName, std::optional<std::string> bundleID) = 0;
    virtual void startDiscoveryFallbackProxyMissingEvent() = 0;

    // The routed-connection registry's: the live relays after a replacement of the rules at
    // `generation`, and the groups that switched member at `generation` (connections interrupted per group).
    virtual std::vector<std::shared_ptr<RoutedConnection>> markReplaced(std::uint64_t generation) = 0;
    virtual std::map<UUID, int> groupsSwitched(const std::unordered_map<UUID, OutboundReference>& switches,
                                               std::uint64_t generation,
                                               const std::unordered_map<UUID, std::string>& names) = 0;

    virtual bool isDiscoveryMode() = 0;
    virtual std::optional<DiscoveryFallbackKind> discoveryFallbackKind() = 0;
    virtual std::optional<UUID> discoveryFallbackProxyID() = 0;

    virtual std::vector<std::string> candidateHostnames(const std::string& label, const std::string& address, Date now) = 0;
    virtual std::set<std::uint16_t> localProxyPorts(const std::vector<const ProxyProfileDTO*>& proxies) = 0;

    // Watches exactly these directories; returns, sorted, those it could not watch.
    virtual std::vector<std::string> watchLinkDirectories(const std::set<std::string>& directories) = 0;

    virtual RuleStoreSnapshot& snapshot() = 0;
    virtual Date now() = 0;
    // The boot clock, which intervals are measured on (sticky choices, group-use reports).
    virtual platform::runtime::ContinuousInstant bootNow() = 0;
    // A uniform index below `count` (count > 0) from the system's random source.
    virtual std::size_t randomIndex(std::size_t count) = 0;
};

} // namespace muvelo
