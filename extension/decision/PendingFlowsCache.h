#pragma once

// The synchronous answer to "take this new flow?" while the process behind it is still being
// identified: answers from known identities and their decisions, else from a cold resolution of
// what the rule snapshot can tell, and identifies the process in the background so that its later
// flows are answered from the cache. The rule store re-decides every known identity after each
// routing change and swaps the decisions in.

#include "extension/decision/FlowDecision.h"
#include "extension/identity/AppIdentity.h"
#include "extension/decision/CachedIdentity.h"
#include "extension/decision/PathVerdict.h"
#include "extension/decision/ResolvedFlowVerdict.h"
#include "platform/foundation/Bytes.h"
#include "platform/foundation/Date.h"
#include "platform/runtime/Awaitable.h"
#include "platform/runtime/WorkCount.h"
#include "shared/runtime/LogThrottle.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace muvelo {

struct CachedFlowDecision {
    bool shouldHandleTCP = false;
    bool shouldHandleUDP = false;
    bool servesDNS = false;
    PrivateNetworkReach privateReach;
    bool killSwitchHolds = false;
    bool takesSystemProxyRequests = false;

    static CachedFlowDecision from(const ResolvedFlowVerdict& verdict);
    friend bool operator==(const CachedFlowDecision&, const CachedFlowDecision&) = default;
};

// The provider's answer for one new flow.
struct FlowPlan {
    bool shouldHandle = false;
    bool shouldHandleUDP = false;
    bool servesDNS = false;
    PrivateNetworkReach privateReach;
    std::optional<bool> takesSystemProxyRequests;

    // The answer for a proxy-server executable: take nothing.
    static FlowPlan unhandled() { return {}; }
    friend bool operator==(const FlowPlan&, const FlowPlan&) = default;
};

// What the synchronous first-flow resolution found for a process.
struct ColdResolution {
    std::optional<std::string> resolvedPath;
    PathVerdict verdict;
    SnapshotFallback fallback;
    bool awaitsResolution = false;
    bool identityOpen = false;
    // No program could be read for the sender while a rule holds its app with the kill switch: the
    // flow may be a held app's.
    bool killSwitchMayHold = false;

    // Whether flows aimed at the system proxy are taken, given whether discovery intercepts; none
    // while the app's identification may still change the answer.
    std::optional<bool> takesSystemProxyRequests(bool discoveryIntercepts) const;
};

// The lookup a cold resolution is given: the bundle identifier the cache learnt for an app bundle path.
using AppBundleLookup = std::function<std::optional<std::string>(std::string_view appPath)>;

// What the pending-flow cache asks of the rules; they are reached through the rule store and its
// snapshot, which sit above it.
class PendingFlowRules {
public:
    virtual ~PendingFlowRules() = default;
    // The rule that covers the identity: label, executable path, script path (empty for none), host.
    virtual asio::awaitable<FlowDecision> matchRule(std::string label, std::string executablePath, std::string scriptPath,
                                                    std::optional<HostIdentity> host) = 0;
    virtual asio::awaitable<ResolvedFlowVerdict> refreshDecision(FlowDecision decision) = 0;
    // True when the process serves a local proxy that its own flow would loop into.
    virtual asio::awaitable<bool> routingLoop(FlowDecision decision, std::int32_t pid, std::string path) = 0;
    virtual bool isProxyServerPath(std::string_view path) = 0;
    // The connection logger's state: discovery on with a proxy or block fallback.
    virtual bool discoveryIntercepts() = 0;
};

// What the pending-flow cache asks about a flow's sender.
class PendingFlowSenders {
public:
    virtual ~PendingFlowSenders() = default;
    virtual asio::awaitable<std::optional<AppIdentity>> identify(Bytes auditToken, std::optional<std::string> signing) = 0;
    // What the rule snapshot tells of the sender at once, before it is identified.
    virtual ColdResolution coldResolve(std::span<const std::uint8_t> auditToken, std::optional<std::string_view> signing,
                                       const AppBundleLookup& cachedAppBundleID) = 0;
    virtual std::optional<std::string> enclosingAppBundlePath(std::string_view executablePath) = 0;
};

class PendingFlowsCache {
public:
    static constexpr std::size_t maxIdentityCacheSize = 1000;
    static constexpr std::size_t maxAppBundleIDs = 999;

    using AppBundleLookup = muvelo::AppBundleLookup;

    // What the cache reaches outside itself.
    struct Seams {
        std::shared_ptr<PendingFlowRules> rules;
        std::shared_ptr<PendingFlowSenders> senders;
        // Where the background identifications run.
        asio::any_io_executor executor;

        std::vector<std::string> unsetHooks() const;
    };

    explicit PendingFlowsCache(Seams seams);

    // The seams not given.
    std::vector<std::string> unsetHooks() const;
    // Waits for the background resolutions it started, unless closeBackground came first.
    ~PendingFlowsCache();
    // Starts no more background resolutions (a flow is then planned from what is known) and waits,
    // at most `bound`, for those running; true when they all ended.
    bool closeBackground(std::optional<std::chrono::nanoseconds> bound = std::nullopt);
    PendingFlowsCache(const PendingFlowsCache&) = delete;
    PendingFlowsCache& operator=(const PendingFlowsCache&) = delete;

    FlowPlan plan(std::span<const std::uint8_t> auditToken, std::optional<std::string_view> signingIdentifier, bool isUDP);
    // Whether the kill switch holds for the process, with its executable path.
    std::pair<bool, std::optional<std::string>> killSwitchHolds(std::span<const std::uint8_t> auditToken);
    std::optional<std::set<std::string>> holderKeys(std::span<const std::uint8_t> auditToken);
    void clear();
    std::vector<CachedIdentity> identitySummaries();
    void replaceDecisions(std::unordered_map<std::string, CachedFlowDecision> decisions);

    // The background identification of one token, as `plan` starts it.
    asio::awaitable<void> resolveInBackground(Bytes auditToken, std::optional<std::string> signingIdentifier,
                                              std::uint64_t capturedVersion);

    // For tests and diagnostics.
    std::uint64_t cacheVersion() const;
    std::size_t identityCount() const;
    std::optional<CachedFlowDecision> decision(const std::string& key) const;
    std::size_t appBundleIDCount() const;

    static std::string holderKey(const CachedIdentity& identity);
    // The process id at byte offset 20 of an audit token; 0 for a token under 24 bytes.
    static std::int32_t auditTokenPID(std::span<const std::uint8_t> auditToken);

private:
    struct PlanFlags;
    FlowPlan coldPlan(std::span<const std::uint8_t> token, std::optional<std::string_view> signing, bool known, bool isUDP);
    void touch(const std::string& token);
    void store(const std::string& token, CachedIdentity identity);
    void startBackground(std::span<const std::uint8_t> token, std::optional<std::string_view> signing);
    void recordAppBundleIDs(const AppIdentity& identity);
    // With the lock held.
    ColdResolution coldResolve(std::span<const std::uint8_t> token, std::optional<std::string_view> signing);

    Seams seams_;
    mutable std::mutex lock_;
    std::unordered_map<std::string, CachedFlowDecision> decisionCache_;
    std::unordered_map<std::string, CachedIdentity> identityCache_;  // keyed by the token's bytes
    std::deque<std::string> identityAccessOrder_;                     // least recently planned first
    std::unordered_map<std::string, std::string> appBundleIDs_;
    std::uint64_t cacheVersion_ = 0;

    LogThrottle skipCacheWarningThrottle_;

    platform::runtime::WorkCount background_;
};

} // namespace muvelo
