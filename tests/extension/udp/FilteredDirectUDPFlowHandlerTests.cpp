// The carrier of a direct rule with Target Hosts whose default route is not direct, over local UDP
// echoes: what leaves, what is dropped for the app's TCP fallback, and the flow's lines and rows.

#include "extension/udp/testing/UDPCarrierFakes.h"
#include "extension/udp/FilteredDirectUDPFlowHandler.h"
#include "extension/dns/DestinationAttributionCache.h"
#include "extension/udp/UDPCarrierReach.h"
#include "shared/runtime/ConnectionLogger.h"
#include "platform/runtime/Clock.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/provider/testing/TestFlowDriver.h"
#include "shared/network/LocalInterfaceAddressStore.h"
#include "shared/traffic/FlowTrafficMeter.h"
#include "shared/traffic/TrafficLedger.h"
#include "tests/support/Bytes.h"
#include "tests/support/Eventually.h"
#include "tests/support/TransportTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace muvelo {
namespace {

namespace pp = platform::provider;
using testsupport::ascii;
using transporttest::UDPEcho;

std::size_t countLinesWith(const platform::log::testing::LogCapture& logs, const std::string& text) {
    std::size_t n = 0;
    for (const auto& line : logs.texts()) n += line.find(text) != std::string::npos;
    return n;
}

struct FilteredDirectRun {
    pp::testing::TestFlowDriver driver;
    pp::testing::TestFlowDriver::UDP udp = driver.udp();
    LocalInterfaceAddressStore addresses{[](const std::vector<std::string>& excluding) {
        return LocalInterfaceAddressSnapshot::fromTexts({"192.0.2.10"}, {"192.0.2.0/24"}, excluding);
    }};
    testing::RecordingRowLog rows;
    DestinationAttributionCache learnedNames;
    std::atomic<bool>& logging = rows.logging;
    // The flow's bytes, counted for its direct rule.
    TrafficLedger ledger{Date::now, {}, false};
    const UUID rule = UUID::random();
    std::shared_ptr<FlowTrafficMeter> traffic = [this] {
        TrafficAttribution attribution;
        attribution.ruleID = rule;
        return std::make_shared<FlowTrafficMeter>(attribution, std::nullopt, false, ledger);
    }();
    std::shared_ptr<UDPFlowSession> session;
    // The flow's carrier, once its first datagram made it.
    std::shared_ptr<FilteredDirectUDPFlowHandler> handler;

