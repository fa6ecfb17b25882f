#pragma once

// The extension's one owner of the routing the app sends: proxies, direct entries, per-app rules,
// policy groups, the default rule, the local proxy-server programs. An actor: every operation below
// runs on its queue, from start to end without suspending, so a change and all its follow-up steps
// (index, snapshot, local proxies, pending decisions, group tester, live relays) finish before any
// other operation looks at the state. Callers hop on with run() (coroutines) or perform() (threads
// that may block); readers that cannot wait read RuleStoreSnapshot instead, and a status reply
// reads status().

#include "extension/decision/FlowDecision.h"
#include "extension/rules/RuleOrder.h"
#include "extension/identity/AppIdentity.h"
#include "shared/model/BundleIDPrefix.h"
#include "shared/filters/CompiledFilter.h"
#include "extension/rules/OutboundResolution.h"
#include "extension/rules/PolicyGroups.h"
#include "extension/decision/PrivateNetworkReach.h"
#include "extension/rules/RuleIndex.h"
#include "extension/rules/RuleStoreEnvironment.h"
#include "extension/rules/RuleStoreSnapshot.h"
#include "extension/rules/RuleStoreStatus.h"
#include "extension/rules/StringKeys.h"
#include "extension/rules/SymlinkPaths.h"
#include "platform/runtime/Actor.h"
#include "shared/ipc/LenientProxyList.h"
#include "shared/ipc/OwnMeasurementDestinations.h"
#include "shared/ipc/RoutingConfiguration.h"
#include "shared/model/AppRuleDTO.h"
#include "shared/model/DirectEntryDTO.h"
#include "shared/model/OutboundReference.h"
#include "shared/model/ProxyGroupDTO.h"
#include "shared/model/ProxyProfileDTO.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace muvelo {

// The serving-gate session whose configuration sync the store applied last.
struct RuleStoreOwnership {
    std::optional<std::uint64_t> tunnelSession;
    friend bool operator==(const RuleStoreOwnership&, const RuleStoreOwnership&) = default;
};

// Where a flow goes when the rule it matched does not apply to its destination: the prefix rule
// that covers the app, or the default rule.
struct ProcessFallback {
    OutboundReference target;
    std::optional<UUID> ruleID;
    bool killSwitch = false;

    bool isDefault() const { return !ruleID; }
    friend bool operator==(const ProcessFallback&, const ProcessFallback&) = default;
};

class RuleStore : public platform::runtime::Actor {
public:
    // A UDP flow whose rule sends it direct, but only to its Target Hosts.
    struct FilteredDirectUDPContext {
        std::optional<CompiledFilter> filter;  // absent for a disabled rule
        ProxyMode defaultMode = ProxyMode::block;
        PrivateNetworkReach defaultReach;
        friend bool operator==(const FilteredDirectUDPContext&, const FilteredDirectUDPContext&) = default;
    };
    // A UDP flow whose rule blocks only its Target Hosts.
    struct FilteredBlockUDPContext {
        CompiledFilter filter;
        ProxyMode defaultMode = ProxyMode::block;
        std::optional<SharedProxyProfile> defaultProxy;
        friend bool operator==(const FilteredBlockUDPContext&, const FilteredBlockUDPContext&) = default;
    };
    // A UDP flow carried by the datagram pump of a proxy rule.
    struct UDPFilterContext {
        std::optional<UUID> pumpProxyID;
        CompiledFilter filter;
        FilteredProxyUDPRoutePolicy::DefaultRoute defaultRoute;
        friend bool operator==(const UDPFilterContext&, const UDPFilterContext&) = default;
    };

    explicit RuleStore(std::shared_ptr<RuleStoreEnvironment> environment);
    ~RuleStore();
    RuleStore(const RuleStore&) = delete;
    RuleStore& operator=(const RuleStore&) = delete;

    // Runs `body(store)` on the actor and returns its result.
    template <class F>
    auto run(F body) {
        return isolated([this, body = std::move(body)]() mutable { return body(*this); });
    }
    // The same from a thread that may block (never from the store's own queue's target threads
    // while they wait on it): inline when already on the actor.
    template <class F>
    auto perform(F&& body) {
        return queue().syncOrInline([&] { return body(*this); });
    }

