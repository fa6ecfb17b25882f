#pragma once

// The rule store's synchronous projection for callers that cannot wait for its actor: path,
// identifier and prefix verdicts, the default, the proxy-server paths, the extension's own
// destinations and the proxy server names. Every change publishes one immutable set of parts, taken
// by a reader as one reference: all it reads comes from the same publication, and a flow's decision
// pays one reference count for it.

#include "extension/decision/PathVerdict.h"
#include "extension/decision/ResolvedFlowVerdict.h"
#include "shared/model/BundleIDPrefix.h"
#include "extension/rules/OutboundResolution.h"
#include "extension/decision/PrivateNetworkReach.h"
#include "extension/rules/RuleIndex.h"
#include "extension/rules/StringKeys.h"
#include "shared/ipc/OwnMeasurementDestinations.h"
#include "shared/model/OutboundReference.h"
#include "shared/model/ProxyMode.h"
#include "shared/options/HopPortSet.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace muvelo {

// A flow's rule decision read from the snapshot: the rule its app matched and the outbound it
// takes, before the outbound is resolved to a route. Views point into the snapshot's index and the
// arguments of the call.
struct SnapshotRuleDecision {
    RuleIndex::Match match;  // no rule: the default rule decides
    // Set when the destination missed the matched rule's Target Hosts or the rule is disabled: the
    // flow then takes the prefix rule covering the app (fallbackRule) or the default.
    const AppRuleDTO* fellFrom = nullptr;
    const AppRuleDTO* fallbackRule = nullptr;
    OutboundReference target = OutboundReference::direct();
    bool killSwitch = false;
    // The further name that the decisive Target Hosts hit came through, as its position in the
    // names given.
    std::optional<std::size_t> matchedVia;

    bool isDefault() const { return !match.rule || (fellFrom && !fallbackRule); }
};

// An outbound entry's proxy route as the store resolves it, published where resolving it again needs
// none of the store's run-time state: no balancing pick, no group tested on use, no failure to
// report.
struct PublishedEntryRoute {
    FlowRoute route;
    std::vector<ProxyGroupDTO> groups;  // the select groups it passes, outermost first
};

struct ProxyServerNames {
    std::set<std::string> names;
    friend bool operator==(const ProxyServerNames&, const ProxyServerNames&) = default;
};

class SnapshotState {
public:
    struct PathEntry {
        std::string path;
        std::string containmentPrefix;
        bool hasActiveRule = false;
        PrivateNetworkReach privateReach;
        bool spawnedProcessesInherit = false;
        bool hasFilter = false;
        bool killSwitch = false;
        friend bool operator==(const PathEntry&, const PathEntry&) = default;
    };
    struct IdentifierRule {
        bool hasActiveRule = false;
        PrivateNetworkReach privateReach;
        bool spawnedProcessesInherit = false;
        bool hasFilter = false;
        bool killSwitch = false;
        friend bool operator==(const IdentifierRule&, const IdentifierRule&) = default;
    };
    struct PrefixRule {
        ProxyMode mode = ProxyMode::direct;
        PrivateNetworkReach privateReach;
        bool holdsKillSwitch = false;
        friend bool operator==(const PrefixRule&, const PrefixRule&) = default;
    };
    struct Rules {
        std::vector<PathEntry> entries;  // longest path first
        PathPrefixTable<std::size_t> entryByPath;  // the first entry of each path
        std::shared_ptr<const RuleIndex> index = std::make_shared<const RuleIndex>();
        bool anyRuleInheritsSpawnedProcesses = false;
        PrefixRuleTable<PrefixRule> prefixRules;
        TextMap<IdentifierRule> identifierRules;
        bool hasInterceptingIdentifierRules = false;
        std::map<std::string, std::string, std::less<>> appLocations;  // resolved path to identifier
        std::unordered_map<UUID, PublishedEntryRoute> entryRoutes;
    };
    struct Default {
        ProxyMode mode = ProxyMode::direct;
        PrivateNetworkReach privateReach;
        OutboundReference target = OutboundReference::direct();
    };

    const std::vector<PathEntry>& entries() const { return rules().entries; }
    ProxyMode defaultMode() const { return defaults().mode; }
    const PrivateNetworkReach& defaultPrivateReach() const { return defaults().privateReach; }
    const std::set<std::string, std::less<>>& proxyServerPaths() const { return *parts_->proxyServerPaths; }
    bool anyRuleInheritsSpawnedProcesses() const { return rules().anyRuleInheritsSpawnedProcesses; }
    const PrefixRuleTable<PrefixRule>& prefixRules() const { return rules().prefixRules; }
    const TextMap<IdentifierRule>& identifierRules() const { return rules().identifierRules; }
    bool hasInterceptingIdentifierRules() const { return rules().hasInterceptingIdentifierRules; }
    const std::map<std::string, std::string, std::less<>>& appLocations() const { return rules().appLocations; }
    // The destinations of the app's own measurements: the built-in ones, the proxies' endpoints and
    // hop ports, the subscription servers.
    const OwnMeasurementDestinations& ownMeasurement() const { return *parts_->ownMeasurement; }
    const ProxyServerNames& proxyServerNames() const { return *parts_->proxyServerNames; }
    // The entry's published proxy route; none when only the store can resolve it.
    const PublishedEntryRoute* entryRoute(const UUID& entryID) const;
    // The port of a proxy this machine serves itself (a flow routed there may loop).
    bool isLocalProxyPort(std::uint16_t port) const { return parts_->localProxyPorts->contains(port); }