    FilteredDirectUDPFlowHandler::Seams seams() {
        FilteredDirectUDPFlowHandler::Seams seams;
        seams.relay.attribution = nullptr;
        seams.localAddresses = &addresses;
        seams.learnedNames = &learnedNames;
        seams.rows = &rows;
        seams.clock = &platform::runtime::Clock::system();
        return seams;
    }
    void start(RuleStore::FilteredDirectUDPContext context) {
        UDPFlowSession::Options options;
        options.flow = udp.flow;
        options.bundleID = "com.filtered.app";
        options.traffic = traffic;
        options.carriers = testing::carriersOf([this, context](const PlannedUDPRoute&, UDPFlowSession& s) {
            FlowAttribution attribution;
            attribution.bundleID = "com.filtered.app";
            attribution.matchLevel = MatchLevel::exactPath;
            handler = std::make_shared<FilteredDirectUDPFlowHandler>(s, context, attribution, true, seams());
            return handler;
        });
        session = UDPFlowSession::make(std::move(options));
        session->start();
    }
    std::vector<ConnectionLogDTO> rowsNow() { return rows.rows(); }
    ~FilteredDirectRun() {
        if (session) session->end(FlowCloseReason::finished(), "test over");
    }
};

// A filter that lists one port, under a default proxy route that private destinations bypass.
RuleStore::FilteredDirectUDPContext listedPortUnderProxyDefault(std::uint16_t port) {
    RuleStore::FilteredDirectUDPContext context;
    context.filter = CompiledFilter{};
    context.filter->portTerms = {PortTerm::single(port)};
    context.defaultMode = ProxyMode::proxy;
    context.defaultReach = PrivateNetworkReach::bypass();
    return context;
}

// Which missed destinations the default route would carry (dropped) and which it cannot reach anyway
// (sent direct), by the bypass setting and the default route's private-network reach.
TEST(FilteredDirectUDPFlowHandler, AMissIsDroppedOnlyWhereTheDefaultRouteWouldCarryIt) {
    pp::testing::TestFlowDriver driver;
    auto udp = driver.udp();
    auto session = [&] {
        UDPFlowSession::Options options;
        options.flow = udp.flow;
        options.bundleID = "com.filtered.app";
        return UDPFlowSession::make(std::move(options));
    }();
    LocalInterfaceAddressStore addresses{[](const std::vector<std::string>& excluding) {
        return LocalInterfaceAddressSnapshot::fromTexts({"192.0.2.10"}, {"10.1.0.0/16"}, excluding);
    }};
    addresses.refresh();
    struct Case {
        const char* host;
        PrivateNetworkReach reach;
        bool bypass;
        bool dropped;
    };
    const auto routeAll = PrivateNetworkReach::routeAll();
    const Case cases[] = {
        {"203.0.113.9", PrivateNetworkReach::bypass(), true, true},
        {"127.0.0.1", routeAll, true, false},
        {"localhost", routeAll, true, false},
        {"169.254.7.7", routeAll, true, false},
        {"192.0.2.10", routeAll, true, false},  // this machine's own
        {"10.1.2.3", PrivateNetworkReach::bypass(), true, false},
        {"10.1.2.3", routeAll, true, true},
        {"10.1.2.3", PrivateNetworkReach::fromRoutes("10.0.0.0/8"), true, true},
        {"10.1.2.3", PrivateNetworkReach::fromRoutes("192.168.0.0/16"), true, false},
        {"10.1.2.3", PrivateNetworkReach::routeExceptLocalLinks(), true, false},  // on a link of this machine
        {"10.9.2.3", PrivateNetworkReach::routeExceptLocalLinks(), true, true},
        {"10.1.2.3", PrivateNetworkReach::bypass(), false, true},  // bypass setting off
    };
    ConnectionLogger::LoggingStateBox logging;
    ConnectionLogger logger{logging};
    ConnectionLoggerUDPRows rows{logger};
    DestinationAttributionCache learnedNames;
    for (const Case& c : cases) {
        RuleStore::FilteredDirectUDPContext context;
        context.defaultMode = ProxyMode::proxy;
        context.defaultReach = c.reach;
        FilteredDirectUDPFlowHandler::Seams seams;
        seams.localAddresses = &addresses;
        seams.learnedNames = &learnedNames;
        seams.rows = &rows;
        seams.clock = &platform::runtime::Clock::system();
        FilteredDirectUDPFlowHandler handler(*session, context, {}, c.bypass, seams);
        EXPECT_EQ(handler.missFollowsDefault(c.host), c.dropped) << c.host << " " << c.reach.description();
    }
}

// DNS and listed destinations leave directly; a miss the default proxy would carry is dropped and
// counted with one line and one "Filter Miss" row; a miss to this machine still leaves.
TEST(FilteredDirectUDPFlowHandler, CarriesHitsAndDNSAndDropsMissesForTCPFallback) {
    platform::log::testing::LogCapture logs{"debug"};
    UDPEcho listed;
    UDPEcho unlisted;
    FilteredDirectRun run;
    const RuleStore::FilteredDirectUDPContext context = listedPortUnderProxyDefault(listed.port());
    run.start(context);
    for (int i = 0; i < 2; ++i) run.udp.app->send(ascii("miss"), {"203.0.113.9", "7"});
    run.udp.app->send(ascii("dns"), {"203.0.113.9", "53"});
    const pp::HostEndpoint near{"127.0.0.1", std::to_string(unlisted.port())};
    const pp::HostEndpoint hit{"127.0.0.1", std::to_string(listed.port())};
    run.udp.app->send(ascii("near"), near);
    run.udp.app->send(ascii("hit"), hit);
    ASSERT_TRUE(run.udp.app->waitForReceived(2, pp::testing::Seconds(60)));
    const auto received = run.udp.app->received();
    EXPECT_EQ(std::count_if(received.begin(), received.end(), [&](const auto& d) { return d.endpoint == hit; }), 1);
    EXPECT_EQ(std::count_if(received.begin(), received.end(), [&](const auto& d) { return d.endpoint == near; }), 1);
    run.session->end(FlowCloseReason::finished(), "test over");

    const std::string tag = "[com.filtered.app]";
    EXPECT_EQ(countLinesWith(logs, tag + " Filtered direct UDP: DNS and filter hits direct, filter misses dropped for TCP "
                                    "fallback (default proxy)"),
              1u);
    EXPECT_EQ(countLinesWith(logs, tag + " UDP dropped \u2192 203.0.113.9:7 (filter miss, default=proxy; the app falls back to TCP)"),
              1u);
    EXPECT_EQ(countLinesWith(logs, tag + " UDP direct \u2192 203.0.113.9:53 (3 bytes)"), 1u);
    EXPECT_EQ(countLinesWith(logs, tag + " Filtered direct UDP: private destination 127.0.0.1:" + near.port +
                                    " sent direct (the default cannot reach it)"),
              1u);
    EXPECT_EQ(countLinesWith(logs, tag + " Filtered direct UDP stopped (test over); 2 filter-miss datagrams dropped"), 1u);
    const auto rows = run.rowsNow();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].action, ConnectionLogDTO::ConnectionAction::block);
    EXPECT_EQ(rows[0].destination, "203.0.113.9:7");
    EXPECT_EQ(rows[0].matchLevel, "Filter Miss");
    EXPECT_EQ(rows[1].action, ConnectionLogDTO::ConnectionAction::direct);
    EXPECT_EQ(rows[1].destination, "203.0.113.9:53");
    EXPECT_EQ(rows[1].matchLevel, std::string(rawValue(MatchLevel::exactPath)));

    // A hit counts for the rule; the miss that left direct counts for the configuration's default.
    std::uint64_t ruleUp = 0, missUp = 0;
    // A send is counted when it completes, which may come after the reply was read.
    testsupport::eventually([&] {
        ruleUp = missUp = 0;
        for (const auto& t : run.traffic->withState([](FlowTrafficMeter::State& state) { return state.totals(); })) {
            if (t.attribution.ruleID == run.rule) ruleUp += t.up;
            if (t.attribution.filterMissRuleID == run.rule && !t.attribution.ruleID) missUp += t.up;
        }
        return ruleUp >= 3 && missUp == 4;
    });
    EXPECT_GE(ruleUp, 3u) << "\"hit\" (and \"dns\" where this machine could send it)";
    EXPECT_EQ(missUp, 4u) << "\"near\"";
}