    // ---- Configuration ----
    // Applies the configuration when `session` is the serving gate's live session; false otherwise,
    // with nothing changed.
    bool syncConfiguration(const RoutingConfiguration& configuration, std::uint64_t session);
    void replaceConfiguration(const RoutingConfiguration& configuration);
    void reportUnreadablePasswords(const std::vector<ProxyProfileDTO>& proxies, bool replacingAll);
    // A stopped tunnel starts afresh: each proxy still unreadable then is reported again.
    void forgetUnreadablePasswordReports();
    void updateProxy(const ProxyProfileDTO& proxy);
    void deleteProxy(const UUID& id);
    void syncRules(const std::vector<AppRuleDTO>& rules);
    void updateRule(const AppRuleDTO& rule);
    void deleteRule(const UUID& id);
    void syncDefaultRule(const OutboundReference& target);
    void rebuildDecisionCache();
    void checkPrivateNetworkRoutes(const ProxyProfileDTO& proxy);
    // The match counts live in status(): these three may be called from any thread.
    void countMatch(const UUID& ruleID) { status_.countMatch(ruleID); }
    // The counts since the previous call; the store starts counting afresh.
    std::unordered_map<UUID, std::int64_t> takeMatchCounts() { return status_.takeMatchCounts(); }
    // Counts taken for a reply that was never sent go back, added to those counted since.
    void returnMatchCounts(const std::unordered_map<UUID, std::int64_t>& counts) { status_.returnMatchCounts(counts); }
    const AppRuleDTO* rule(const UUID& id) const;
    // The symbolic-link resolution of a path, memoised until the next index build.
    std::string resolvedPath(std::string_view path) const;

    // ---- Local proxy servers ----
    bool learnProxyServerPath(std::string_view executablePath);
    void rebuildProxyServerPaths();
    void refreshLocalProxyPorts();
    void publishProxyEndpoints();
    bool isProxyServer(std::string_view executablePath);
    bool isLocalProxyPort(std::uint16_t port) const;

    // ---- Index ----
    void rebuildIndex();
    void publishSnapshot();
    TextMap<SnapshotState::IdentifierRule> identifierRules();
    ProcessFallback processFallback(std::optional<std::string_view> bundleID) const;
    void reresolveSymlinkedRulePaths();
    void refreshSymlinkWatch();

    // ---- Outbounds ----
    std::optional<ProxyGroupResolution::Resolved> resolveOutbound(const std::optional<UUID>& id, bool noteUse);
    PrivateNetworkReach privateNetworkReach(const OutboundReference& target);
    // The decision for an app that no rule covers: the default rule, and the Discovery fallback.
    FlowDecision verdict(std::string_view label);
    // Whether a rule in force holds its app with the kill switch (enabled, under an enabled parent,
    // not sending it direct): a flow whose program cannot be found may then be one of those apps'.
    bool holdsAppsWithKillSwitch() const;
    void reportMissingProxy(const std::optional<UUID>& proxyID, const std::optional<UUID>& ruleID,
                            bool isDiscoveryFallback);
    // The bundle identifier and main rule of the innermost registered path that holds `path`.
    std::optional<std::pair<std::string, const AppRuleDTO*>> mainRuleForPath(std::string_view path) const;
    SharedProxyProfile resolveProxyChain(const SharedProxyProfile& proxy);
    void reportChainFailure(const ProxyChainResolution::Failure& failure, const ProxyProfileDTO& proxy);

    // ---- Policy groups ----
    void noteGroupUses(const std::vector<ProxyGroupDTO>& groups);
    void reportGroupFailure(const ProxyGroupResolution::Failure& failure);
    void applyGroupTestResults(std::unordered_map<UUID, OutboundReference> choices,
                               std::unordered_map<UUID, std::vector<OutboundReference>> candidates);
    FlowDecision resolveRoute(FlowDecision decision, std::optional<std::string_view> host, std::string_view app);
    std::set<UUID> changedGroupIDs(const ProxyGroupMap& previous) const;
    void handleMemberSwitches(const std::set<UUID>& ids);
    void resetGroupState();
    // The member each enabled group routes through now, as the group tester reads it.
    std::unordered_map<UUID, OutboundReference> currentGroupMembers() const;

    // ---- Read from any thread ----
    // The match counts, and the group members as of the last publication.
    RuleStoreStatus& status() { return status_; }