    // The first entry, longest first, that is the path or contains it.
    PathVerdict pathVerdict(std::string_view path, const PrivateNetworkReach* fallbackReach = nullptr) const;
    std::optional<PathVerdict> identifierVerdict(std::string_view identifier,
                                                 const PrivateNetworkReach* fallbackReach = nullptr) const;
    // The prefix rule for the match key, else the default.
    SnapshotFallback fallback(std::optional<std::string_view> matchKey) const;

    // The rule index the store published with this state.
    const RuleIndex& ruleIndex() const { return *rules().index; }
    // Whether a rule in force holds its app with the kill switch.
    bool holdsAppsWithKillSwitch() const { return ruleIndex().holdsAppsWithKillSwitch(); }
    // The rule decision for a flow on the caller's thread, the same as the store's: its app's rule
    // by levels, then, with a destination and port, the rule's Target Hosts with `names` as the
    // destination's further names. No allocation once the executable path's link resolution is
    // memoised. The Discovery fallback of an app without a rule is the caller's to apply.
    SnapshotRuleDecision decide(std::string_view label, std::optional<std::string_view> executablePath,
                                std::optional<std::string_view> scriptPath, const std::optional<HostIdentity>& host,
                                std::optional<std::string_view> destinationHost = std::nullopt,
                                std::optional<std::uint16_t> port = std::nullopt,
                                std::span<const std::string> names = {}, bool logsMatch = true) const;
    // The same decision from a match the caller already made with ruleIndex().match().
    SnapshotRuleDecision decideMatched(RuleIndex::Match match, std::string_view label,
                                       std::optional<std::string_view> executablePath,
                                       const std::optional<HostIdentity>& host,
                                       std::optional<std::string_view> destinationHost,
                                       std::optional<std::uint16_t> port, std::span<const std::string> names) const;

private:
    friend class RuleStoreSnapshot;
    // One publication. Each part is shared with the publications before and after it that did not
    // change it.
    struct Parts {
        std::shared_ptr<const Rules> rules;
        std::shared_ptr<const Default> defaults;
        std::shared_ptr<const std::set<std::string, std::less<>>> proxyServerPaths;
        std::shared_ptr<const OwnMeasurementDestinations> ownMeasurement;
        std::shared_ptr<const ProxyServerNames> proxyServerNames;
        std::shared_ptr<const std::set<std::uint16_t>> localProxyPorts;
    };
    const Rules& rules() const { return *parts_->rules; }
    const Default& defaults() const { return *parts_->defaults; }
    std::shared_ptr<const Parts> parts_;
};

class RuleStoreSnapshot {
public:
    struct PathCandidate {
        std::string path;
        bool hasActiveRule = false;
        PrivateNetworkReach privateReach;
        bool spawnedProcessesInherit = false;
        bool hasFilter = false;
        bool killSwitch = false;
    };

    RuleStoreSnapshot();
    RuleStoreSnapshot(const RuleStoreSnapshot&) = delete;
    RuleStoreSnapshot& operator=(const RuleStoreSnapshot&) = delete;

    // The current state: an immutable value, read without further locking. Taking it costs one
    // reference count.
    SnapshotState state() const;

    // Resolves the candidates' paths and the located apps, then swaps the rule part and the default.
    void rebuild(const std::vector<PathCandidate>& candidates, ProxyMode defaultMode, PrivateNetworkReach defaultReach,
                 bool anyRuleInheritsSpawnedProcesses, PrefixRuleTable<SnapshotState::PrefixRule> prefixRules,
                 TextMap<SnapshotState::IdentifierRule> identifierRules,
                 bool hasInterceptingIdentifierRules,
                 const std::map<std::string, std::vector<std::string>>& appLocations,
                 std::shared_ptr<const RuleIndex> index = nullptr,
                 OutboundReference defaultTarget = OutboundReference::direct(),
                 std::unordered_map<UUID, PublishedEntryRoute> entryRoutes = {});
    // The proxy routes of the outbounds that resolve without run-time state, for rebuild.
    static std::unordered_map<UUID, PublishedEntryRoute> publishedEntryRoutes(
        const OutboundResolution& outbounds, const OutboundResolution::MemberChoices& choices);
    void setLocalProxyPorts(std::set<std::uint16_t> ports);
    void setProxyServerPaths(std::set<std::string, std::less<>> paths);
    void setOwnMeasurement(OwnMeasurementDestinations destinations);
    void setProxyServerNames(ProxyServerNames names);
    void setDefault(ProxyMode mode, PrivateNetworkReach reach, OutboundReference target = OutboundReference::direct());

    bool isProxyServerPath(std::string_view path) const;
    std::optional<std::string> appLocation(std::string_view path) const;

private:
    using Parts = SnapshotState::Parts;
    // Copies the current parts, lets `change` replace some, publishes the result.
    template <class Change>
    void publish(Change&& change);

    std::mutex publishLock_;  // one writer at a time, so no change is lost between copy and publish
    std::atomic<std::shared_ptr<const Parts>> current_;
};

} // namespace muvelo
