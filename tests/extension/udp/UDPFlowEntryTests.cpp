/*
 * Drives the UDP flow entry against recording fakes and checks what it decides for each flow. A
 * test sets the answers the planning sources will give, opens a fake flow, then runs either the
 * full handling or just the planning step and waits for it to finish. The results are read back
 * from the recorded sessions, refusals and rows, from the questions the sources were asked, and
 * from the captured logs and events. The fakes are shared with the entry, so answers changed
 * between two calls take effect on the next plan. Two planners are told apart throughout: one
 * starts from the app's identity, the other from the engine's decision.
 */
#include "extension/udp/UDPFlowEntry.h"
#include "extension/udp/testing/FakeUDPPlanning.h"

#include "platform/log/testing/MemoryLogSink.h"
#include "platform/provider/testing/TestFlowDriver.h"
#include "platform/runtime/testing/ManualClock.h"
#include "shared/runtime/ExtensionEventLogger.h"
#include "shared/model/ProxyProfileDTO.h"
#include "shared/traffic/ProxyUDPHealthTracker.h"
#include "tests/support/AuditTokens.h"
#include "tests/support/RuntimeTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

namespace muvelo {
namespace {

using platform::provider::testing::TestFlowDriver;

// The name matters to the tests because it is quoted in the log lines and in the health event.
// Health marks are keyed by the profile's id, so a test has to take the id from the same route it
// plans with.
SharedProxyProfile udpEntryProxy(ProxyType type, SupportedProtocols protocols, std::string name = "Edge") {
    ProxyProfileDTO proxy;
    proxy.name = std::move(name);
    proxy.host = "proxy.example.net";
    proxy.port = 1080;
    proxy.type = type;
    proxy.supportedProtocols = protocols;
    return SharedProxyProfile(std::move(proxy));
}

// Fills in the bundle ID but no matched rule ID. A test of the planner by identity that wants
// proof of where the bundle ID came from has to clear it first.
FlowDecision udpEntryDecision(FlowRoute route, std::optional<MatchLevel> level = std::nullopt) {
    FlowDecision decision;
    decision.route = std::move(route);
    decision.matchLevel = level;
    decision.bundleID = "com.udp.app";
    return decision;
}

TEST(UDPFlowEntry, RefusalLogLines) {
    struct Case {
        UDPRefusal refusal;
        std::string tag;
        std::string line;
    };
    const std::vector<Case> cases = {
        {UDPRefusal{UDPRefusal::Blocked{true}}, "com.app", "[com.app] UDP flow blocked"},
        {UDPRefusal{UDPRefusal::Blocked{false}}, "", "[] UDP flow blocked"},
        {UDPRefusal{UDPRefusal::ProxyIsTCPOnly{"Tokyo"}}, "a",
         "[a] UDP flow dropped (proxy \"Tokyo\" is TCP-only, non-DNS UDP not supported)"},
        {UDPRefusal{UDPRefusal::ProxyTypeHasNoUDP{ProxyType::socks5TLS}}, "a", "[a] UDP not supported for proxy type: socks5TLS"},
        {UDPRefusal{UDPRefusal::ProxyTypeHasNoUDP{ProxyType::trustTunnel}}, "a",
         "[a] UDP not supported for proxy type: trustTunnel"},
        {UDPRefusal{UDPRefusal::DiscoveryFallback{}}, "a",
         "[a] Discovery UDP dropped (no explicit rule, avoids QUIC timeout storm)"},
    };
    // The tag is printed in brackets even when it is empty, which is why the second case expects a
    // line starting with "[] ".
    for (const auto& c : cases) EXPECT_EQ(c.refusal.logLine(c.tag), c.line);
    // The flag inside Blocked does not show in the log line: the first two cases differ in it and
    // still share the same text after the tag. Only equality tells the two refusals apart.
    EXPECT_NE((UDPRefusal{UDPRefusal::Blocked{true}}), (UDPRefusal{UDPRefusal::Blocked{false}}));
}

// The planners' sources answering for one app: its identity and its rule's decision.
struct EntryWorld {
    // Held by shared pointer on both sides, so a test can change the answers after the entry is
    // built and can read what was recorded once the entry is done.
    std::shared_ptr<testing::FakeUDPPlanningSources> planning = std::make_shared<testing::FakeUDPPlanningSources>();
    std::shared_ptr<testing::RecordingUDPFlowStarts> starts = std::make_shared<testing::RecordingUDPFlowStarts>();
    // The tracker and the event logger are lent to the entry as plain pointers, so the world must
    // outlive every entry made from it.
    ProxyUDPHealthTracker health;
    ExtensionEventLogger events;