    // ---- Matching ----
    // `logsMatch` false: the flow's match was already said (read off the published snapshot).
    FlowDecision matchRule(std::string_view label, std::optional<std::string_view> executablePath,
                           std::optional<std::string_view> scriptPath, const std::optional<HostIdentity>& host,
                           bool logsMatch = true);
    // As matchRule, writing nothing: for answers that only prepare flows' decisions (the pending-flow
    // cache), so that each flow's own decision is the one that says how it matched.
    FlowDecision matchRuleQuietly(std::string_view label, std::optional<std::string_view> executablePath,
                                  std::optional<std::string_view> scriptPath, const std::optional<HostIdentity>& host);
    FlowDecision matchHostFilters(std::string_view label, std::optional<std::string_view> executablePath,
                                  std::optional<std::string_view> scriptPath, const std::optional<HostIdentity>& host,
                                  std::optional<std::string_view> destinationHost, std::optional<std::uint16_t> port,
                                  std::optional<std::string_view> nameHint, bool logsMatch = true);
    std::optional<FilteredDirectUDPContext> filteredDirectUDPContext(const FlowDecision& decision);
    std::optional<FilteredBlockUDPContext> filteredBlockUDPContext(const FlowDecision& decision);
    UDPFilterContext udpFilterContext(const FlowDecision& decision, std::optional<UUID> pumpProxyID);
    ResolvedFlowVerdict refreshDecision(const FlowDecision& decision);
    bool reevaluateFallback(const FlowDecision& decision);
    FlowRoute fallbackRoute(const ProcessFallback& fallback);
    bool hasTargetFilter(const std::optional<UUID>& ruleID) const;
    RuleTargetKind ruleTargetKind(const UUID& ruleID) const;

    // ---- State, read on the actor ----
    const RuleStoreOwnership& ownership() const { return ownership_; }
    // The rule index in force; it stays valid for its holder after the store replaces it.
    const std::shared_ptr<const RuleIndex>& index() const { return index_; }
    // The proxies, direct entries and groups in force.
    const OutboundResolution& outbounds() const { return outbounds_; }

private:
    struct Resolution;
    FlowRoute routeOfTarget(const OutboundReference& target);
    // Reports the chain failures and notes the group uses a resolution met.
    void notePassages(const std::vector<OutboundResolution::Passage>& passages);
    // Drops the member choices and balancing of the groups whose members or kind changed.
    void forgetChangedGroups(const ProxyGroupMap& previous);
    FlowDecision decideFor(const AppRuleDTO& rule, std::string_view label);
    FlowDecision fallbackDecision(const FlowDecision& matched, const ProcessFallback& fallback, std::string_view label,
                                  const UUID& ruleID);
    ProcessFallback processFallbackOf(const FlowDecision& decision) const;
    void startGroupTesterUpdate();
    FlowDecision decisionOf(const RuleIndex::Match& match, std::string_view label);

    std::shared_ptr<RuleStoreEnvironment> environment_;

    // Proxies, direct entries and groups; the member choices and balancing below change between
    // configurations, so they stay here and each resolution is handed them.
    OutboundResolution outbounds_;
    std::vector<OwnMeasurementDestinations::Endpoint> subscriptionEndpoints_;
    std::map<std::string, std::vector<std::string>> appLocations_;
    std::unordered_map<UUID, AppRuleDTO> rules_;
    RuleOrder ruleOrder_;
    OutboundResolution::MemberChoices groupChoices_;
    std::unordered_map<UUID, std::vector<OutboundReference>> groupCandidates_;
    ProxyGroupBalancer balancer_;
    ProxyGroupUseThrottle groupUses_;
    std::unordered_set<UUID> reportedGroupFailures_;
    std::unordered_set<UUID> reportedChainFailures_;
    std::set<std::optional<UUID>> reportedUnresolvedProxyIDs_;
    // Set while matchRuleQuietly runs: the match and the default verdict write nothing.
    bool quiet_ = false;
    // The proxy entries of the configuration that could not be read (their placeholders block).
    std::unordered_map<UUID, UndecodableProxy> undecodableProxies_;
    // " references missing/disabled proxy", or for an entry that could not be read, the entry's name
    // and why.
    std::string missingProxyText(const std::optional<UUID>& id) const;
    std::unordered_set<UUID> reportedUnreadablePasswordProxyIDs_;
    std::shared_ptr<const RuleIndex> index_;
    RuleStoreStatus status_;
    OutboundReference defaultTarget_ = OutboundReference::direct();
    std::set<std::string, std::less<>> proxyServerPaths_;
    std::set<std::string, std::less<>> detectedProxyServerPaths_;
    std::set<std::string, std::less<>> learnedProxyServerPaths_;
    std::set<std::uint16_t> localProxyPorts_;
    SymlinkTargetHistory symlinkTargetHistory_;
    std::set<std::string> watchedSymlinkDirectories_;
    std::uint64_t filterSnapshotVersion_ = 0;
    RuleStoreOwnership ownership_;
};

} // namespace muvelo