// A window the app wrote at once, hits and misses interleaved: each peer gets its datagrams in order,
// each on its own lane (a hit for the rule, a miss that left direct for the configuration's default),
// and the drops are counted and logged as for datagrams sent one at a time.
TEST(FilteredDirectUDPFlowHandler, AWindowOfHitsAndMissesKeepsEachPeersOrderAndLane) {
    platform::log::testing::LogCapture logs{"info"};
    UDPEcho listed;
    UDPEcho unlisted;
    FilteredDirectRun run;
    const RuleStore::FilteredDirectUDPContext context = listedPortUnderProxyDefault(listed.port());
    run.start(context);
    const pp::HostEndpoint hit{"127.0.0.1", std::to_string(listed.port())};
    const pp::HostEndpoint near{"127.0.0.1", std::to_string(unlisted.port())};
    const pp::HostEndpoint miss{"203.0.113.9", "7"};
    run.udp.app->send(ascii("warm"), hit);  // the carrier is made for the flow's first datagram
    ASSERT_TRUE(run.udp.app->waitForReceived(1, pp::testing::Seconds(60)));
    ASSERT_TRUE(run.handler);
    testing::carryWindow(*run.handler, {{"h1", hit}, {"n1", near}, {"h2", hit}, {"m1", miss}, {"n2", near},
                                        {"h3", hit}, {"m2", miss}});
    ASSERT_TRUE(run.udp.app->waitForReceived(6, pp::testing::Seconds(60)));
    std::vector<Bytes> fromHit, fromNear;
    for (const auto& reply : run.udp.app->received()) (reply.endpoint == hit ? fromHit : fromNear).push_back(reply.data);
    EXPECT_EQ(fromHit, (std::vector<Bytes>{ascii("warm"), ascii("h1"), ascii("h2"), ascii("h3")}));
    EXPECT_EQ(fromNear, (std::vector<Bytes>{ascii("n1"), ascii("n2")}));
    std::uint64_t ruleUp = 0, missUp = 0;
    // A send is counted when it completes, which may come after the reply was read.
    EXPECT_TRUE(testsupport::eventually([&] {
        ruleUp = missUp = 0;
        for (const auto& t : run.traffic->withState([](FlowTrafficMeter::State& state) { return state.totals(); })) {
            if (t.attribution.ruleID == run.rule) ruleUp += t.up;
            if (t.attribution.filterMissRuleID == run.rule && !t.attribution.ruleID) missUp += t.up;
        }
        return ruleUp == 10 && missUp == 4;
    }));
    EXPECT_EQ(ruleUp, 10u) << "\"warm\", \"h1\" to \"h3\"";
    EXPECT_EQ(missUp, 4u) << "\"n1\", \"n2\"";
    run.session->end(FlowCloseReason::finished(), "test over");
    const std::string tag = "[com.filtered.app]";
    EXPECT_EQ(countLinesWith(logs, tag + " UDP dropped \u2192 203.0.113.9:7"), 1u);
    EXPECT_EQ(countLinesWith(logs, tag + " Filtered direct UDP: private destination "), 1u);
    EXPECT_EQ(countLinesWith(logs, tag + " Filtered direct UDP stopped (test over); 2 filter-miss datagrams dropped"), 1u);
}

