#include "extension/rules/PolicyGroups.h"

#include "shared/options/XHTTPSettings.h"

#include <algorithm>
#include <unordered_set>

namespace muvelo {

namespace ProxyGroupResolution {

Result resolve(const UUID& id, const ProxyGroupMap& groups, const GroupMemberChoice& member,
               const RouteTargetLookup& target) {
    if (auto found = target(id)) return Resolved{std::move(*found), {}};
    std::vector<ProxyGroupDTO> path;
    UUID current = id;
    while (true) {
        auto it = groups.find(current);
        if (it == groups.end()) return Failure{Failure::Unknown{current}};
        if (std::any_of(path.begin(), path.end(), [&](const ProxyGroupDTO& g) { return g.id == current; }))
            return Failure{Failure::Cycle{current}};
        if (path.size() >= nestingLimit) return Failure{Failure::TooDeep{}};
        path.push_back(it->second);
        auto chosen = member(it->second);
        if (!chosen) return Failure{Failure::Empty{current}};
        if (chosen->isDirect()) return Resolved{RouteTarget::direct(), std::move(path)};
        if (chosen->isBlock()) return Resolved{RouteTarget::reject(), std::move(path)};
        UUID next = *chosen->entryID();
        if (auto found = target(next)) return Resolved{std::move(*found), std::move(path)};
        current = next;
    }
}

} // namespace ProxyGroupResolution

namespace ProxyChainResolution {

bool dialsOwnQUIC(const ProxyProfileDTO& proxy) {
    switch (proxy.type) {
    case ProxyType::hysteria2:
    case ProxyType::tuic:
    case ProxyType::masque: return true;
    case ProxyType::trustTunnel: return proxy.http2 && proxy.http2->usesHTTP3.value_or(false);
    case ProxyType::trojan:
    case ProxyType::vmess:
    case ProxyType::vless: {
        if (!proxy.stream || proxy.stream->transport != ProxyStreamOptions::Transport::xhttp) return false;
        if (chooseXHTTPDownloadHTTPVersion(proxy.stream->security, proxy.tls) == XHTTPHTTPVersion::http3) return true;
        auto download = proxy.xhttpDownloadProfile();
        return download && download->stream &&
               chooseXHTTPDownloadHTTPVersion(download->stream->security, download->tls) == XHTTPHTTPVersion::http3;
    }
    default:
        return false;
    }
}

Result resolve(const ProxyProfileDTO& proxy, const std::function<std::optional<UUID>(const ProxyProfileDTO&)>& frontOf,
               const ProxyGroupMap& groups, const GroupMemberChoice& member, const RouteTargetLookup& target) {
    constexpr int limit = Failure::nestingLimit;
    std::unordered_set<UUID> visited{proxy.id};
    int steps = 0;
    std::vector<Hop> hops;
    ProxyProfileDTO current = proxy;
    std::optional<UUID> front = frontOf(current);
    if (!front) return Resolved{{}, Origin::direct(), {}};
    while (true) {
        const UUID f = *front;
        if (dialsOwnQUIC(current)) return Failure::cannotTakeFrontProxy(current.id);
        if (visited.contains(f)) return Failure::cycle(f);
        auto resolution = ProxyGroupResolution::resolve(f, groups, member, target);
        if (auto* failure = std::get_if<ProxyGroupResolution::Failure>(&resolution)) {
            return std::visit([](const auto& groupCase) { return Failure{groupCase}; }, failure->value);
        }
        auto& resolved = std::get<ProxyGroupResolution::Resolved>(resolution);
        for (const auto& group : resolved.groups)
            if (!visited.insert(group.id).second) return Failure::cycle(group.id);
        int next = steps + static_cast<int>(resolved.groups.size()) + 1;
        if (next > limit) return Failure::tooDeep();
        if (auto* p = std::get_if<RouteTarget::Proxy>(&resolved.target.value)) {
            const ProxyProfileDTO& q = *p->_0;
            if (!visited.insert(q.id).second) return Failure::cycle(q.id);
            steps = next;
            hops.insert(hops.begin(), Hop{q, std::move(resolved.groups)});
            current = q;
            front = frontOf(current);
            if (!front) return Resolved{std::move(hops), Origin::direct(), {}};
            continue;
        }
        if (auto* e = std::get_if<RouteTarget::DirectEntry>(&resolved.target.value)) {
            if (resolved.groups.empty()) return Failure::unknown(f);
            return Resolved{std::move(hops), Origin::directEntry(e->_0), std::move(resolved.groups)};
        }
        if (std::holds_alternative<RouteTarget::Direct>(resolved.target.value))
            return Resolved{std::move(hops), Origin::direct(), std::move(resolved.groups)};
        return Failure::rejected(resolved.groups.empty() ? f : resolved.groups.back().id);
    }
}

} // namespace ProxyChainResolution

std::optional<ProxyGroupPassage> groupPassage(const FlowDecision& decision, std::uint64_t decidedAt) {
    std::vector<ProxyGroupPassage::Leg> legs;
    ProxyGroupPassage::Leg own;
    for (const auto& group : decision.groups) own.groups.push_back(group.id);
    const FlowRoute& route = decision.route;
    const ProxyProfileDTO* proxy = route.proxyProfile();
    if (proxy) {
        own.member = OutboundReference::entry(proxy->id);
    } else if (const DirectEntryDTO* entry = route.directEntryRecord()) {
        own.member = OutboundReference::entry(entry->id);
    } else if (route.isBlock()) {
        own.member = OutboundReference::block();
    } else {
        own.member = OutboundReference::direct();
    }
    legs.push_back(std::move(own));
    if (proxy && proxy->front) {
        for (auto& leg : proxy->front->legs()) {
            ProxyGroupPassage::Leg step;
            for (const auto& group : leg.groups) step.groups.push_back(group.id);
            step.member = std::move(leg.member);
            legs.push_back(std::move(step));
        }
    }
    return ProxyGroupPassage::fromLegs(std::move(legs), decidedAt);
}

std::vector<UUID> ProxyGroupUseThrottle::due(const std::vector<UUID>& ids, Instant now) {
    std::vector<UUID> result;
    for (const auto& id : ids) {
        auto it = reportedAt.find(id);
        if (it != reportedAt.end() && now - it->second < interval) continue;
        reportedAt.insert_or_assign(id, now);
        result.push_back(id);
    }
    return result;
}

} // namespace muvelo
