// The pending-flow cache over a real rule store: tested here, above both (the cache reaches the store
// only through the seams it is given).

#include "extension/decision/PendingFlowsCache.h"

#include "tests/support/RuleStoreSupport.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"
#include "tests/support/AuditTokens.h"

#include <algorithm>
#include <future>
#include <map>

namespace muvelo {
namespace {

using namespace testing_support;
using platform::runtime::Executor;
using platform::runtime::Task;

// Orders tokens byte by byte. g++ 12 at -O3 warns of an impossible memcmp bound in the three-way
// compare that std::less<Bytes> would use.
struct PendingCacheTokenOrder {
    bool operator()(const Bytes& a, const Bytes& b) const {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    }
};

struct CacheFixture : StoreFixture {
    // The rules over the fixture's store; its proxy servers are the loops.
    struct Rules final : PendingFlowRules {
        explicit Rules(CacheFixture& f) : f(f) {}
        CacheFixture& f;
        asio::awaitable<FlowDecision> matchRule(std::string label, std::string path, std::string script,
                                                std::optional<HostIdentity> host) override {
            auto match = [&](RuleStore& s) {
                std::optional<std::string_view> scriptArg;
                if (!script.empty()) scriptArg = script;
                return s.matchRule(label, path, scriptArg, host);
            };
            co_return co_await f.store.run(match);
        }
        asio::awaitable<ResolvedFlowVerdict> refreshDecision(FlowDecision decision) override {
            auto refresh = [&decision](RuleStore& s) { return s.refreshDecision(decision); };
            co_return co_await f.store.run(refresh);
        }
        asio::awaitable<bool> routingLoop(FlowDecision, std::int32_t, std::string path) override {
            co_return f.proxyServers.contains(path);
        }
        bool isProxyServerPath(std::string_view path) override { return f.proxyServers.contains(std::string(path)); }
        bool discoveryIntercepts() override { return false; }
    };
    // The fixture's identities, its cold resolution, and bundles ending at ".app/".
    struct Senders final : PendingFlowSenders {
        explicit Senders(CacheFixture& f) : f(f) {}
        CacheFixture& f;
        asio::awaitable<std::optional<AppIdentity>> identify(Bytes t, std::optional<std::string>) override {
            auto it = f.identities.find(t);
            if (it == f.identities.end()) co_return std::nullopt;
            co_return it->second;
        }
        ColdResolution coldResolve(std::span<const std::uint8_t>, std::optional<std::string_view>,
                                   const AppBundleLookup&) override {
            ++f.coldRuns;
            return f.cold;
        }
        std::optional<std::string> enclosingAppBundlePath(std::string_view path) override {
            auto at = path.find(".app/");
            if (at == std::string_view::npos) return std::nullopt;
            return std::string(path.substr(0, at + 4));
        }
    };

    std::map<Bytes, AppIdentity, PendingCacheTokenOrder> identities;
    std::set<std::string> proxyServers;
    ColdResolution cold;
    int coldRuns = 0;
    std::unique_ptr<PendingFlowsCache> cache;

    void SetUp() override {
        config.proxies.wrappedValue = {proxy(1, "Tokyo")};
        auto app = appRule(10, "com.app", OutboundReference::entry(id(1)));
        app.killSwitch = true;
        config.rules = {app, appRule(11, "com.open", OutboundReference::direct())};
        apply();
        cold.verdict.coverage = RuleCoverage::none;
        cache = std::make_unique<PendingFlowsCache>(PendingFlowsCache::Seams{
            std::make_shared<Rules>(*this), std::make_shared<Senders>(*this), Executor::shared().executor()});
    }