// Neither row is spent while connection logging is off: the first drop and the first direct datagram
// after it is turned on write theirs.
TEST(FilteredDirectUDPFlowHandler, RowsWaitForConnectionLogging) {
    UDPEcho listed;
    FilteredDirectRun run;
    const RuleStore::FilteredDirectUDPContext context = listedPortUnderProxyDefault(listed.port());
    run.logging = false;
    run.start(context);
    const pp::HostEndpoint hit{"127.0.0.1", std::to_string(listed.port())};
    run.udp.app->send(ascii("miss"), {"203.0.113.9", "7"});
    run.udp.app->send(ascii("hit"), hit);
    ASSERT_TRUE(run.udp.app->waitForReceived(1, pp::testing::Seconds(60)));
    run.logging = true;
    run.udp.app->send(ascii("miss"), {"203.0.113.9", "7"});
    run.udp.app->send(ascii("hit"), hit);
    ASSERT_TRUE(run.udp.app->waitForReceived(2, pp::testing::Seconds(60)));
    run.session->end(FlowCloseReason::finished(), "test over");
    const auto rows = run.rowsNow();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].action, ConnectionLogDTO::ConnectionAction::block);
    EXPECT_EQ(rows[1].action, ConnectionLogDTO::ConnectionAction::direct);
}

} // namespace
} // namespace muvelo
