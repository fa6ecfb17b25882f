#pragma once

// The rule store's synchronous projection for callers that cannot wait for its actor: path,
// identifier and prefix verdicts, the default, the proxy-server paths, the extension's own
// destinations and the proxy server names. Published in five independent parts; each part is an
// immutable value swapped under one lock, so a reader sees every part whole.

#include "extension/decision/PathVerdict.h"
#include "extension/decision/ResolvedFlowVerdict.h"
#include "extension/identity/BundleIDPrefix.h"
#include "extension/rules/PrivateNetworkReach.h"
#include "extension/rules/StringKeys.h"
#include "shared/ipc/OwnMeasurementDestinations.h"
#include "shared/model/ProxyMode.h"
#include "shared/options/HopPortSet.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace muvelo {

// The destinations the extension itself contacts: proxy endpoints, XHTTP download servers,
// subscription servers, hop ports. Hosts are normalised (lower case, no enclosing brackets, no
// trailing dot).
struct OwnMeasurementTargets {
    struct Endpoint {
        std::string host;
        std::int64_t port = 0;
        friend auto operator<=>(const Endpoint&, const Endpoint&) = default;
    };
    std::set<Endpoint> endpoints;
    std::set<std::string> names;
    std::map<std::string, HopPortSet> hopPorts;

    // Built-in measurement endpoints, then the proxy and subscription endpoints.
    static OwnMeasurementTargets make(const std::vector<Endpoint>& proxyEndpoints,
                                      const std::vector<std::pair<std::string, HopPortSet>>& hopPorts,
                                      const std::vector<OwnMeasurementDestinations::Endpoint>& subscriptionEndpoints);
    static std::vector<Endpoint> builtIn();
    static std::string normalizedHost(std::string_view host);
    friend bool operator==(const OwnMeasurementTargets&, const OwnMeasurementTargets&) = default;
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
        bool anyRuleInheritsSpawnedProcesses = false;
        PrefixRuleTable<PrefixRule> prefixRules;
        TextMap<IdentifierRule> identifierRules;
        bool hasInterceptingIdentifierRules = false;
        std::map<std::string, std::string, std::less<>> appLocations;  // resolved path to identifier
    };
    struct Default {
        ProxyMode mode = ProxyMode::direct;
        PrivateNetworkReach privateReach;
    };

    const std::vector<PathEntry>& entries() const { return rules_->entries; }
    ProxyMode defaultMode() const { return default_->mode; }
    const PrivateNetworkReach& defaultPrivateReach() const { return default_->privateReach; }
    const std::set<std::string, std::less<>>& proxyServerPaths() const { return *proxyServerPaths_; }
    bool anyRuleInheritsSpawnedProcesses() const { return rules_->anyRuleInheritsSpawnedProcesses; }
    const PrefixRuleTable<PrefixRule>& prefixRules() const { return rules_->prefixRules; }
    const TextMap<IdentifierRule>& identifierRules() const { return rules_->identifierRules; }
    bool hasInterceptingIdentifierRules() const { return rules_->hasInterceptingIdentifierRules; }
    const std::map<std::string, std::string, std::less<>>& appLocations() const { return rules_->appLocations; }
    const OwnMeasurementTargets& ownMeasurement() const { return *ownMeasurement_; }
    const ProxyServerNames& proxyServerNames() const { return *proxyServerNames_; }

    // The first entry, longest first, that is the path or contains it.
    PathVerdict pathVerdict(std::string_view path, const PrivateNetworkReach* fallbackReach = nullptr) const;
    std::optional<PathVerdict> identifierVerdict(std::string_view identifier,
                                                 const PrivateNetworkReach* fallbackReach = nullptr) const;
    // The prefix rule for the match key, else the default.
    SnapshotFallback fallback(std::optional<std::string_view> matchKey) const;

private:
    friend class RuleStoreSnapshot;
    std::shared_ptr<const Rules> rules_;
    std::shared_ptr<const Default> default_;
    std::shared_ptr<const std::set<std::string, std::less<>>> proxyServerPaths_;
    std::shared_ptr<const OwnMeasurementTargets> ownMeasurement_;
    std::shared_ptr<const ProxyServerNames> proxyServerNames_;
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

    static RuleStoreSnapshot& shared();
    RuleStoreSnapshot();
    RuleStoreSnapshot(const RuleStoreSnapshot&) = delete;
    RuleStoreSnapshot& operator=(const RuleStoreSnapshot&) = delete;

    // The current state: an immutable value, read without further locking.
    SnapshotState state() const;

    // Resolves the candidates' paths and the located apps, then swaps the rule part and the default.
    void rebuild(const std::vector<PathCandidate>& candidates, ProxyMode defaultMode, PrivateNetworkReach defaultReach,
                 bool anyRuleInheritsSpawnedProcesses, PrefixRuleTable<SnapshotState::PrefixRule> prefixRules,
                 TextMap<SnapshotState::IdentifierRule> identifierRules,
                 bool hasInterceptingIdentifierRules,
                 const std::map<std::string, std::vector<std::string>>& appLocations);
    void setProxyServerPaths(std::set<std::string, std::less<>> paths);
    void setOwnMeasurement(OwnMeasurementTargets destinations);
    void setProxyServerNames(ProxyServerNames names);
    void setDefault(ProxyMode mode, PrivateNetworkReach reach);

    bool isProxyServerPath(std::string_view path) const;
    std::optional<std::string> appLocation(std::string_view path) const;

private:
    mutable std::mutex lock_;
    SnapshotState state_;
};

} // namespace muvelo
