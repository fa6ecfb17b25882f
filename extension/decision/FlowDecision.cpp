#include "extension/decision/FlowDecision.h"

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

} // namespace muvelo