    void resolve(const Bytes& t, std::optional<std::uint64_t> version = std::nullopt) {
        std::promise<void> done;
        std::uint64_t v = version.value_or(cache->cacheVersion());
        PendingFlowsCache* c = cache.get();
        const Bytes* held = &t;
        Task<>::spawn(Executor::shared().executor(), [c, held, v, &done]() -> asio::awaitable<void> {
            co_await c->resolveInBackground(*held, std::nullopt, v);
            done.set_value();
        });
        done.get_future().wait();
    }
    AppIdentity identity(std::string bundleID, std::string path) {
        AppIdentity i;
        i.bundleID = std::move(bundleID);
        i.executablePath = std::move(path);
        return i;
    }
};

TEST_F(CacheFixture, KnownIdentityIsAnsweredFromItsDecision) {
    Bytes t = testsupport::fakeAuditToken(100);
    identities[t] = identity("com.app", "/Apps/App.app/Contents/MacOS/App");
    resolve(t);
    // The engine counts the flow's match; the background resolution of the same flow does not.
    EXPECT_TRUE(on([](RuleStore& s) { return s.takeMatchCounts(); }).empty());
    FlowPlan tcp = cache->plan(t, std::nullopt, false);
    EXPECT_TRUE(tcp.shouldHandle);
    EXPECT_TRUE(tcp.servesDNS);
    EXPECT_EQ(coldRuns, 0);
    EXPECT_TRUE(cache->killSwitchHolds(t).first);
    std::string key = std::string("com.app") + '\0' + "/Apps/App.app/Contents/MacOS/App" + '\0' + "@";
    EXPECT_EQ(cache->holderKeys(t), (std::set<std::string>{key}));
    EXPECT_TRUE(logged("Cached: [com.app] \u2192 handle (route=proxy(Tokyo), hasRule=true, path=/Apps/App.app/Contents/MacOS/App)"));
    EXPECT_EQ(cache->appBundleIDCount(), 1u);

    Bytes open = testsupport::fakeAuditToken(101);
    identities[open] = identity("com.open", "/opt/open");
    resolve(open);
    FlowPlan udp = cache->plan(open, std::nullopt, true);
    EXPECT_FALSE(udp.shouldHandle);
    EXPECT_FALSE(udp.shouldHandleUDP);
    // A direct route is not counted.
    EXPECT_FALSE(on([](RuleStore& s) { return s.takeMatchCounts(); }).contains(id(11)));

    // Learned as a proxy server meanwhile: answered by path, whatever the decision says.
    proxyServers.insert("/Apps/App.app/Contents/MacOS/App");
    EXPECT_EQ(cache->plan(t, std::nullopt, false), FlowPlan::unhandled());
    EXPECT_FALSE(cache->killSwitchHolds(t).first);
}

TEST_F(CacheFixture, RebuiltDecisionsReplaceCachedOnesAndKeepIdentities) {
    Bytes t = testsupport::fakeAuditToken(100);
    identities[t] = identity("com.app", "/Apps/App.app/Contents/MacOS/App");
    resolve(t);
    std::uint64_t version = cache->cacheVersion();
    cache->replaceDecisions({});
    EXPECT_EQ(cache->cacheVersion(), version + 1);
    EXPECT_EQ(cache->identityCount(), 1u);
    auto summaries = cache->identitySummaries();
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].effectiveIdentifier, "com.app");
    // Identity without decision: every TCP flow is taken.
    FlowPlan plan = cache->plan(t, std::nullopt, false);
    EXPECT_TRUE(plan.shouldHandle);
    EXPECT_EQ(coldRuns, 1);
    EXPECT_TRUE(loggedContaining("Identity cached but decision missing for com.app, intercepting TCP / UDP("));
    cache->clear();
    EXPECT_EQ(cache->identityCount(), 0u);
    EXPECT_EQ(cache->appBundleIDCount(), 1u);
}

TEST_F(CacheFixture, AResolutionOvertakenByARuleChangeStoresNothing) {
    Bytes t = testsupport::fakeAuditToken(100);
    identities[t] = identity("com.app", "/Apps/App.app/Contents/MacOS/App");
    std::uint64_t before = cache->cacheVersion();
    cache->replaceDecisions({});
    resolve(t, before);
    EXPECT_EQ(cache->identityCount(), 0u);
    EXPECT_TRUE(logged("Skipped stale cache: [com.app] (rules changed during resolution)"));
}

