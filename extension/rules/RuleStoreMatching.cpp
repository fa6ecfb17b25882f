// Matching an app identity to its rule by levels, the Target Hosts decision per destination, and
// what the UDP paths and the pending-flow cache need to decide the same way.

#include "extension/rules/RuleStore.h"

#include "extension/decision/PrivateNetworkReach.h"
#include "extension/rules/RuleStoreText.h"
#include "shared/filters/UnicodeText.h"
#include "shared/logging/PubLog.h"

namespace muvelo {

using rulestore::labelText;
using rulestore::logDefaultRoute;
using rulestore::modeOf;
using rulestore::modeWord;

namespace {

PubLog::Mode logMode(const OutboundReference& target) {
    if (target.isEntry()) return PubLog::Mode::proxy;
    return target.isDirect() ? PubLog::Mode::direct : PubLog::Mode::block;
}

bool isRuleLevel(const std::optional<MatchLevel>& level) {
    return level && (*level == MatchLevel::exactPath || *level == MatchLevel::childRule ||
                     *level == MatchLevel::parentInherit || *level == MatchLevel::topLevelBundleID ||
                     *level == MatchLevel::hostInherit);
}

} // namespace

FlowDecision RuleStore::decideFor(const AppRuleDTO& rule, std::string_view label) {
    FlowDecision decision;
    std::optional<ProxyGroupResolution::Resolved> resolution;
    if (rule.target.isEntry()) resolution = resolveOutbound(rule.target.entryID(), true);
    decision.route = FlowRoute::fromMode(modeOf(rule.target), resolution ? std::optional<RouteTarget>(resolution->target) : std::nullopt);
    if (rule.target.isEntry() && !resolution) {
        if (!quiet_) PubLog::flow().warning(labelText(label) + missingProxyText(rule.target.entryID()) + ", blocking");
        reportMissingProxy(rule.target.entryID(), rule.id, false);
    }
    decision.bundleID = std::string(label);
    decision.killSwitch = rule.killSwitch && !rule.target.isDirect();
    if (resolution) decision.groups = std::move(resolution->groups);
    return decision;
}

FlowDecision RuleStore::decisionOf(const RuleIndex::Match& match, std::string_view label) {
    if (!match.rule) {
        if (!quiet_) PubLog::flow().infoLevel5DefaultMode(label, logMode(defaultTarget_));
        return verdict(label);
    }
    FlowDecision decision = decideFor(*match.rule, label);
    decision.matchedRuleID = match.rule->id;
    if (match.level == MatchLevel::childRule) decision.parentRuleID = match.rule->parentRuleID;
    if (match.hasParentBundleID) decision.parentBundleID = std::string(match.parentBundleID);
    decision.matchLevel = match.level;
    return decision;
}

FlowDecision RuleStore::matchRule(std::string_view label, std::optional<std::string_view> executablePath,
                                  std::optional<std::string_view> scriptPath, const std::optional<HostIdentity>& host,
                                  bool logsMatch) {
    return decisionOf(index_->match(label, executablePath, scriptPath, host, logsMatch && !quiet_), label);
}

FlowDecision RuleStore::matchRuleQuietly(std::string_view label, std::optional<std::string_view> executablePath,
                                         std::optional<std::string_view> scriptPath,
                                         const std::optional<HostIdentity>& host) {
    struct Quiet {
        bool& flag;
        explicit Quiet(bool& f) : flag(f) { flag = true; }
        ~Quiet() { flag = false; }
    } quiet(quiet_);
    return matchRule(label, executablePath, scriptPath, host);
}

// ---- Target Hosts ----

ProcessFallback RuleStore::processFallbackOf(const FlowDecision& decision) const {
    std::optional<std::string_view> bundleID;
    if (decision.bundleID) bundleID = *decision.bundleID;
    std::optional<std::string_view> hostID;
    if (decision.hostProcess) hostID = decision.hostProcess->bundleID;
    bool insideXPC = pathHasXPCComponent(decision.executablePath ? std::string_view(*decision.executablePath) : std::string_view());
    return processFallback(BundleIDPrefix::matchKey(bundleID, insideXPC, hostID));
}

FlowDecision RuleStore::fallbackDecision(const FlowDecision& matched, const ProcessFallback& fallback,
                                         std::string_view label, const UUID& ruleID) {
    const PubLog& log = PubLog::flow();
    std::optional<ProxyGroupResolution::Resolved> resolution;
    if (fallback.target.isEntry()) resolution = resolveOutbound(fallback.target.entryID(), true);
    FlowDecision decision;
    decision.route = FlowRoute::fromMode(modeOf(fallback.target), resolution ? std::optional<RouteTarget>(resolution->target) : std::nullopt);
    if (fallback.target.isEntry() && !resolution) {
        log.warning(labelText(label) + missingProxyText(fallback.target.entryID()) +
                    (fallback.isDefault() ? " (default rule)" : "") + ", blocking");
        reportMissingProxy(fallback.target.entryID(), std::nullopt, false);
    }
    if (fallback.isDefault()) logDefaultRoute(log, label, decision.route);
    decision.bundleID = std::string(label);
    decision.matchLevel = MatchLevel::filterMissFallback;
    decision.killSwitch = fallback.killSwitch && !fallback.target.isDirect();
    if (resolution) decision.groups = std::move(resolution->groups);
    decision.filterMissParentBundleID = matched.parentBundleID;
    decision.fellFromRuleID = ruleID;
    decision.fellFromTrafficRuleID = matched.parentRuleID ? matched.parentRuleID : std::optional<UUID>(ruleID);
    return decision;
}

FlowDecision RuleStore::matchHostFilters(std::string_view label, std::optional<std::string_view> executablePath,
                                         std::optional<std::string_view> scriptPath,
                                         const std::optional<HostIdentity>& host,
                                         std::optional<std::string_view> destinationHost,
                                         std::optional<std::uint16_t> port, std::optional<std::string_view> nameHint,
                                         bool logsMatch) {
    FlowDecision decision = matchRule(label, executablePath, scriptPath, host, logsMatch);
    if (!destinationHost || !port || !decision.matchedRuleID) return decision;
    const UUID ruleID = *decision.matchedRuleID;
    std::optional<std::string_view> hostID;
    if (host) hostID = host->bundleID;
    ProcessFallback fallback =
        processFallback(BundleIDPrefix::matchKey(label, pathHasXPCComponent(executablePath.value_or("")), hostID));
    const PubLog& log = PubLog::flow();
    auto fallingTo = [&] {
        return std::string(fallback.isDefault() ? "default" : "prefix rule") + " mode=" +
               std::string(modeWord(fallback.target));
    };

    if (index_->isDisabled(ruleID)) {
        log.debugDeferred([&] {
            return labelText(label) + " rule " + ruleID.uuidString() + " disabled (bad direct filter); falling to " +
                   fallingTo();
        });
        return fallbackDecision(decision, fallback, label, ruleID);
    }
    const CompiledFilter* filter = index_->filter(ruleID);
    if (!filter || filter->isEmpty()) return decision;

    std::vector<std::string> names;
    if (nameHint) {
        names.emplace_back(*nameHint);
    } else if (parseIPv4Address(*destinationHost) || destinationHost->find(':') != std::string_view::npos) {
        names = environment_->candidateHostnames(std::string(label), std::string(*destinationHost), environment_->now());
    }
    auto endpoint = [&] { return std::string(*destinationHost) + ":" + std::to_string(*port); };
    auto firstThree = [&](auto&& keep) {
        std::string list;
        std::size_t taken = 0;
        for (const auto& name : names) {
            if (taken == 3) break;
            if (!keep(name)) continue;
            if (taken++ > 0) list += ",";
            list += name;
        }
        return list;
    };

    auto match = filter->matches(*destinationHost, *port, names);
    if (match) {
        if (!match->attributedName) return decision;
        const std::string& via = *match->attributedName;
        log.debugDeferred([&] {
            std::string line = labelText(label) + " filter hit rule " + ruleID.uuidString() + " for " + endpoint() + " via=" + via;
            if (names.size() >= 2) {
                std::string lowerVia = unicode::lowercased(via);
                line += " (other candidates=" +
                        firstThree([&](const std::string& name) { return unicode::lowercased(name) != lowerVia; }) + ")";
            }
            return line;
        });
        decision.matchedVia = via;
        return decision;
    }
    log.debugDeferred([&] {
        std::string attributed = names.empty() ? "-" : firstThree([](const std::string&) { return true; });
        return labelText(label) + " filter miss on rule " + ruleID.uuidString() + " for " + endpoint() +
               " (attributed=" + attributed + "); falling to " + fallingTo();
    });
    return fallbackDecision(decision, fallback, label, ruleID);
}

FlowRoute RuleStore::fallbackRoute(const ProcessFallback& fallback) {
    std::optional<RouteTarget> target;
    if (fallback.target.isEntry()) {
        if (auto resolution = resolveOutbound(fallback.target.entryID(), false)) target = std::move(resolution->target);
    }
    return FlowRoute::fromMode(modeOf(fallback.target), target);
}

bool RuleStore::hasTargetFilter(const std::optional<UUID>& ruleID) const {
    return ruleID && index_->hasTargetFilter(*ruleID);
}

RuleTargetKind RuleStore::ruleTargetKind(const UUID& ruleID) const {
    const AppRuleDTO* found = rule(ruleID);
    if (!found) return RuleTargetKind::noSuchRule;
    if (found->target.isEntry()) return RuleTargetKind::entry;
    return found->target.isDirect() ? RuleTargetKind::direct : RuleTargetKind::block;
}

std::optional<RuleStore::FilteredDirectUDPContext> RuleStore::filteredDirectUDPContext(const FlowDecision& decision) {
    if (!decision.route.isDirect() || !decision.matchedRuleID || !hasTargetFilter(decision.matchedRuleID)) return std::nullopt;
    FlowRoute fallback = fallbackRoute(processFallbackOf(decision));
    if (fallback.isDirect()) return std::nullopt;
    FilteredDirectUDPContext context;
    if (const CompiledFilter* filter = index_->filter(*decision.matchedRuleID)) context.filter = *filter;
    context.defaultMode = fallback.isBlock() ? ProxyMode::block : ProxyMode::proxy;
    context.defaultReach = muvelo::privateNetworkReach(fallback);
    return context;
}

std::optional<RuleStore::FilteredBlockUDPContext> RuleStore::filteredBlockUDPContext(const FlowDecision& decision) {
    if (!decision.route.isBlock() || !decision.matchedRuleID) return std::nullopt;
    const CompiledFilter* filter = index_->filter(*decision.matchedRuleID);
    if (!filter || filter->isEmpty()) return std::nullopt;
    FlowRoute fallback = fallbackRoute(processFallbackOf(decision));
    FilteredBlockUDPContext context;
    context.filter = *filter;
    context.defaultMode = fallback.mode();
    if (const auto* proxy = std::get_if<FlowRoute::Proxy>(&fallback.value)) context.defaultProxy = proxy->_0;
    return context;
}

RuleStore::UDPFilterContext RuleStore::udpFilterContext(const FlowDecision& decision, std::optional<UUID> pumpProxyID) {
    UDPFilterContext context;
    context.pumpProxyID = pumpProxyID;
    const CompiledFilter* filter = decision.matchedRuleID ? index_->filter(*decision.matchedRuleID) : nullptr;
    context.filter = filter ? *filter : CompiledFilter::empty();
    FlowRoute fallback = fallbackRoute(processFallbackOf(decision));
    using DefaultRoute = FilteredProxyUDPRoutePolicy::DefaultRoute;
    if (const auto* proxy = fallback.proxyProfile()) {
        context.defaultRoute = DefaultRoute::through(proxy->id);
    } else if (const auto* entry = fallback.directEntryRecord()) {
        context.defaultRoute = DefaultRoute::through(entry->id);
    } else {
        context.defaultRoute = fallback.isDirect() ? DefaultRoute::direct() : DefaultRoute::block();
    }
    return context;
}

ResolvedFlowVerdict RuleStore::refreshDecision(const FlowDecision& decision) {
    bool filtered = hasTargetFilter(decision.matchedRuleID);
    FlowRoute fallback = fallbackRoute(processFallbackOf(decision));
    ResolvedFlowVerdict verdict;
    verdict.intercept = InterceptVerdict::forRoute(decision.route.mode(), filtered, fallback.isDirect());
    if (decision.route.isDirect() && !decision.groups.empty() && isRuleLevel(decision.matchLevel)) {
        verdict.intercept.tcp = true;
        verdict.intercept.udp = true;
    }
    verdict.privateReach = muvelo::privateNetworkReach(decision.route);
    if (filtered) verdict.privateReach = verdict.privateReach.widened(muvelo::privateNetworkReach(fallback));
    verdict.killSwitchHolds = decision.killSwitch;
    bool fromNoRule = !decision.matchLevel || *decision.matchLevel == MatchLevel::defaultRule ||
                      *decision.matchLevel == MatchLevel::filterMissFallback ||
                      *decision.matchLevel == MatchLevel::discoveryFallback;
    verdict.takesSystemProxyRequests = fromNoRule ? !decision.route.isDirect() : true;
    return verdict;
}

bool RuleStore::reevaluateFallback(const FlowDecision& decision) {
    bool fallbackIsDirect = fallbackRoute(processFallbackOf(decision)).isDirect();
    return decision.requiresInterception([this](const UUID& id) { return ruleTargetKind(id); },
                                         [this](const UUID& id) { return hasTargetFilter(id); }, fallbackIsDirect);
}

} // namespace muvelo
