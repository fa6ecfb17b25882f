#include "extension/decision/PendingFlowsCache.h"

#include "platform/runtime/Task.h"
#include "shared/logging/PubLog.h"
#include "shared/runtime/InterpreterNames.h"
#include "shared/runtime/UnsetHooks.h"

#include <algorithm>

namespace muvelo {

namespace {

std::string tokenKey(std::span<const std::uint8_t> token) {
    return std::string(reinterpret_cast<const char*>(token.data()), token.size());
}

std::string_view lastPathComponent(std::string_view path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string hostChain(const std::optional<HostIdentity>& host) { return host ? host->withFurtherHosts() : std::string(); }

FlowPlan fromDecision(const CachedFlowDecision& decision, bool isUDP) {
    return FlowPlan{isUDP ? decision.shouldHandleUDP : decision.shouldHandleTCP, decision.shouldHandleUDP,
                    decision.servesDNS, decision.privateReach, decision.takesSystemProxyRequests};
}

} // namespace

CachedFlowDecision CachedFlowDecision::from(const ResolvedFlowVerdict& verdict) {
    return CachedFlowDecision{verdict.intercept.tcp,    verdict.intercept.udp,   verdict.intercept.servesDNS,
                              verdict.privateReach,     verdict.killSwitchHolds, verdict.takesSystemProxyRequests};
}

PendingFlowsCache::PendingFlowsCache(Seams seams) : seams_(std::move(seams)) {}

std::vector<std::string> PendingFlowsCache::Seams::unsetHooks() const {
    using namespace hooks;
    return unset<Seams>("PendingFlowsCache::Seams",
                        std::array{hook("rules", rules), hook("senders", senders), hook("executor", executor)});
}

std::vector<std::string> PendingFlowsCache::unsetHooks() const { return seams_.unsetHooks(); }

PendingFlowsCache::~PendingFlowsCache() { background_.closeUnlessClosed(); }

bool PendingFlowsCache::closeBackground(std::optional<std::chrono::nanoseconds> bound) { return background_.close(bound); }

std::int32_t PendingFlowsCache::auditTokenPID(std::span<const std::uint8_t> token) {
    if (token.size() < 24) return 0;
    std::uint32_t pid = 0;
    for (int i = 3; i >= 0; --i) pid = (pid << 8) | token[20 + static_cast<std::size_t>(i)];
    return static_cast<std::int32_t>(pid);
}

std::string PendingFlowsCache::holderKey(const CachedIdentity& identity) {
    std::string key = identity.effectiveIdentifier;
    key.push_back('\0');
    key += identity.executablePath;
    key.push_back('\0');
    key += '@';
    if (identity.host) key += identity.host->bundleID;
    return key;
}

// ---- Plans ----

FlowPlan PendingFlowsCache::plan(std::span<const std::uint8_t> token, std::optional<std::string_view> signing, bool isUDP) {
    std::lock_guard lock(lock_);
    const std::string key = tokenKey(token);
    if (auto it = identityCache_.find(key); it != identityCache_.end()) {
        touch(key);
        const CachedIdentity& identity = it->second;
        if (!identity.executablePath.empty() && seams_.rules->isProxyServerPath(identity.executablePath))
            return FlowPlan::unhandled();
        if (auto decision = decisionCache_.find(pendingDecisionKey(identity.effectiveIdentifier, identity.host));
            decision != decisionCache_.end())
            return fromDecision(decision->second, isUDP);
        std::string label = identity.effectiveIdentifier;
        startBackground(token, signing);
        FlowPlan plan = coldPlan(token, signing, true, isUDP);
        PubLog::flow().debugIdentityCachedDecisionMissing(label, plan.shouldHandleUDP);
        return plan;
    }
    if (signing && !signing->empty() && !isInterpreterName(*signing) && *signing != "a.out") {
        auto decision = decisionCache_.find(std::string(*signing));
        if (decision != decisionCache_.end() && (decision->second.shouldHandleTCP || decision->second.shouldHandleUDP)) {
            FlowPlan plan = fromDecision(decision->second, isUDP);
            store(key, CachedIdentity{std::string(*signing), {}, {}, std::nullopt});
            startBackground(token, signing);
            return plan;
        }
    }
    FlowPlan plan = coldPlan(token, signing, false, isUDP);
    startBackground(token, signing);
    return plan;
}

FlowPlan PendingFlowsCache::coldPlan(std::span<const std::uint8_t> token, std::optional<std::string_view> signing,
                                     bool known, bool isUDP) {
    ColdResolution cold = coldResolve(token, signing);
    const PubLog& log = PubLog::flow();
    const bool isProxyServer = cold.resolvedPath && seams_.rules->isProxyServerPath(*cold.resolvedPath);
    const bool specific = cold.verdict.coverage == RuleCoverage::specific;
    const bool directRule = cold.verdict.coverage == RuleCoverage::directRule;
    const ProxyMode mode = cold.fallback.mode;
    const bool discoveryIntercepts = seams_.rules->discoveryIntercepts();
    const bool defers = cold.fallback.isPrefixRule || !discoveryIntercepts;

    if (!known) {
        if (isProxyServer) {
            log.debugProxyServerBypass(isUDP, *cold.resolvedPath);
        } else if (cold.resolvedPath && specific) {
            log.debugSyncIntercept(isUDP, *cold.resolvedPath);
        } else if (!cold.resolvedPath && specific) {
            log.debugSyncInterceptMakerGone(isUDP, signing);
        } else if (!cold.resolvedPath && !isUDP && mode == ProxyMode::direct) {
            log.debugSyncInterceptMakerGonePid(token);
        }
    }

    bool tcp = true, udp = true, dns = true;
    if (isProxyServer) {
        tcp = udp = dns = false;
    } else if (cold.killSwitchMayHold) {
        // Whose flow it is cannot be told: taken, so that its decision keeps it off the direct path
        // a held app's flow must never take.
        dns = false;
    } else if (mode == ProxyMode::direct && (specific || defers)) {
        tcp = !cold.resolvedPath || specific || cold.awaitsResolution;
        udp = dns = specific;
    } else if (mode != ProxyMode::direct && specific) {
        tcp = udp = dns = true;
    } else if (directRule) {
        udp = cold.verdict.hasFilter && mode != ProxyMode::direct;
        dns = false;
    }

    if (!known && !isUDP && !isProxyServer && cold.awaitsResolution && cold.resolvedPath)
        log.debugSyncInterceptAppNotKnown(*cold.resolvedPath);

    FlowPlan plan;
    plan.shouldHandleUDP = udp;
    plan.servesDNS = dns;
    plan.privateReach = cold.verdict.privateReach;
    if (isProxyServer) {
        plan.takesSystemProxyRequests = false;
    } else {
        plan.takesSystemProxyRequests = cold.takesSystemProxyRequests(discoveryIntercepts);
    }
    plan.shouldHandle = isUDP ? udp : (known ? true : tcp);
    return plan;
}

ColdResolution PendingFlowsCache::coldResolve(std::span<const std::uint8_t> token, std::optional<std::string_view> signing) {
    const AppBundleLookup cached = [this](std::string_view appPath) -> std::optional<std::string> {
        auto it = appBundleIDs_.find(std::string(appPath));
        if (it == appBundleIDs_.end()) return std::nullopt;
        return it->second;
    };
    return seams_.senders->coldResolve(token, signing, cached);
}

std::optional<bool> ColdResolution::takesSystemProxyRequests(bool discoveryIntercepts) const {
    if (verdict.coverage != RuleCoverage::none || fallback.mode != ProxyMode::direct || fallback.isPrefixRule ||
        discoveryIntercepts)
        return true;
    if (awaitsResolution || identityOpen) return std::nullopt;
    return false;
}

// ---- Identities ----

void PendingFlowsCache::touch(const std::string& token) {
    auto it = std::find(identityAccessOrder_.begin(), identityAccessOrder_.end(), token);
    if (it != identityAccessOrder_.end()) identityAccessOrder_.erase(it);
    identityAccessOrder_.push_back(token);
}

void PendingFlowsCache::store(const std::string& token, CachedIdentity identity) {
    bool existed = identityCache_.contains(token);
    identityCache_.insert_or_assign(token, std::move(identity));
    if (existed) {
        touch(token);
        return;
    }
    while (identityCache_.size() > maxIdentityCacheSize && !identityAccessOrder_.empty()) {
        identityCache_.erase(identityAccessOrder_.front());
        identityAccessOrder_.pop_front();
    }
    identityAccessOrder_.push_back(token);
}

void PendingFlowsCache::startBackground(std::span<const std::uint8_t> token, std::optional<std::string_view> signing) {
    Bytes bytes(token.begin(), token.end());
    std::optional<std::string> signingText;
    if (signing) signingText = std::string(*signing);
    std::uint64_t version = cacheVersion_;
    if (!background_.begin()) return;
    platform::runtime::Task<>::spawn(seams_.executor,
                                     [this, bytes = std::move(bytes), signingText = std::move(signingText),
                                      version]() -> asio::awaitable<void> {
                                         platform::runtime::WorkCountEnd ended(background_);
                                         try {
                                             co_await resolveInBackground(bytes, signingText, version);
                                         } catch (...) {
                                             // A resolution that fails leaves the cache as it was.
                                         }
                                     });
}

void PendingFlowsCache::recordAppBundleIDs(const AppIdentity& identity) {
    std::vector<std::pair<std::string, std::string>> pairs;
    const auto& bundleID = identity.bundleID;
    if (!identity.scriptPath && bundleID && !bundleID->empty() && bundleID->find(':') == std::string::npos &&
        bundleID->find('*') == std::string::npos) {
        if (auto path = seams_.senders->enclosingAppBundlePath(identity.executablePath)) pairs.emplace_back(*path, *bundleID);
    }
    if (identity.host) {
        std::vector<const HostIdentity*> hosts{&*identity.host};
        for (const auto& further : identity.host->furtherHosts) hosts.push_back(&further);
        for (const auto* host : hosts)
            if (auto path = seams_.senders->enclosingAppBundlePath(host->executablePath)) pairs.emplace_back(*path, host->bundleID);
    }
    if (pairs.empty()) return;
    std::lock_guard lock(lock_);
    if (appBundleIDs_.size() > maxAppBundleIDs) appBundleIDs_.clear();
    for (auto& [path, id] : pairs) appBundleIDs_.insert_or_assign(std::move(path), std::move(id));
}

asio::awaitable<void> PendingFlowsCache::resolveInBackground(Bytes token, std::optional<std::string> signing,
                                                             std::uint64_t capturedVersion) {
    const PubLog& log = PubLog::flow();
    std::optional<AppIdentity> identity = co_await seams_.senders->identify(token, signing);
    if (!identity) {
        log.debug(PubLog::formatEvent("pending-flow-identity-unresolved", ""));
        co_return;
    }
    recordAppBundleIDs(*identity);
    const std::string label = identity->label();
    const std::string path = identity->executablePath;
    const std::string script = identity->scriptPath.value_or("");
    const std::string signingText = signing.value_or("nil");

    bool sharedBinary = (normalizedInterpreterName(lastPathComponent(path)).has_value() ||
                         identity->bundleID == std::optional<std::string>("org.python.python")) &&
                        script.empty();
    if (sharedBinary) {
        if (skipCacheWarningThrottle_.shouldLog("shared-binary-" + signingText))
            log.warning("Skip caching: shared binary without script path (signingID=" + signingText + ", path=" + path + ")");
        co_return;
    }
    if (path.empty()) {
        if (skipCacheWarningThrottle_.shouldLog("empty-path-" + signingText))
            log.warning("Skip caching: empty executablePath (proc_pidpath race, signingID=" + signingText + ")");
        co_return;
    }
    if (label == "a.out") {
        if (skipCacheWarningThrottle_.shouldLog("untrusted-id-" + label + "-" + path))
            log.warning("Skip caching: untrusted signing identifier (" + label + ", path=" + path + ")");
        co_return;
    }

    const std::optional<HostIdentity> host = identity->host;
    FlowDecision decision = co_await seams_.rules->matchRule(label, path, script, host);
    decision.bundleID = label;
    decision.executablePath = path;
    decision.hostProcess = host;
    const std::int32_t pid = auditTokenPID(token);
    const bool loop = co_await seams_.rules->routingLoop(decision, pid, path);
    const std::string key = tokenKey(token);
    const CachedIdentity cached{label, path, script, host};
    if (loop) {
        log.infoProxyServerBypass(label, path);
        bool stored = false;
        {
            std::lock_guard lock(lock_);
            if (cacheVersion_ == capturedVersion) {
                store(key, cached);
                stored = true;
            }
        }
        if (stored) {
            log.debugCachedProxyServerPass(label, path);
        } else {
            log.debugSkippedStaleCache(label);
        }
        co_return;
    }
    // The match is not counted here: the flow decision engine counts it once for this same flow.
    ResolvedFlowVerdict verdict = co_await seams_.rules->refreshDecision(decision);
    bool stored = false;
    {
        std::lock_guard lock(lock_);
        if (cacheVersion_ == capturedVersion) {
            store(key, cached);
            decisionCache_.insert_or_assign(pendingDecisionKey(label, host), CachedFlowDecision::from(verdict));
            stored = true;
        }
    }
    if (!stored) {
        log.debugSkippedStaleCache(label);
        co_return;
    }
    log.debugDeferred([&] {
        bool cli = !identity->bundleID || identity->bundleID->empty();
        std::string hostTag = host ? " [host=" + host->withFurtherHosts() + "]" : "";
        return "Cached: [" + label + "]" + (cli ? " [CLI]" : "") + hostTag + " \u2192 " +
               (verdict.intercept.tcp ? "handle" : "pass") + " (route=" + decision.route.logLabel() +
               ", hasRule=" + (decision.matchedRuleID ? "true" : "false") + ", path=" + path + ")";
    });
}

// ---- Other readers ----

std::pair<bool, std::optional<std::string>> PendingFlowsCache::killSwitchHolds(std::span<const std::uint8_t> token) {
    std::lock_guard lock(lock_);
    if (auto it = identityCache_.find(tokenKey(token)); it != identityCache_.end()) {
        const CachedIdentity& identity = it->second;
        std::optional<std::string> path;
        if (!identity.executablePath.empty()) path = identity.executablePath;
        if (path && seams_.rules->isProxyServerPath(*path)) return {false, path};
        if (auto decision = decisionCache_.find(pendingDecisionKey(identity.effectiveIdentifier, identity.host));
            decision != decisionCache_.end())
            return {decision->second.killSwitchHolds, path};
    }
    ColdResolution cold = coldResolve(token, std::nullopt);
    bool holds = false;
    switch (cold.verdict.coverage) {
    case RuleCoverage::none: holds = cold.fallback.isPrefixRule && cold.fallback.holdsKillSwitch; break;
    case RuleCoverage::specific: holds = cold.verdict.killSwitch; break;
    case RuleCoverage::directRule: holds = false; break;
    }
    return {holds, cold.resolvedPath};
}

std::optional<std::set<std::string>> PendingFlowsCache::holderKeys(std::span<const std::uint8_t> token) {
    std::lock_guard lock(lock_);
    auto it = identityCache_.find(tokenKey(token));
    if (it == identityCache_.end() || it->second.effectiveIdentifier.empty() || it->second.effectiveIdentifier == "a.out")
        return std::nullopt;
    return std::set<std::string>{holderKey(it->second)};
}

void PendingFlowsCache::clear() {
    std::lock_guard lock(lock_);
    decisionCache_.clear();
    identityCache_.clear();
    identityAccessOrder_.clear();
    ++cacheVersion_;
}

std::vector<CachedIdentity> PendingFlowsCache::identitySummaries() {
    std::lock_guard lock(lock_);
    std::map<std::pair<std::string, std::string>, CachedIdentity> groups;
    for (const auto& [token, identity] : identityCache_) {
        if (!identity.executablePath.empty() && seams_.rules->isProxyServerPath(identity.executablePath)) continue;
        auto [it, inserted] = groups.try_emplace({identity.effectiveIdentifier, hostChain(identity.host)}, identity);
        if (!inserted && it->second.executablePath.empty() && !identity.executablePath.empty()) it->second = identity;
    }
    std::vector<CachedIdentity> summaries;
    summaries.reserve(groups.size());
    for (auto& [key, identity] : groups) summaries.push_back(std::move(identity));
    return summaries;
}

void PendingFlowsCache::replaceDecisions(std::unordered_map<std::string, CachedFlowDecision> decisions) {
    std::lock_guard lock(lock_);
    decisionCache_ = std::move(decisions);
    ++cacheVersion_;
}

std::uint64_t PendingFlowsCache::cacheVersion() const {
    std::lock_guard lock(lock_);
    return cacheVersion_;
}

std::size_t PendingFlowsCache::identityCount() const {
    std::lock_guard lock(lock_);
    return identityCache_.size();
}

std::optional<CachedFlowDecision> PendingFlowsCache::decision(const std::string& key) const {
    std::lock_guard lock(lock_);
    auto it = decisionCache_.find(key);
    if (it == decisionCache_.end()) return std::nullopt;
    return it->second;
}

std::size_t PendingFlowsCache::appBundleIDCount() const {
    std::lock_guard lock(lock_);
    return appBundleIDs_.size();
}

} // namespace muvelo
