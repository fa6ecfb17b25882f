#include "extension/decision/FlowDecision.h"

#include "shared/model/FlowAttribution.h"
#include "shared/traffic/TrafficAttribution.h"

#include <algorithm>

namespace muvelo {

namespace {

bool isRuleLevel(MatchLevel level) {
    switch (level) {
    case MatchLevel::exactPath:
    case MatchLevel::childRule:
    case MatchLevel::parentInherit:
    case MatchLevel::topLevelBundleID:
    case MatchLevel::hostInherit: return true;
    default: return false;
    }
}

} // namespace

FlowRoute FlowRoute::fromMode(ProxyMode mode, const std::optional<RouteTarget>& target) {
    if (mode == ProxyMode::direct) return direct();
    if (mode == ProxyMode::block || !target) return block();
    struct Visitor {
        FlowRoute operator()(const RouteTarget::Proxy& p) const { return FlowRoute::proxy(p._0); }
        FlowRoute operator()(const RouteTarget::DirectEntry& e) const { return FlowRoute::directEntry(e._0); }
        FlowRoute operator()(const RouteTarget::Direct&) const { return FlowRoute::direct(); }
        FlowRoute operator()(const RouteTarget::Reject&) const { return FlowRoute::block(); }
    };
    return std::visit(Visitor{}, target->value);
}

const ProxyProfileDTO* FlowRoute::proxyProfile() const {
    const auto* p = std::get_if<Proxy>(&value);
    return p ? &*p->_0 : nullptr;
}

const DirectEntryDTO* FlowRoute::directEntryRecord() const {
    const auto* e = std::get_if<DirectEntry>(&value);
    return e ? &e->_0 : nullptr;
}

ProxyMode FlowRoute::mode() const {
    if (isDirect()) return ProxyMode::direct;
    if (isBlock()) return ProxyMode::block;
    return ProxyMode::proxy;
}

std::string FlowRoute::logLabel() const {
    if (const auto* proxy = proxyProfile()) return "proxy(" + proxy->name + ")";
    if (const auto* entry = directEntryRecord())
        return "direct-entry(" + entry->name + " via " + entry->outboundInterface.name + ")";
    return isDirect() ? "direct" : "block";
}

std::optional<std::string> FlowRoute::frontProxiesText() const {
    const ProxyProfileDTO* proxy = proxyProfile();
    if (!proxy) return std::nullopt;
    std::vector<const std::string*> names;  // nearest to the route's proxy first
    const std::optional<ProxyFront>* front = &proxy->front;
    while (*front) {
        const ProxyProfileDTO* hop = (*front)->proxyProfile();
        if (!hop) break;
        names.push_back(&hop->name);
        front = &hop->front;
    }
    if (names.empty()) return std::nullopt;
    std::string text;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (!text.empty()) text += " → ";
        text += **it;
    }
    return text;
}

InterceptVerdict InterceptVerdict::forRoute(ProxyMode mode, bool ruleFiltered, bool fallbackIsDirect) {
    if (mode != ProxyMode::direct) return {true, true, true};
    if (ruleFiltered && !fallbackIsDirect) return {true, true, false};
    return {};
}

const ProxyGroupDTO* FlowDecision::balancingGroup() const {
    if (groups.empty()) return nullptr;
    const ProxyGroupDTO& last = groups.back();
    if (last.kind != ProxyGroupKind::loadBalance) return nullptr;
    if (last.selection && std::find(last.members.begin(), last.members.end(), *last.selection) != last.members.end())
        return nullptr;
    return &last;
}

std::optional<std::string> FlowDecision::proxyGroupsText() const {
    if (groups.empty()) return std::nullopt;
    std::string text;
    for (const auto& group : groups) {
        if (!text.empty()) text += " → ";
        text += group.name;
    }
    return text;
}

FlowAttribution FlowDecision::flowAttribution() const {
    FlowAttribution attribution;
    attribution.bundleID = bundleID.value_or("unknown");
    attribution.parentBundleID = parentBundleID ? parentBundleID : filterMissParentBundleID;
    attribution.appPath = executablePath;
    attribution.ruleID = matchedRuleID ? matchedRuleID : fellFromRuleID;
    attribution.matchLevel = matchLevel;
    attribution.matchedVia = matchedVia;
    return attribution;
}

