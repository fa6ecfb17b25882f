#pragma once

// Where an outbound reference leads: the proxies, direct entries and policy groups of one
// configuration, walked with the groups' member choices of the moment (which the owner keeps, as
// they change between configurations). A plain value: resolving changes nothing and reports
// nothing; what a walk met that deserves a report or a group test comes back with its outcome.

#include "extension/decision/FlowDecision.h"
#include "extension/rules/PolicyGroups.h"
#include "platform/foundation/UUID.h"
#include "shared/ipc/RoutingConfiguration.h"
#include "shared/model/DirectEntryDTO.h"
#include "shared/model/OutboundReference.h"
#include "shared/model/ProxyChainResolution.h"
#include "shared/model/ProxyGroupDTO.h"
#include "shared/model/ProxyProfileDTO.h"

#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace muvelo {

class OutboundResolution {
public:
    // Group id to the member its last test chose.
    using MemberChoices = std::unordered_map<UUID, OutboundReference>;

    // A proxy whose front chain cannot be used; its connections block.
    struct ChainFailure {
        SharedProxyProfile proxy;
        ProxyChainResolution::Failure failure;
    };
    // The groups a proxy's front chain went through, fronts first.
    struct ChainGroups {
        std::vector<ProxyGroupDTO> groups;
    };
    using Passage = std::variant<ChainFailure, ChainGroups>;

    struct Outcome {
        // None: no such enabled proxy, direct entry or group, or a group walk that failed.
        std::optional<ProxyGroupResolution::Resolved> resolved;
        std::optional<ProxyGroupResolution::Failure> failure;
        std::vector<Passage> passages;  // in the order the walk met them
    };

    // The enabled groups of the configuration with every proxy and direct entry.
    static OutboundResolution build(const RoutingConfiguration& configuration);
    static ProxyGroupMap enabledGroups(const std::vector<ProxyGroupDTO>& groups);

    void setProxy(const ProxyProfileDTO& proxy);
    // The proxy taken out, if there was one.
    std::optional<SharedProxyProfile> removeProxy(const UUID& id);
    void setGroups(ProxyGroupMap groups) { groups_ = std::move(groups); }
    // Takes out every group that contains itself, directly or through other groups, by any of its
    // members (not only the one in use): such a group could never be walked to an end. Returns them,
    // sorted by name.
    std::vector<ProxyGroupDTO> refuseSelfNestedGroups();

    const std::unordered_map<UUID, SharedProxyProfile>& proxies() const { return proxies_; }
    const std::unordered_map<UUID, DirectEntryDTO>& directEntries() const { return directEntries_; }
    const ProxyGroupMap& groups() const { return groups_; }

    std::optional<SharedProxyProfile> enabledProxy(const std::optional<UUID>& id) const;
    std::optional<DirectEntryDTO> enabledDirectEntry(const UUID& id) const;
    // An enabled proxy as stored (its front unresolved) or an enabled direct entry.
    std::optional<RouteTarget> plainRouteTarget(const UUID& id) const;

    // The group's member in use: the user's valid selection, else the tested choice (not for a
    // select group), else the first member.
    static std::optional<OutboundReference> currentMember(const ProxyGroupDTO& group, const MemberChoices& choices);
    // For each group among `ids`, the member its connections move to when the group changed; a
    // load-balance group without a selection moves none.
    std::unordered_map<UUID, OutboundReference> memberSwitches(const std::set<UUID>& ids,
                                                               const MemberChoices& choices) const;

    // A proxy, or a direct entry, or the group's member as far as it nests; a proxy's front chain
    // resolved into it.
    Outcome resolve(const std::optional<UUID>& id, const MemberChoices& choices) const;
    // The proxy with its front chain resolved; a chain that fails makes a proxy that blocks.
    SharedProxyProfile resolvingChain(const SharedProxyProfile& proxy, const MemberChoices& choices,
                                      std::vector<Passage>& passages) const;

    // The name a log line gives a member.
    std::string outboundName(const std::optional<OutboundReference>& member) const;
    // The name a log line gives a group: its own, or its id when the configuration holds no such group.
    std::string groupName(const UUID& id) const;

private:
    std::optional<RouteTarget> routeTarget(const UUID& id, const MemberChoices& choices,
                                           std::vector<Passage>& passages) const;

    std::unordered_map<UUID, SharedProxyProfile> proxies_;
    std::unordered_map<UUID, DirectEntryDTO> directEntries_;
    ProxyGroupMap groups_;
};

} // namespace muvelo