    // By default the app can be identified. A test resets the identity to make the lookup fail.
    EntryWorld() {
        AppIdentity identity;
        identity.bundleID = "com.udp.app";
        identity.executablePath = "/usr/bin/udp-app";
        planning->identity = identity;
    }
    UDPFlowEntry entry() {
        UDPFlowEntry::Seams seams;
        seams.planning = planning;
        seams.starts = starts;
        seams.udpHealth = &health;
        seams.events = &events;
        return UDPFlowEntry(std::move(seams));
    }
    // A flow whose sender the planners can name.
    static TestFlowDriver::UDP flowFrom(TestFlowDriver& driver, std::int32_t pid = 4242) {
        platform::provider::testing::TestFlowOptions options;
        // The process id travels inside the audit token, and the planner by identity has to read
        // it back from there: the default 4242 reappears in the recorded loop tests.
        options.metaData.sourceAppAuditToken = testsupport::fakeAuditTokenAs(pid, 501, 20);
        options.metaData.sourceAppSigningIdentifier = "com.udp.app";
        return driver.udp(std::move(options));
    }
};

// A taken flow goes to a session with its plan, or is refused and counted as blocked, or aborted when
// no plan can be had. An app whose UDP is taken over while DNS is redirected is planned by its identity:
// a proxy serves its DNS (over TCP while the proxy's UDP is marked unhealthy) and a block writes a
// row; any other flow follows the engine's decision, which consults no UDP health.
TEST(UDPFlowEntry, HandsTheFlowToItsCarrierOrRefusesIt) {
    platform::log::testing::LogCapture logs{"info"};
    struct Case {
        const char* name;
        std::optional<FlowRoute> route;  // none: the decision fails, or the app cannot be identified
        // Passed to handle as its last argument, where it picks the planner.
        bool byIdentity;
        const char* carrier;  // "pass-through", "pump", "dns-over-tcp", "refused" or "aborted"
        std::vector<std::string> lines;
        bool unhealthy = false;  // the proxy's UDP is marked unhealthy
    };
    // One profile serves all proxy cases. A mark made in one case cannot reach the next, because
    // each case builds its own world with its own health tracker.
    const auto vless = FlowRoute::proxy(udpEntryProxy(ProxyType::vless, SupportedProtocols::both));
    const std::vector<Case> cases = {
        {"direct, by decision", FlowRoute::direct(), false, "pass-through", {}},
        {"direct, by identity", FlowRoute::direct(), true, "pass-through", {}},
        {"blocked, by decision", FlowRoute::block(), false, "refused", {"[com.udp.app] UDP flow blocked"}},
        {"blocked, by identity", FlowRoute::block(), true, "refused", {"[com.udp.app] UDP flow blocked"}},
        {"proxy, by identity", vless, true, "pump", {"[com.udp.app] UDP flow with DNS redirect (proxy mode, VLESS UDP via Edge)"}},
        {"proxy marked unhealthy, by identity", vless, true, "dns-over-tcp",
         {"[com.udp.app] Proxy \"Edge\" UDP relay unhealthy \u2014 routing DNS via DNS-over-TCP",
          "[com.udp.app] UDP flow with DNS redirect (proxy mode, DNS-over-TCP via Edge)"},
         true},
        {"proxy marked unhealthy, by decision", vless, false, "pump", {}, true},
        {"proxy, by decision", vless, false, "pump", {}},
        {"decision fails", std::nullopt, false, "aborted", {}},
        {"app not identified", std::nullopt, true, "aborted", {"Failed to resolve app identity for UDP flow"}},
    };
    TestFlowDriver driver;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One capture spans the whole table. Without clearing, the blocked line from the case by
        // decision would still be there in the case by identity, and the count would be 2 instead
        // of 1.
        logs.sink().clear();
        EntryWorld world;
        const auto& proxied = std::get_if<FlowRoute::Proxy>(&vless.value)->_0;
        if (c.unhealthy) world.health.markUnhealthy(proxied->id, proxied->name, UDPFailureKind::closedRelay, Date::now());
        // Both sources get the same route, so a case passes or fails by its planner's behaviour
        // and not by a missing answer. Clearing the bundle ID on the rule's match means that the
        // one seen on the session must come from the app's identity.
        if (c.route) {
            world.planning->decision = udpEntryDecision(*c.route);
            world.planning->matched = udpEntryDecision(*c.route);
            world.planning->matched.bundleID.reset();
        } else {
            // Covers both failing cases. By decision, the source's decision has not been set, so
            // there is none to follow; by identity, there is no app to plan for.
            world.planning->identity.reset();
        }
        const UDPFlowEntry entry = world.entry();
        auto udp = EntryWorld::flowFrom(driver);
        // Blocks until handling has finished, so everything recorded below is complete when it is
        // read.
        platform::runtime::testsupport::blockOn(
            entry.handle(udp.flow, platform::provider::HostEndpoint{"192.0.2.53", "53"}, c.byIdentity));
        const auto& sessions = world.starts->sessions;
        const std::string carrier = c.carrier;
        if (carrier == "refused" || carrier == "aborted") {
            EXPECT_TRUE(sessions.empty());
            // Wait for the close before reading its error. The code then tells the two endings
            // apart: ECONNREFUSED for a policy block, ECONNABORTED when no plan could be made.
            EXPECT_TRUE(udp.app->waitForWriteClosed());
            EXPECT_EQ(udp.app->writeClosing().posixCode(), carrier == "refused" ? ECONNREFUSED : ECONNABORTED);
        } else {
            // An assertion that stops the test, because the checks below index the first session.
            ASSERT_EQ(sessions.size(), 1u);
            EXPECT_EQ(sessions[0].flow, udp.flow);
            EXPECT_EQ(sessions[0].bundleID, "com.udp.app");
            EXPECT_TRUE(sessions[0].replanner);  // a routed flow follows the routing
            const auto& carriage = sessions[0].route.carriage.value;
            EXPECT_EQ(std::holds_alternative<UDPCarriage::PassThrough>(carriage), carrier == "pass-through");
            EXPECT_EQ(std::holds_alternative<UDPCarriage::Proxy>(carriage), carrier == "pump");
            EXPECT_EQ(std::holds_alternative<UDPCarriage::DNSOverTCP>(carriage), carrier == "dns-over-tcp");
            EXPECT_EQ(sessions[0].route.label, "Direct UDP pass-through");
            // The planner by identity files the app's fake addresses under its label.
            if (c.byIdentity) {
                EXPECT_EQ(sessions[0].route.holder, FakeIPHolder::make(sessions[0].route.decision));
            }
            // Handing a flow over must leave it open, since the session still has to write to it.
            EXPECT_FALSE(udp.app->writeClosing().closed);
        }
        if (carrier == "refused") {
            ASSERT_EQ(world.starts->refused.size(), 1u);
            EXPECT_EQ(world.starts->refused[0].first.outcome, TrafficOutcome::blocked);
            // The refusal is filed under the host alone; port 53 from the endpoint is not part of
            // it.
            EXPECT_EQ(world.starts->refused[0].second, std::string("192.0.2.53"));
            // Only the planner by identity writes a row for a blocked flow, with no destination known.
            ASSERT_EQ(world.starts->rows.size(), c.byIdentity ? 1u : 0u);
            if (c.byIdentity) {
                EXPECT_EQ(world.starts->rows[0].action, ConnectionLogDTO::ConnectionAction::block);
                EXPECT_EQ(world.starts->rows[0].protocolType, "UDP");
                EXPECT_EQ(world.starts->rows[0].destination, "-");
                EXPECT_EQ(world.starts->rows[0].bundleID, "com.udp.app");
            }
        } else {
            EXPECT_TRUE(world.starts->refused.empty());
            EXPECT_TRUE(world.starts->rows.empty());
        }
        const auto texts = logs.texts();
        // Each expected line must appear exactly once. A case with an empty list checks nothing
        // here, so it does not prove that the flow was handled silently.
        for (const auto& line : c.lines) EXPECT_EQ(std::count(texts.begin(), texts.end(), line), 1) << line;
        // The planner from the decision identifies nothing; the other asks the engine nothing.
        const auto asked = world.planning->asked();
        EXPECT_EQ(asked.decides.size(), c.byIdentity ? 0u : 1u);
        EXPECT_EQ(asked.identities.size(), c.byIdentity ? 1u : 0u);
    }
}

// The planner by identity: the app's label completes the decision, the sender's process is tested
// for serving a local proxy (whose flows pass through, uncounted), a rule is counted once however
// often the flow is planned again under it, and only a new flow writes the "UDP flow from" line or
// tells that its app could not be identified.
TEST(UDPFlowEntry, ThePlannerByIdentity) {
    // Captured down to debug, so the count of zero further down also rules out a message at that
    // level.
    platform::log::testing::LogCapture logs{"debug"};
    TestFlowDriver driver;
    const UUID ruleA = UUID::random(), ruleB = UUID::random();
    // Leaves the bundle ID and executable path empty, so that finding them in the plan shows the
    // planner added them from the identity.
    auto ruled = [](const UUID& rule) {
        FlowDecision decision;
        decision.route = FlowRoute::direct();
        decision.matchedRuleID = rule;
        return decision;
    };
    // Counts lines that contain the text, not lines equal to it, so a test can give just the
    // telling part of a message.
    auto lines = [&](const std::string& text) {
        const auto texts = logs.texts();
        return std::count_if(texts.begin(), texts.end(), [&](const auto& l) { return l.find(text) != std::string::npos; });
    };
    {
        SCOPED_TRACE("counting and lines");
        EntryWorld world;
        world.planning->matched = ruled(ruleA);
        const UDPFlowEntry entry = world.entry();
        auto udp = EntryWorld::flowFrom(driver, 4242);
        using platform::runtime::testsupport::blockOn;
        // The second argument is the flow's current route. Passing none marks the flow as new;
        // passing the previous plan marks it as one being planned again.
        auto first = blockOn(entry.plan(udp.flow, std::nullopt, true));
        ASSERT_TRUE(first);
        EXPECT_EQ(first->decision.bundleID, std::optional<std::string>("com.udp.app"));
        EXPECT_EQ(first->decision.executablePath, std::optional<std::string>("/usr/bin/udp-app"));
        // Same rule as in the plan handed in, so this call must not add to the counts.
        auto again = blockOn(entry.plan(udp.flow, first, true));
        ASSERT_TRUE(again);
        world.planning->matched = ruled(ruleB);
        auto moved = blockOn(entry.plan(udp.flow, again, true));
        ASSERT_TRUE(moved);
        // Three plans under rules A, A, B give two counts: the first for A, none for the repeat,
        // and one when the rule changes to B.
        EXPECT_EQ(world.planning->asked().counted, (std::vector<UUID>{ruleA, ruleB}));
        // Unlike the rule count, the loop test is repeated on every plan, so three plans leave
        // three entries.
        EXPECT_EQ(world.planning->asked().loopTests, (std::vector<std::int32_t>{4242, 4242, 4242}));
        EXPECT_EQ(lines("UDP flow from com.udp.app name=-"), 1);
        world.planning->identity.reset();
        // The lookup fails and so does the plan, but the flow already had a route, so the failure
        // line that a new flow would log must be absent.
        EXPECT_FALSE(blockOn(entry.plan(udp.flow, moved, true)));
        EXPECT_EQ(lines("Failed to resolve app identity for UDP flow"), 0);
    }
    {
        SCOPED_TRACE("an app that serves a local proxy");
        logs.sink().clear();
        EntryWorld world;
        world.planning->matched = ruled(ruleA);
        // The rule asks for a proxy on purpose. With a direct rule the flow would pass through
        // anyway, and the override for an app serving a proxy would go untested.
        world.planning->matched.route = FlowRoute::proxy(udpEntryProxy(ProxyType::socks5, SupportedProtocols::both));
        world.planning->servesProxy = true;
        const UDPFlowEntry entry = world.entry();
        auto udp = EntryWorld::flowFrom(driver);
        auto plan = platform::runtime::testsupport::blockOn(entry.plan(udp.flow, std::nullopt, true));
        ASSERT_TRUE(plan);
        EXPECT_TRUE(std::holds_alternative<UDPCarriage::PassThrough>(plan->carriage.value));
        EXPECT_FALSE(plan->holder);
        // Rule A did match, but its route was overridden, so it must not be counted.
        EXPECT_TRUE(world.planning->asked().counted.empty());
        EXPECT_EQ(lines("[com.udp.app] Serves a local proxy \u2014 routing its egress back in would loop \u2192 Direct"), 1);
    }
    {
        SCOPED_TRACE("a token too short to name a process");
        EntryWorld world;
        const UDPFlowEntry entry = world.entry();
        platform::provider::testing::TestFlowOptions options;
        // A full audit token is 32 bytes with the process id in its sixth 32-bit word, bytes 20 to
        // 23. These 16 bytes end before it, so the planner has to fall back to process id 0. The
        // bytes are all nonzero, so that 0 cannot have been read from them.
        options.metaData.sourceAppAuditToken = Bytes(16, 1);
        auto udp = driver.udp(std::move(options));
        platform::runtime::testsupport::blockOn(entry.plan(udp.flow, std::nullopt, true));
        EXPECT_EQ(world.planning->asked().loopTests, (std::vector<std::int32_t>{0}));
    }
}

// A running flow plans again by its app's identity while DNS is redirected and the pending-flow
// cache still takes its app's UDP, else from the engine's decision, which is handed the flow's
// current decision.
TEST(UDPFlowEntry, ARunningFlowPlansAgainByThePlannerItsAppCallsForNow) {
    TestFlowDriver driver;
    struct Case {
        const char* name;
        DNSRedirectMode redirect;
        bool taken;
        bool byIdentity;
    };
    // Only the first case meets both conditions. Each of the others drops exactly one, which shows
    // that either alone is enough to switch to the engine's decision.
    for (const Case& c : {Case{"redirected, taken", DNSRedirectMode::proxyAppsOnly, true, true},
                          Case{"redirected, not taken", DNSRedirectMode::proxyAppsOnly, false, false},
                          Case{"not redirected", DNSRedirectMode::off, true, false}}) {
        SCOPED_TRACE(c.name);
        EntryWorld world;
        world.planning->settings.dnsRedirectMode = c.redirect;
        world.planning->appUDPTaken = c.taken;
        // Direct from both sources, so the new plan succeeds whichever planner runs; the recorded
        // questions then show which one it was.
        world.planning->decision = udpEntryDecision(FlowRoute::direct());
        world.planning->matched = udpEntryDecision(FlowRoute::direct());
        world.planning->generation = 7;
        const auto entry = std::make_shared<UDPFlowEntry>(world.entry());
        auto udp = EntryWorld::flowFrom(driver);
        platform::runtime::testsupport::blockOn(entry->handle(udp.flow, std::nullopt, true));
        ASSERT_EQ(world.starts->sessions.size(), 1u);
        // A reference into the recorded sessions, so no further session may be started while it is
        // in use.
        const auto& options = world.starts->sessions[0];
        EXPECT_EQ(options.replanner->generation(), 7u);
        auto current = options.route;
        // A value that nothing else in this world supplies. Finding it in the recorded question
        // proves that the engine was given the decision passed to this replan, not the one from
        // the first plan.
        current.decision.bundleID = "com.udp.before";
        auto replanned = platform::runtime::testsupport::blockOn(options.replanner->replan(current));
        ASSERT_TRUE(replanned);
        const auto asked = world.planning->asked();
        // The first handling always goes by identity and accounts for one lookup. A second appears
        // only if the new plan went by identity too; otherwise the engine is asked once instead.
        EXPECT_EQ(asked.identities.size(), c.byIdentity ? 2u : 1u);
        ASSERT_EQ(asked.decides.size(), c.byIdentity ? 0u : 1u);
        if (!c.byIdentity) {
            EXPECT_EQ(asked.decides[0]->bundleID, std::optional<std::string>("com.udp.before"));
        }
    }
}

// A proxy's UDP mark that has run out is cleared by the flow that finds it, with one event naming the
// cooldown that ended, and that flow gets the pump; while the mark lasts flows go over TCP.
TEST(UDPFlowEntry, AnExpiredUDPMarkIsClearedOnceWithItsEvent) {
    platform::runtime::testing::ManualClock clock;
    const auto trojan = FlowRoute::proxy(udpEntryProxy(ProxyType::trojan, SupportedProtocols::both, "Relay"));
    const auto& proxy = std::get_if<FlowRoute::Proxy>(&trojan.value)->_0;
    EntryWorld world;
    // Replaces the world's own tracker, because this one runs on the manual clock and its marks
    // expire only when the test moves time forward.
    ProxyUDPHealthTracker health(clock);
    // The first mark exists only to learn the cooldown, which reset returns while clearing the
    // mark. The proxy is then marked afresh, and the test counts on that mark getting the same
    // cooldown.
    ASSERT_TRUE(health.markFailure(proxy->id, proxy->name, UDPFailureKind::closedRelay));
    const double cooldown = health.reset().front().cooldown;
    health.markFailure(proxy->id, proxy->name, UDPFailureKind::closedRelay);
    world.planning->matched = udpEntryDecision(trojan);

    TestFlowDriver driver;
    // Each call uses a new entry and a new flow over the same tracker and event logger, so any
    // effect of one call on the next must pass through those two.
    auto planOnce = [&] {
        UDPFlowEntry::Seams seams;
        seams.planning = world.planning;
        seams.starts = world.starts;
        seams.udpHealth = &health;
        seams.events = &world.events;
        const UDPFlowEntry entry(std::move(seams));
        auto udp = EntryWorld::flowFrom(driver);
        return platform::runtime::testsupport::blockOn(entry.plan(udp.flow, std::nullopt, true));
    };
    auto events_now = [&] {
        return platform::runtime::testsupport::blockOn(
            world.events.drainEvents([](const std::vector<ExtensionEventDTO>& logs) { return logs; }));
    };

    // The clock has not moved since the mark was made, so the flow must take DNS over TCP and
    // record no event.
    auto during = planOnce();
    ASSERT_TRUE(during);
    EXPECT_TRUE(std::holds_alternative<UDPCarriage::DNSOverTCP>(during->carriage.value));
    EXPECT_TRUE(events_now().empty());

    // Moves time by exactly the cooldown, so the mark must already count as expired at that
    // instant and not just after it.
    clock.advance(platform::runtime::Seconds(cooldown));
    // The first flow finds the expired mark and clears it; the second finds none. Both get the
    // pump, but only one event may result.
    for (int flow = 0; flow < 2; ++flow) {
        auto after = planOnce();
        ASSERT_TRUE(after);
        EXPECT_TRUE(std::holds_alternative<UDPCarriage::Proxy>(after->carriage.value));
    }
    const auto recorded = events_now();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].title, "UDP Relay Health Mark Cleared");
    EXPECT_EQ(recorded[0].proxyName, "Relay");
    // The message gives whole seconds, so the cooldown is cut to an integer before printing: 60.0
    // has to read as 60, where printing the double directly would give 60.000000.
    EXPECT_NE(recorded[0].details.value_or("").find("the cooldown expired and UDP is being retried; cleared the previous " +
                                                    std::to_string(static_cast<long long>(cooldown)) + "-second cooldown."),
              std::string::npos);
}

} // namespace
} // namespace muvelo