TrafficAttribution FlowDecision::trafficAttribution() const {
    TrafficAttribution attribution;
    attribution.ruleID = parentRuleID ? parentRuleID : matchedRuleID;
    attribution.ruleKind = TrafficRuleKind::defaultRule;
    if (matchLevel) {
        switch (*matchLevel) {
        case MatchLevel::exactPath:
        case MatchLevel::topLevelBundleID: attribution.ruleKind = TrafficRuleKind::rule; break;
        case MatchLevel::childRule: attribution.ruleKind = TrafficRuleKind::childRule; break;
        case MatchLevel::parentInherit: attribution.ruleKind = TrafficRuleKind::parentInherit; break;
        case MatchLevel::hostInherit: attribution.ruleKind = TrafficRuleKind::hostInherit; break;
        case MatchLevel::bundlePrefix: attribution.ruleKind = TrafficRuleKind::prefix; break;
        case MatchLevel::defaultRule: break;
        case MatchLevel::filterMissFallback: attribution.filterMissRuleID = fellFromTrafficRuleID; break;
        case MatchLevel::discoveryFallback: attribution.ruleKind = TrafficRuleKind::discoveryFallback; break;
        }
    }
    attribution.process = bundleID.value_or("unknown");
    attribution.parentProcess = parentBundleID ? parentBundleID : filterMissParentBundleID;
    std::optional<UUID> exit;
    if (const ProxyProfileDTO* proxy = route.proxyProfile()) {
        attribution.outcome = TrafficOutcome::proxied;
        exit = proxy->id;
    } else if (const DirectEntryDTO* entry = route.directEntryRecord()) {
        attribution.outcome = TrafficOutcome::directEntry;
        exit = entry->id;
    } else {
        attribution.outcome = route.isBlock() ? TrafficOutcome::blocked : TrafficOutcome::direct;
    }
    attribution.exitID = exit;
    attribution.groupPath.reserve(groups.size());
    for (const auto& group : groups) attribution.groupPath.push_back(group.id);
    attribution.targetID = groups.empty() ? exit : std::optional<UUID>(groups.front().id);
    return attribution;
}

ProxyFailureBehavior FlowDecision::tcpFailureBehavior() const {
    const ProxyProfileDTO* proxy = route.proxyProfile();
    if (!proxy || killSwitch || proxy->storedPasswordUnreadable || proxy->frontProxyID) return ProxyFailureBehavior::block;
    return proxy->failureBehavior;
}

bool FlowDecision::requiresInterception(const std::function<RuleTargetKind(const UUID&)>& targetKind,
                                        const std::function<bool(const UUID&)>& isFiltered,
                                        bool fallbackIsDirect) const {
    if (matchLevel == MatchLevel::filterMissFallback) {
        std::optional<UUID> rule = matchedRuleID ? matchedRuleID : fellFromRuleID;
        if (!rule) return true;
        RuleTargetKind kind = targetKind(*rule);
        if (kind == RuleTargetKind::noSuchRule) return true;
        return !(kind == RuleTargetKind::direct && fallbackIsDirect);
    }
    if (!route.isDirect()) return true;
    bool filtered = matchedRuleID && isFiltered(*matchedRuleID) && !fallbackIsDirect;
    if (matchLevel && !groups.empty()) return filtered || isRuleLevel(*matchLevel);
    return filtered;
}

std::string pendingDecisionKey(std::string_view identifier, const std::optional<HostIdentity>& host) {
    if (!host) return std::string(identifier);
    std::string chain = host->withFurtherHosts();
    if (chain.empty()) return std::string(identifier);
    std::string key(identifier);
    key.push_back('\0');
    key += '@';
    key += chain;
    return key;
}

bool pathHasXPCComponent(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        std::string_view component = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        std::size_t dot = component.rfind('.');
        if (dot != std::string_view::npos && dot > 0 && component.substr(dot + 1) == "xpc") return true;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return false;
}

std::optional<std::string_view> logLabel(std::optional<MatchLevel> level) {
    if (!level) return std::nullopt;
    return rawValue(*level);
}

namespace FilteredProxyUDPRoutePolicy {

DatagramWay wayOf(const Context& context, std::uint16_t destinationPort, const std::function<bool()>& filterHit) {
    if (!context.hasFilter || destinationPort == 53 || filterHit()) return DatagramWay::flowRoute;
    struct Visitor {
        const Context& context;
        DatagramWay operator()(const DefaultRoute::Through& through) const {
            // A UDP relay reaches only its own outbound.
            return context.pumpProxyID == through._0 ? DatagramWay::relayOwnWay : DatagramWay::drop;
        }
        DatagramWay operator()(const DefaultRoute::Direct&) const { return DatagramWay::direct; }
        DatagramWay operator()(const DefaultRoute::Block&) const { return DatagramWay::drop; }
    };
    return std::visit(Visitor{context}, context.defaultRoute.value);
}

} // namespace FilteredProxyUDPRoutePolicy

RouteTarget RouteTarget::proxy(SharedProxyProfile profile) {
    return {Proxy{std::move(profile)}};
}

RouteTarget RouteTarget::directEntry(DirectEntryDTO entry) {
    return {DirectEntry{std::move(entry)}};
}

RouteTarget RouteTarget::direct() {
    return {Direct{}};
}

RouteTarget RouteTarget::reject() {
    return {Reject{}};
}

FlowRoute FlowRoute::proxy(SharedProxyProfile profile) {
    return {Proxy{std::move(profile)}};
}

FlowRoute FlowRoute::directEntry(DirectEntryDTO entry) {
    return {DirectEntry{std::move(entry)}};
}

FlowRoute FlowRoute::direct() {
    return {Direct{}};
}

FlowRoute FlowRoute::block() {
    return {Block{}};
}

FilteredProxyUDPRoutePolicy::DefaultRoute FilteredProxyUDPRoutePolicy::DefaultRoute::through(UUID id) {
    return {Through{id}};
}

FilteredProxyUDPRoutePolicy::DefaultRoute FilteredProxyUDPRoutePolicy::DefaultRoute::direct() {
    return {Direct{}};
}

FilteredProxyUDPRoutePolicy::DefaultRoute FilteredProxyUDPRoutePolicy::DefaultRoute::block() {
    return {Block{}};
}

} // namespace muvelo
