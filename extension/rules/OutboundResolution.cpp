#include "extension/rules/OutboundResolution.h"

#include "shared/groups/ProxyGroupCurrentMember.h"

#include <algorithm>
#include <unordered_set>

namespace muvelo {

OutboundResolution OutboundResolution::build(const RoutingConfiguration& configuration) {
    OutboundResolution resolution;
    for (const auto& proxy : configuration.proxies.wrappedValue) resolution.setProxy(proxy);
    for (const auto& entry : configuration.directEntries) resolution.directEntries_.insert_or_assign(entry.id, entry);
    resolution.groups_ = enabledGroups(configuration.proxyGroups.wrappedValue);
    return resolution;
}

ProxyGroupMap OutboundResolution::enabledGroups(const std::vector<ProxyGroupDTO>& groups) {
    ProxyGroupMap enabled;
    for (const auto& group : groups)
        if (group.isEnabled) enabled.insert_or_assign(group.id, group);
    return enabled;
}

std::vector<ProxyGroupDTO> OutboundResolution::refuseSelfNestedGroups() {
    // The groups a group's members name; a proxy or direct entry of the same id wins, as in a walk.
    std::unordered_map<UUID, std::vector<UUID>> nested;
    for (const auto& [id, group] : groups_) {
        std::vector<UUID>& inner = nested[id];
        for (const auto& member : group.members) {
            auto memberID = member.entryID();
            if (memberID && groups_.contains(*memberID) && !plainRouteTarget(*memberID)) inner.push_back(*memberID);
        }
    }
    // A plain search from each group, with a list for its frontier: no recursion, however deep.
    std::vector<ProxyGroupDTO> refused;
    for (const auto& [id, group] : groups_) {
        std::unordered_set<UUID> seen;
        std::vector<UUID> frontier = nested[id];
        bool loops = false;
        while (!frontier.empty() && !loops) {
            UUID next = frontier.back();
            frontier.pop_back();
            if (next == id) {
                loops = true;
            } else if (seen.insert(next).second) {
                const auto& inner = nested[next];
                frontier.insert(frontier.end(), inner.begin(), inner.end());
            }
        }
        if (loops) refused.push_back(group);
    }
    for (const auto& group : refused) groups_.erase(group.id);
    std::sort(refused.begin(), refused.end(), [](const ProxyGroupDTO& a, const ProxyGroupDTO& b) {
        return a.name != b.name ? a.name < b.name : a.id.uuidString() < b.id.uuidString();
    });
    return refused;
}

void OutboundResolution::setProxy(const ProxyProfileDTO& proxy) {
    proxies_.insert_or_assign(proxy.id, SharedProxyProfile(proxy));
}

std::optional<SharedProxyProfile> OutboundResolution::removeProxy(const UUID& id) {
    auto it = proxies_.find(id);
    if (it == proxies_.end()) return std::nullopt;
    SharedProxyProfile removed = std::move(it->second);
    proxies_.erase(it);
    return removed;
}

std::optional<SharedProxyProfile> OutboundResolution::enabledProxy(const std::optional<UUID>& id) const {
    if (!id) return std::nullopt;
    auto it = proxies_.find(*id);
    if (it == proxies_.end() || !it->second->isEnabled) return std::nullopt;
    return it->second;
}

std::optional<DirectEntryDTO> OutboundResolution::enabledDirectEntry(const UUID& id) const {
    auto it = directEntries_.find(id);
    if (it == directEntries_.end() || !it->second.isEnabled) return std::nullopt;
    return it->second;
}

std::optional<RouteTarget> OutboundResolution::plainRouteTarget(const UUID& id) const {
    if (auto proxy = enabledProxy(id)) return RouteTarget::proxy(*proxy);
    if (auto entry = enabledDirectEntry(id)) return RouteTarget::directEntry(std::move(*entry));
    return std::nullopt;
}

std::optional<OutboundReference> OutboundResolution::currentMember(const ProxyGroupDTO& group,
                                                                   const MemberChoices& choices) {
    std::optional<OutboundReference> choice;
    if (auto found = choices.find(group.id); found != choices.end()) choice = found->second;
    return proxyGroupCurrentMember(group, choice);
}

std::unordered_map<UUID, OutboundReference> OutboundResolution::memberSwitches(const std::set<UUID>& ids,
                                                                               const MemberChoices& choices) const {
    std::unordered_map<UUID, OutboundReference> switches;
    for (const auto& id : ids) {
        auto it = groups_.find(id);
        if (it == groups_.end()) continue;
        const ProxyGroupDTO& group = it->second;
        if (auto pinned = proxyGroupPinnedMember(group)) {
            switches.emplace(id, *pinned);
            continue;
        }
        switch (group.kind) {
        case ProxyGroupKind::urlTest:
        case ProxyGroupKind::fallback: {
            auto choice = choices.find(id);
            if (choice != choices.end() && proxyGroupHasMember(group, choice->second))
                switches.emplace(id, choice->second);
            break;
        }
        case ProxyGroupKind::select:
            if (!group.members.empty()) switches.emplace(id, group.members.front());
            break;
        case ProxyGroupKind::loadBalance: break;
        }
    }
    return switches;
}

OutboundResolution::Outcome OutboundResolution::resolve(const std::optional<UUID>& id, const MemberChoices& choices) const {
    Outcome outcome;
    if (!id) return outcome;
    if (auto target = routeTarget(*id, choices, outcome.passages)) {
        outcome.resolved = ProxyGroupResolution::Resolved{std::move(*target), {}};
        return outcome;
    }
    if (groups_.empty()) return outcome;
    auto result = ProxyGroupResolution::resolve(
        *id, groups_, [&choices](const ProxyGroupDTO& group) { return currentMember(group, choices); },
        [&](const UUID& member) { return routeTarget(member, choices, outcome.passages); });
    if (auto* failure = std::get_if<ProxyGroupResolution::Failure>(&result)) {
        outcome.failure = std::move(*failure);
    } else {
        outcome.resolved = std::move(std::get<ProxyGroupResolution::Resolved>(result));
    }
    return outcome;
}

SharedProxyProfile OutboundResolution::resolvingChain(const SharedProxyProfile& proxy, const MemberChoices& choices,
                                                      std::vector<Passage>& passages) const {
    if (!proxy->frontProxyID) return proxy;
    auto resolution = ProxyChainResolution::resolve(
        *proxy, [](const ProxyProfileDTO& p) { return p.frontProxyID; }, groups_,
        [&choices](const ProxyGroupDTO& group) { return currentMember(group, choices); },
        [this](const UUID& id) { return plainRouteTarget(id); });
    if (auto* failure = std::get_if<ProxyChainResolution::Failure>(&resolution)) {
        passages.emplace_back(ChainFailure{proxy, *failure});
    } else {
        const auto& resolved = std::get<ProxyChainResolution::Resolved>(resolution);
        std::vector<ProxyGroupDTO> passed;
        for (const auto& hop : resolved.hops) passed.insert(passed.end(), hop.groups.begin(), hop.groups.end());
        passed.insert(passed.end(), resolved.originGroups.begin(), resolved.originGroups.end());
        if (!passed.empty()) passages.emplace_back(ChainGroups{std::move(passed)});
    }
    return SharedProxyProfile(proxy->resolvingFront(resolution));
}

std::optional<RouteTarget> OutboundResolution::routeTarget(const UUID& id, const MemberChoices& choices,
                                                           std::vector<Passage>& passages) const {
    if (auto proxy = enabledProxy(id)) return RouteTarget::proxy(resolvingChain(*proxy, choices, passages));
    if (auto entry = enabledDirectEntry(id)) return RouteTarget::directEntry(std::move(*entry));
    return std::nullopt;
}

std::string OutboundResolution::outboundName(const std::optional<OutboundReference>& member) const {
    if (!member) return "first member";
    if (member->isDirect()) return "DIRECT";
    if (member->isBlock()) return "REJECT";
    UUID id = *member->entryID();
    if (auto proxy = proxies_.find(id); proxy != proxies_.end()) return proxy->second->name;
    if (auto entry = directEntries_.find(id); entry != directEntries_.end()) return entry->second.name;
    return groupName(id);
}

std::string OutboundResolution::groupName(const UUID& id) const {
    auto group = groups_.find(id);
    return group != groups_.end() ? group->second.name : id.uuidString();
}

} // namespace muvelo