TEST_F(CacheFixture, SigningIdentifierShortcutAndItsExceptions) {
    cache->replaceDecisions({{"com.sig", CachedFlowDecision{true, false, true, {}, false, true}},
                             {"com.udp", CachedFlowDecision{false, true, false, {}, false, false}},
                             {"node-18", CachedFlowDecision{true, true, true, {}, false, true}},
                             {"a.out", CachedFlowDecision{true, true, true, {}, false, true}},
                             {"com.none", CachedFlowDecision{false, false, false, {}, false, false}}});
    cold.fallback.mode = ProxyMode::direct;
    cold.resolvedPath = "/opt/x";
    FlowPlan shortcut = cache->plan(testsupport::fakeAuditToken(1), "com.sig", false);
    EXPECT_TRUE(shortcut.shouldHandle);
    EXPECT_EQ(coldRuns, 0);
    EXPECT_EQ(cache->identityCount(), 1u);
    EXPECT_EQ(cache->holderKeys(testsupport::fakeAuditToken(1)), (std::set<std::string>{std::string("com.sig\0\0@", 10)}));
    // A decision that takes only the app's UDP is one to follow as well.
    const FlowPlan udpOnly = cache->plan(testsupport::fakeAuditToken(3), "com.udp", true);
    EXPECT_TRUE(udpOnly.shouldHandleUDP);
    EXPECT_EQ(coldRuns, 0);
    EXPECT_EQ(cache->identityCount(), 2u);
    for (const char* signing : {"node-18", "a.out", "com.none"}) {
        int runs = coldRuns;
        cache->plan(testsupport::fakeAuditToken(2), signing, false);
        EXPECT_EQ(coldRuns, runs + 1) << signing;
    }
}

TEST_F(CacheFixture, ColdPlansForUnknownProcesses) {
    cold.resolvedPath = "/opt/tool";
    cold.fallback.mode = ProxyMode::direct;
    cold.verdict.coverage = RuleCoverage::specific;
    FlowPlan specific = cache->plan(testsupport::fakeAuditToken(5), std::nullopt, false);
    EXPECT_TRUE(specific.shouldHandle && specific.shouldHandleUDP && specific.servesDNS);
    EXPECT_TRUE(logged("[TCP sync-intercept] path=/opt/tool"));

    cold.verdict.coverage = RuleCoverage::none;
    FlowPlan none = cache->plan(testsupport::fakeAuditToken(6), std::nullopt, false);
    EXPECT_FALSE(none.shouldHandle);
    cold.awaitsResolution = true;
    EXPECT_TRUE(cache->plan(testsupport::fakeAuditToken(7), std::nullopt, false).shouldHandle);
    EXPECT_TRUE(logged("[TCP sync-intercept] app not known yet path=/opt/tool"));

    cold.resolvedPath.reset();
    cold.awaitsResolution = false;
    EXPECT_TRUE(cache->plan(testsupport::fakeAuditToken(8), std::nullopt, false).shouldHandle);
    EXPECT_TRUE(logged("[TCP sync-intercept] maker gone pid=8"));

    proxyServers.insert("/opt/server");
    cold.resolvedPath = "/opt/server";
    FlowPlan server = cache->plan(testsupport::fakeAuditToken(9), std::nullopt, true);
    EXPECT_FALSE(server.shouldHandle || server.shouldHandleUDP || server.servesDNS);
    EXPECT_EQ(server.takesSystemProxyRequests, false);

    cold.resolvedPath = "/opt/x";
    cold.verdict.coverage = RuleCoverage::none;
    cold.fallback = SnapshotFallback{ProxyMode::block, PrivateNetworkReach::routeAll(), true, true};
    EXPECT_TRUE(cache->killSwitchHolds(testsupport::fakeAuditToken(10)).first);
}

