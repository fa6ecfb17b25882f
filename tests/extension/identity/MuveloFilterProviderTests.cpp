/*
 * Tests the filter provider that drops new flows of held apps while the proxy is not serving and
 * lets them pass once it is. FilterFixture replaces the collaborators with lambdas over its own
 * maps and lists, so a test sets up holds and exemptions by pid and reads back what was asked,
 * applied and reported. ProxyServingGate moves the posture between on duty and stand-down, and a
 * configuration must be set before `start()` for the start to read it. Later rewrites are handled
 * on the shared executor, so tests wait for a log line before checking their effect.
 */
#include "extension/identity/MuveloFilterProvider.h"

#include "platform/log/testing/MemoryLogSink.h"
#include "platform/runtime/testing/ManualClock.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/RuntimeTestSupport.h"
#include "tests/support/AuditTokens.h"

#include <chrono>
#include <thread>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

namespace muvelo {
namespace {

namespace pp = platform::provider;

// The bundle identifier is built from the random id, so no two rules share an app; `parent` makes
// the rule a child of another.
AppRuleDTO filterRule(OutboundReference target, bool killSwitch, bool enabled = true, std::optional<UUID> parent = {}) {
    AppRuleDTO rule;
    rule.id = UUID::random();
    rule.bundleID = "org.sample." + rule.id.uuidString();
    rule.target = target;
    rule.killSwitch = killSwitch;
    rule.isEnabled = enabled;
    rule.parentRuleID = parent;
    return rule;
}

// Builds the vendor dictionary the provider reads: the encoded routing, with its revision beside
// it.
pp::PlistDictionary filterVendor(const std::vector<AppRuleDTO>& rules, std::int64_t revision) {
    RoutingConfiguration routing;
    routing.rules = rules;
    routing.defaultTarget = OutboundReference::direct();
    return {{"routing", pp::PlistValue(KillSwitchRoutingCoding<RoutingConfiguration>::encode(routing))},
            {"revision", pp::PlistValue(revision)}};
}

// Applied settings are held until the test completes them.
struct FilterTestSink final : pp::FilterSettingsSink {
    std::vector<pp::ErrorCompletion> pending;
    void apply(const std::optional<pp::FilterSettings>&, pp::ErrorCompletion done) override {
        // Only stores the completion, so a start stays unreported until the test calls it or the
        // deadline passes.
        pending.push_back(std::move(done));
    }
};

struct FilterFixture : testing::Test {
    platform::runtime::testing::VirtualTimeExecutor vt;
    ProxyServingGate gate;
    // The clock stands still at 100, so recorded senders do not age during a test.
    FilterFlowSenders senders{[] { return 100.0; }};
    std::shared_ptr<FilterTestSink> sink = std::make_shared<FilterTestSink>();
    // By pid: whether the app is held, and its path if known. A pid that is not listed is not
    // held.
    std::map<std::int32_t, std::pair<bool, std::optional<std::string>>> holds;
    std::map<std::int32_t, std::string> paths;
    std::set<std::int32_t> ownPrograms;
    std::vector<std::string> proxyServers;
    // Written on the executor's threads by the configuration observation and the settings completion.
    std::mutex lock;
    std::vector<std::string> applied;  // the sources of copies put into the store
    // The session whose start wrote the rule store; empty means no session claims it.
    std::optional<std::uint64_t> storeOwner;
    std::vector<std::pair<std::string, std::string>> events;
    std::atomic<int> startState{0};  // 0 not reported, 1 success, 2 failure
    std::size_t appliedCount() { std::lock_guard g(lock); return applied.size(); }
    std::size_t eventCount() { std::lock_guard g(lock); return events.size(); }
    // Only the proxy server and own program lambdas write here, so an empty list after a decision
    // means neither was asked.
    std::vector<std::string> calls;  // the order in which exemptions are consulted
    std::shared_ptr<MuveloFilterProvider> provider;
    std::optional<pp::ProviderError> startError;
    int inventoryStarts = 0;