TEST_F(CacheFixture, LeastRecentlyPlannedIdentityIsEvicted) {
    for (std::uint32_t pid = 1; pid <= PendingFlowsCache::maxIdentityCacheSize; ++pid) {
        Bytes t = testsupport::fakeAuditToken(pid);
        identities[t] = identity("com.app", "/Apps/App.app/Contents/MacOS/App");
        resolve(t);
    }
    EXPECT_EQ(cache->identityCount(), PendingFlowsCache::maxIdentityCacheSize);
    cache->plan(testsupport::fakeAuditToken(1), std::nullopt, false);  // token 1 is recent again
    cache->killSwitchHolds(testsupport::fakeAuditToken(2));            // does not refresh token 2
    cache->holderKeys(testsupport::fakeAuditToken(2));
    Bytes extra = testsupport::fakeAuditToken(5000);
    identities[extra] = identity("com.app", "/Apps/App.app/Contents/MacOS/App");
    resolve(extra);
    EXPECT_EQ(cache->identityCount(), PendingFlowsCache::maxIdentityCacheSize);
    EXPECT_TRUE(cache->holderKeys(testsupport::fakeAuditToken(1)));
    EXPECT_FALSE(cache->holderKeys(testsupport::fakeAuditToken(2)));
    EXPECT_TRUE(cache->holderKeys(extra));
}

TEST_F(CacheFixture, IdentitiesThatCannotBeCachedSafely) {
    Bytes python = testsupport::fakeAuditToken(1);
    identities[python] = identity("org.python.python", "/usr/bin/python3");
    resolve(python);
    Bytes empty = testsupport::fakeAuditToken(2);
    identities[empty] = identity("com.x", "");
    resolve(empty);
    Bytes aout = testsupport::fakeAuditToken(3);
    identities[aout] = identity("a.out", "/tmp/a.out");
    resolve(aout);
    resolve(aout);
    EXPECT_EQ(cache->identityCount(), 0u);
    EXPECT_TRUE(logged("Skip caching: shared binary without script path (signingID=nil, path=/usr/bin/python3)"));
    EXPECT_TRUE(logged("Skip caching: empty executablePath (proc_pidpath race, signingID=nil)"));
    EXPECT_EQ(timesLogged("Skip caching: untrusted signing identifier (a.out, path=/tmp/a.out)"), 1);
    // A routing loop caches the identity but no decision, and counts no match.
    Bytes server = testsupport::fakeAuditToken(4);
    identities[server] = identity("com.app", "/opt/server");
    proxyServers.insert("/opt/server");
    resolve(server);
    EXPECT_EQ(cache->identityCount(), 1u);
    EXPECT_FALSE(cache->decision("com.app"));
    EXPECT_TRUE(on([](RuleStore& s) { return s.takeMatchCounts(); }).empty());
    EXPECT_TRUE(logged("Cached: [com.app] [PROXY-SERVER] \u2192 pass (answered by path, path=/opt/server)"));
}

TEST_F(CacheFixture, StoreRebuildsTheDecisionsOfCachedIdentities) {
    // The live wiring: the store asks the cache for its identities and swaps decisions in.
    Bytes t = testsupport::fakeAuditToken(100);
    identities[t] = identity("com.app", "/Apps/App.app/Contents/MacOS/App");
    resolve(t);
    for (auto& summary : cache->identitySummaries())
        env->identities.push_back({summary.effectiveIdentifier, summary.executablePath, summary.scriptPath, summary.host});
    on([](RuleStore& s) { s.syncDefaultRule(OutboundReference::block()); });
    ASSERT_TRUE(env->replacedDecisions);
    std::unordered_map<std::string, CachedFlowDecision> cached;
    for (auto& [key, verdict] : *env->replacedDecisions) cached.emplace(key, CachedFlowDecision::from(verdict));
    cache->replaceDecisions(cached);
    EXPECT_TRUE(cache->decision("com.app")->killSwitchHolds);
}

} // namespace
} // namespace muvelo