    // Wires each collaborator to a field of the fixture. The lambdas capture `this`, so the
    // provider must not outlive the fixture.
    void SetUp() override {
        MuveloFilterProvider::Collaborators c;
        c.gate = &gate;
        c.senders = &senders;
        c.startInventory = [this] { ++inventoryStarts; };
        c.killSwitchHold = [this](std::span<const std::uint8_t> token) {
            // The pid starts at byte 20 of an audit token, low byte first. Two bytes suffice for
            // the pids used here: 4242 is 0x1092, stored as 0x92, 0x10. The token must therefore
            // have at least 22 bytes.
            const auto pid = static_cast<std::int32_t>(token[20] | token[21] << 8);
            auto it = holds.find(pid);
            return it == holds.end() ? std::pair<bool, std::optional<std::string>>{false, std::nullopt} : it->second;
        };
        c.isProxyServerPath = [this](std::string_view path) {
            calls.push_back("proxyServer");
            return std::find(proxyServers.begin(), proxyServers.end(), path) != proxyServers.end();
        };
        c.executablePathOfPID = [this](std::int32_t pid) -> std::optional<std::string> {
            auto it = paths.find(pid);
            if (it == paths.end()) return std::nullopt;
            return it->second;
        };
        c.isOwnProgram = [this](std::span<const std::uint8_t> token) {
            calls.push_back("ownProgram");
            return ownPrograms.contains(static_cast<std::int32_t>(token[20] | token[21] << 8));
        };
        c.applyRouting = [this](KillSwitchVendorConfiguration configuration, std::string source) {
            // `applyRoutingOnStore` reads `storeOwner` and may call the lambda that appends to
            // `applied`, so the lock covers the whole call and not just the append.
            std::lock_guard g(lock);
            MuveloFilterProvider::applyRoutingOnStore(
                gate, storeOwner, [&](const RoutingConfiguration&) { applied.push_back(source); }, configuration, source);
        };
        c.reportEvent = [this](std::string title, std::string details) {
            std::lock_guard g(lock);
            events.emplace_back(title, details);
        };
        c.stopReasonName = [](int reason) { return reason == 1 ? std::string("userInitiated") : std::to_string(reason); };
        // A fixed pid in place of the real one, so tests can build flows that belong to this
        // process.
        c.ownPID = 4242;
        // The start deadline runs on this clock, so it passes only when a test advances `vt`.
        c.clock = &vt.clock();
        c.executor = vt.executor();
        provider = std::make_shared<MuveloFilterProvider>(std::move(c));
        // Must come before the start, which hands its settings to the sink.
        provider->attachSettingsSink(sink);
    }
    void TearDown() override {
        // Gives up the provider's share of the sink, so that the use count can fall to the
        // fixture's own; the wait below is bounded at 30,000 rounds of 1 ms.
        provider.reset();
        // Work on the shared executor may still hold the sink for a moment; the completions it keeps own
        // timers on vt's clock, so they must go while vt is alive.
        for (int i = 0; i < 30'000 && sink.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Destroys the completions without calling them, so no start is reported during teardown.
        sink->pending.clear();
    }
    // Before the start: read by it. After: the observation reads it on the shared executor.
    void configure(const std::vector<AppRuleDTO>& rules, std::int64_t revision = 1) {
        pp::FilterProviderConfiguration configuration;
        configuration.vendorConfiguration = filterVendor(rules, revision);
        rewrite(configuration);
    }
    void rewrite(const pp::FilterProviderConfiguration& configuration) { provider->setFilterConfiguration(configuration); }
    // A test that starts twice must first set `startState` back to 0, or the check for a double
    // report fails.
    void start() {
        provider->startFilter([this](std::optional<pp::ProviderError> error) {
            EXPECT_EQ(startState.load(), 0) << "the start was reported twice";
            // Stored before `startState`: whoever sees the state change can then read the error
            // without a lock.
            startError = std::move(error);
            startState.store(startError ? 2 : 1);
        });
    }
    void waitForStart() {
        platform::runtime::testsupport::waitUntil([&] { return startState.load() != 0; });
    }
    // By default the owning process is the app itself. The random identifier keeps the sender
    // records of different flows apart.
    pp::FilterSocketFlow flow(std::int32_t pid, int protocol = IPPROTO_TCP) {
        pp::FilterSocketFlow f;
        f.socketProtocol = protocol;
        f.sourceAppAuditToken = testsupport::fakeAuditToken(pid);
        f.sourceProcessAuditToken = f.sourceAppAuditToken;
        f.identifier = UUID::random();
        f.remoteEndpoint = pp::HostEndpoint{"192.0.2.1", "443"};
        return f;
    }
    // Not a mere query: while on duty, each call adds to the provider's dropped or allowed count.
    bool drops(const pp::FilterSocketFlow& f) { return provider->handleNewFlow(f).drops(); }
    // Matches whole lines. The line is the sign that work on the shared executor has got that far.
    static void waitForLine(platform::log::testing::LogCapture& capture, const std::string& line) {
        platform::runtime::testsupport::waitUntil([&] {
            const auto texts = capture.texts();
            return std::find(texts.begin(), texts.end(), line) != texts.end();
        });
    }
};

// A rule is protected when it is enabled, has the kill switch on, does not go direct, and has no
// disabled parent. The second half follows the posture: on duty needs a protected rule and a proxy
// that is not serving.
TEST_F(FilterFixture, PostureTable) {
    const UUID proxy = UUID::random();
    const auto top = filterRule(OutboundReference::entry(proxy), false);
    const auto disabledTop = filterRule(OutboundReference::entry(proxy), false, false);
    struct Case {
        const char* name;
        std::vector<AppRuleDTO> rules;
        int protectedRules;
    };
    const Case cases[] = {
        {"none", {filterRule(OutboundReference::entry(proxy), false)}, 0},
        {"proxied kill switch", {filterRule(OutboundReference::entry(proxy), true)}, 1},
        {"blocked kill switch", {filterRule(OutboundReference::block(), true)}, 1},
        {"direct kill switch", {filterRule(OutboundReference::direct(), true)}, 0},
        {"disabled", {filterRule(OutboundReference::entry(proxy), true, false)}, 0},
        {"child of a disabled rule", {disabledTop, filterRule(OutboundReference::block(), true, true, disabledTop.id)}, 0},
        {"child of an enabled rule", {top, filterRule(OutboundReference::block(), true, true, top.id)}, 1},
    };
    for (const auto& c : cases) {
        RoutingConfiguration routing;
        routing.rules = c.rules;
        EXPECT_EQ(MuveloFilterProvider::protectedRules(routing), c.protectedRules) << c.name;
    }

    // Capturing starts before the filter does, so that the first on-duty line is included.
    platform::log::testing::LogCapture capture("filter=info");
    configure({filterRule(OutboundReference::entry(proxy), true)});
    start();
    EXPECT_EQ(inventoryStarts, 1);
    EXPECT_EQ(provider->currentPosture(), FilterPosture::onDuty);
    // A session that has only begun does not serve yet, so the filter stays on duty until
    // `markServing`.
    const std::uint64_t session = gate.begin();
    EXPECT_EQ(provider->currentPosture(), FilterPosture::onDuty);
    gate.markServing(session);
    EXPECT_EQ(provider->currentPosture(), FilterPosture::standDown);
    gate.end();
    EXPECT_EQ(provider->currentPosture(), FilterPosture::onDuty);
    // With no rules there is nothing to protect, so the filter stands down although the proxy is
    // not serving.
    configure({});
    waitForLine(capture, "Content filter: stand-down (configuration rewritten)");
    EXPECT_EQ(provider->currentPosture(), FilterPosture::standDown);
    pp::FilterProviderConfiguration unreadable;
    // A string where encoded routing is expected, which makes the configuration unreadable.
    unreadable.vendorConfiguration = pp::PlistDictionary{{"routing", pp::PlistValue("not data")}};
    rewrite(unreadable);
    waitForLine(capture, "Content filter: no readable routing in the vendor configuration (configuration rewritten); "
                         "nothing is held back");
    // The earlier configuration is not kept: after an unreadable rewrite there is none.
    EXPECT_FALSE(provider->state().configuration);

    std::vector<std::string> duty;
    for (const auto& t : capture.texts())
        if (t.starts_with("Content filter: on-duty") || t.starts_with("Content filter: stand-down")) duty.push_back(t);
    // Four lines for four changes of posture. The begun session and the unreadable rewrite changed
    // nothing, so they add none.
    EXPECT_EQ(duty, std::vector<std::string>({"Content filter: on-duty (startFilter)",
                                              "Content filter: stand-down (proxy serving=true)",
                                              "Content filter: on-duty (proxy serving=false)",
                                              "Content filter: stand-down (configuration rewritten)"}));
    const auto texts = capture.texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(),
                        "Content filter: no readable routing in the vendor configuration (configuration rewritten); "
                        "nothing is held back"),
              texts.end());
}

// Every flow here meets a filter on duty. This process passes first, then system DNS, then the
// proxy server, then the product's own programs; what is left of a held app is dropped.
TEST_F(FilterFixture, DecisionsAndExemptionOrder) {
    configure({filterRule(OutboundReference::block(), true)});
    start();
    // All five pids are held, so a flow that passes does so by its exemption and not for want of a
    // hold.
    holds[10] = {true, std::string("/usr/bin/held")};
    holds[11] = {true, std::nullopt};
    holds[12] = {true, std::string("/usr/local/bin/proxy-server")};
    holds[13] = {true, std::string("/opt/muvelo/Muvelo")};
    holds[4242] = {true, std::string("/opt/muvelo/MuveloCore")};
    proxyServers = {"/usr/local/bin/proxy-server"};
    ownPrograms = {13};
    // Names the process behind pid 30, which is never held itself but creates DNS flows for a held
    // app.
    paths[30] = "/usr/sbin/mDNSResponder";
    platform::log::testing::LogCapture capture("filter=info");

    EXPECT_FALSE(drops(flow(20)));  // not held
    EXPECT_TRUE(drops(flow(10)));
    EXPECT_TRUE(drops(flow(10)));
    EXPECT_TRUE(drops(flow(11)));

    calls.clear();
    EXPECT_FALSE(drops(flow(4242)));  // this process: decided before anything is asked
    EXPECT_TRUE(calls.empty());
    // The path already matches a proxy server, so the own program test is not consulted.
    EXPECT_FALSE(drops(flow(12)));
    EXPECT_EQ(calls, std::vector<std::string>({"proxyServer"}));
    calls.clear();
    EXPECT_FALSE(drops(flow(13)));
    EXPECT_EQ(calls, std::vector<std::string>({"proxyServer", "ownProgram"}));

    // System DNS on the app's behalf, by the owning process's path, before the other exemptions.
    calls.clear();
    auto dns = flow(10, IPPROTO_UDP);
    // The app token still names held pid 10; only the owning process differs, and its path
    // decides.
    dns.sourceProcessAuditToken = testsupport::fakeAuditToken(30);
    EXPECT_FALSE(drops(dns));
    EXPECT_TRUE(calls.empty());
    // A short foreign token skips the DNS test.
    auto shortOwner = flow(10);
    // Eight bytes end before the pid at byte 20, so the owner is unknown; the app token is whole
    // and still leads to the hold.
    shortOwner.sourceProcessAuditToken = Bytes(8, 1);
    EXPECT_TRUE(drops(shortOwner));
    // No token: nobody could find whose flow it is, and it may be a held app's: dropped, as a held
    // flow with no path is, and nothing is asked about it.
    auto anonymous = flow(10);
    anonymous.sourceAppAuditToken.reset();
    anonymous.sourceProcessAuditToken.reset();
    calls.clear();
    EXPECT_TRUE(drops(anonymous));
    EXPECT_TRUE(calls.empty());

    const auto state = provider->state();
    // Dropped: pid 10 twice, pid 11, the short owner and the flow without tokens. Allowed: pids
    // 20, 4242, 12 and 13, and the DNS flow.
    EXPECT_EQ(state.dropped, 5u);
    EXPECT_EQ(state.allowed, 5u);
    // While the proxy serves, it goes as every other flow does.
    gate.markServing(gate.begin());
    EXPECT_FALSE(drops(anonymous));
    // Flows that pass while the proxy serves are not counted.
    EXPECT_EQ(provider->state().dropped, 5u);
    const auto texts = capture.texts();
    std::vector<std::string> holdLines;
    for (const auto& t : texts)
        if (t.starts_with("Kill Switch")) holdLines.push_back(t);
    // The second drop of `/usr/bin/held` writes no line of its own, but it counts: the number is a
    // total over all apps, so pid 11 shows 3. Flows exempt as proxy server or own program write no
    // such line.
    EXPECT_EQ(holdLines,
              std::vector<std::string>(
                  {"Kill Switch holds /usr/bin/held: proto=6 remote=192.0.2.1:443 dropped while the proxy is not running "
                   "(1 dropped so far)",
                   "Kill Switch holds (unknown path): proto=6 remote=192.0.2.1:443 dropped while the proxy is not "
                   "running (3 dropped so far)",
                   "Kill Switch allows system DNS for /usr/bin/held: proto=17 remote=192.0.2.1:443 created by "
                   "mDNSResponder"}));

    // Serving: everything allowed, nothing counted, UDP senders still recorded.
    const auto session = gate.begin();
    gate.markServing(session);
    auto udp = flow(10, IPPROTO_UDP);
    EXPECT_FALSE(drops(udp));
    EXPECT_EQ(provider->state().allowed, 5u);
    // The lookup names pid 4242, this process in the fixture, and gets back the app that sent the
    // UDP flow.
    EXPECT_EQ(senders.recordedSender(testsupport::fakeAuditToken(4242), udp.identifier, 4242), testsupport::fakeAuditToken(10));
}

// Revision 7 goes into the store at the start, revision 8 arrives while a session owns the store
// and is kept, and the end of that session puts it in.
TEST_F(FilterFixture, RoutingCopyGoesToTheStoreUnlessTheTunnelHoldsIt) {
    platform::log::testing::LogCapture capture("filter=info");
    configure({filterRule(OutboundReference::block(), true)}, 7);
    start();
    // Checked without waiting: the start has applied the routing by the time it returns.
    ASSERT_EQ(appliedCount(), 1u);
    EXPECT_EQ(applied[0], "startFilter");

    // A start synced its own routing but does not serve yet: a rewrite leaves the store alone.
    const auto session = gate.begin();
    {
        // The rewrite below reads `storeOwner` on another thread under the same lock. The session
        // is never marked as serving, so owning the store is enough to keep the copy out.
        std::lock_guard g(lock);
        storeOwner = session;
    }
    configure({filterRule(OutboundReference::block(), true)}, 8);
    waitForLine(capture, "Content filter: the tunnel holds the rule store; routing revision 8 kept for when it stops "
                         "(configuration rewritten)");
    EXPECT_EQ(appliedCount(), 1u);
    // The proxy stops: the ended session no longer counts, the copy goes in.
    gate.end();
    // No wait here either: the copy is applied before `end()` returns.
    ASSERT_EQ(appliedCount(), 2u);
    EXPECT_EQ(applied[1], "proxy stopped");
    const auto texts = capture.texts();
    // Searches the snapshot taken above, so lines logged later are not seen; the stop line needs a
    // fresh one.
    auto has = [&](const std::string& line) { return std::find(texts.begin(), texts.end(), line) != texts.end(); };
    EXPECT_TRUE(has("Content filter: routing revision 7 read (startFilter): 1 rules, 1 with the kill switch on"));
    EXPECT_TRUE(has("Content filter: routing revision 7 applied to the rule store (startFilter)"));
    EXPECT_TRUE(has("Content filter: the tunnel holds the rule store; routing revision 8 kept for when it stops "
                    "(configuration rewritten)"));
    EXPECT_TRUE(has("Content filter: routing revision 8 applied to the rule store (proxy stopped)"));

    provider->stopFilter(1, [] {});
    EXPECT_TRUE(has("Content filter starting, proxy serving=false"));
    // The stop line must be the last one. Both counts are 0 because no flow was handed to the
    // filter.
    const auto after = capture.texts();
    EXPECT_EQ(after.back(), "Content filter stopping, reason: userInitiated; dropped 0, allowed 0 while on duty");
    // The listener is gone with the stop.
    const auto again = gate.begin();
    gate.markServing(again);
    gate.end();
    // The same sequence that applied revision 8 before now leaves the count at 2.
    EXPECT_EQ(appliedCount(), 2u);
}

// A failed apply must reach the caller as a failed start and raise one event.
TEST_F(FilterFixture, StartReportsSettingsThatFailToApply) {
    configure({filterRule(OutboundReference::block(), true)});
    start();
    ASSERT_EQ(sink->pending.size(), 1u);
    // The settings were handed over but not confirmed, so the start is still open.
    EXPECT_EQ(startState.load(), 0);
    sink->pending[0](pp::ProviderError(pp::errorDomain::filter, 1, "nft failed"));
    waitForStart();
    ASSERT_EQ(startState.load(), 2);
    // The error passed in belongs to the filter domain; the one reported carries the product's
    // own.
    EXPECT_EQ(startError->domain(), pp::errorDomain::muvelo);
    ASSERT_EQ(eventCount(), 1u);
    EXPECT_EQ(events[0].first, "Kill Switch is not enforced");
    // The deadline that follows has nothing left to report.
    vt.advance(platform::runtime::Seconds(6));
    EXPECT_EQ(eventCount(), 1u);
}

// Both outcomes of the deadline: harmless after a confirmed start, and a failure when the settings
// are never confirmed. No configuration is set, so a start does not need rules.
TEST_F(FilterFixture, StartSucceedsOnceAndTheDeadlineReportsASilentApply) {
    start();
    sink->pending[0](std::nullopt);
    waitForStart();
    EXPECT_EQ(startState.load(), 1);
    vt.advance(platform::runtime::Seconds(6));
    EXPECT_EQ(eventCount(), 0u);

    auto second = std::make_shared<FilterTestSink>();
    // A second sink keeps the new completion apart from the one already called.
    provider->attachSettingsSink(second);
    startState.store(0);
    platform::log::testing::LogCapture capture("filter=info");
    start();
    // The deadline lies between 4.9 s and 5.1 s; until then the start stays open.
    vt.advance(platform::runtime::Seconds(4.9));
    EXPECT_EQ(startState.load(), 0);
    vt.advance(platform::runtime::Seconds(0.2));
    // Needs no wait, because the deadline fires on the virtual executor while time is advanced.
    ASSERT_EQ(startState.load(), 2);
    ASSERT_EQ(eventCount(), 1u);
    // The late completion only logs.
    second->pending[0](std::nullopt);
    waitForLine(capture, "Content filter: every new flow asked for (startFilter)");
    EXPECT_EQ(eventCount(), 1u);
    const auto texts = capture.texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(),
                        "Content filter: settings not applied within 5.0s, reporting the start as failed"),
              texts.end());
}

} // namespace
} // namespace muvelo
