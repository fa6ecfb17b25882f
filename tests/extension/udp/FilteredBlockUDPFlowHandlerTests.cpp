// The carrier of a block rule with Target Hosts, over local UDP echoes: hits are dropped, misses follow
// the default route as far as UDP allows, and DNS is serviced without the filter.

#include "extension/dns/DestinationAttributionCache.h"
#include "extension/udp/testing/UDPCarrierFakes.h"
#include "extension/udp/FilteredBlockUDPFlowHandler.h"
#include "platform/runtime/Clock.h"
#include "shared/runtime/ExtensionEventLogger.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/provider/testing/TestFlowDriver.h"
#include "shared/network/LocalInterfaceAddressStore.h"
#include "tests/support/Bytes.h"
#include "tests/support/DNSQueries.h"
#include "tests/support/TransportTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

namespace muvelo {
namespace {

namespace pp = platform::provider;
using testsupport::ascii;
using transporttest::UDPEcho;

std::size_t blockLinesWith(const platform::log::testing::LogCapture& logs, const std::string& text) {
    std::size_t n = 0;
    for (const auto& line : logs.texts()) n += line.find(text) != std::string::npos;
    return n;
}

struct FilteredBlockRun {
    pp::testing::TestFlowDriver driver;
    pp::testing::TestFlowDriver::UDP udp = driver.udp();
    // What the carrier's seams point to, kept for the test process: its last work may run after this
    // run is gone.
    struct Shared {
        FakeIPAllocator allocator;
        DestinationAttributionCache attribution;
        ObservedResolvers observed;
        ProxyIPv6HealthTracker ipv6;
        LocalInterfaceAddressStore addresses{[](const std::vector<std::string>& excluding) {
            return LocalInterfaceAddressSnapshot::fromTexts({"192.0.2.10"}, {"192.0.2.0/24"}, excluding);
        }};
        testing::RecordingRowLog rows;
        testing::FixedPolicyLists lists{std::nullopt, {}};
        testing::NamesBy names;
        ExtensionEventLogger events;
    };
    Shared& shared = testing::keptForTheTestProcess<Shared>();
    FakeIPAllocator& allocator = shared.allocator;
    ObservedResolvers& observed = shared.observed;
    ProxyIPv6HealthTracker& ipv6 = shared.ipv6;
    LocalInterfaceAddressStore& addresses = shared.addresses;
    testing::RecordingRowLog& rows = shared.rows;
    testing::FixedPolicyLists& lists = shared.lists;
    std::shared_ptr<UDPFlowSession> session;
    // The real address of a name behind a fake address; none: no name resolves.
    testing::NamesBy::Resolve resolve;
    testing::NamesBy& names = shared.names;
    // The flow's carrier, once its first datagram made it.
    std::shared_ptr<FilteredBlockUDPFlowHandler> handler;

    void start(RuleStore::FilteredBlockUDPContext context, DNSRedirectMode redirect = DNSRedirectMode::proxyAppsOnly) {
        names.resolveName = resolve;
        FilteredBlockUDPFlowHandler::Seams seams;
        seams.names = &names;
        seams.dns.allocator = &allocator;
        seams.dns.attribution = &shared.attribution;
        seams.dns.observedResolvers = &observed;
        seams.dns.ipv6Health = &ipv6;
        seams.dns.localAddresses = &addresses;
        seams.dns.lists = &lists;
        seams.dns.relay.attribution = nullptr;
        seams.dns.rows = &rows;
        seams.dns.events = &shared.events;
        seams.dns.clock = &platform::runtime::Clock::system();
        FilteredBlockUDPFlowHandler::Route route;
        route.context = std::move(context);
        route.settings.dnsRedirectMode = redirect;
        route.attribution.bundleID = "com.block.app";
        route.attribution.matchLevel = MatchLevel::exactPath;
        route.holder.keys = {"com.block.app"};
        UDPFlowSession::Options options;
        options.flow = udp.flow;
        options.bundleID = "com.block.app";
        options.carriers = testing::carriersOf([this, route, seams](const PlannedUDPRoute&, UDPFlowSession& s) {
            handler = FilteredBlockUDPFlowHandler::make(s, route, seams);
            return handler;
        });
        session = UDPFlowSession::make(std::move(options));
        session->start();
    }
    std::vector<ConnectionLogDTO> rowsNow() { return rows.rows(); }
    ~FilteredBlockRun() {
        if (session) session->end(FlowCloseReason::finished(), "test over");
    }
};

RuleStore::FilteredBlockUDPContext blockContext(std::optional<std::uint16_t> listedPort, ProxyMode defaultMode) {
    RuleStore::FilteredBlockUDPContext context;
    if (listedPort) context.filter.portTerms = {PortTerm::single(*listedPort)};
    context.defaultMode = defaultMode;
    return context;
}

// A listed destination is dropped; a missed one leaves only when the default route is direct; a rule
// without terms blocks everything. The first drop writes the flow's one drop line and row.
TEST(FilteredBlockUDPFlowHandler, DropsHitsAndSendsMissesByTheDefaultRoute) {
    struct Case {
        const char* name;
        bool listsPort;
        ProxyMode defaultMode;
        bool missLeaves;
        std::string firstDrop;  // the reason of the flow's first drop line
        int dropped;
    };
    const Case cases[] = {
        {"default direct", true, ProxyMode::direct, true, "filter hit, block rule", 1},
        {"default proxy", true, ProxyMode::proxy, false, "filter miss, default=proxy; TCP fallback", 3},
        {"default block", true, ProxyMode::block, false, "filter miss, default=block", 3},
        {"a rule without terms", false, ProxyMode::direct, false, "filter hit, block rule", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::log::testing::LogCapture logs{"info"};
        UDPEcho listed;
        UDPEcho unlisted;
        FilteredBlockRun run;
        auto context = blockContext(listed.port(), c.defaultMode);
        if (!c.listsPort) context.filter = CompiledFilter{};
        run.start(context);
        const pp::HostEndpoint missed{"127.0.0.1", std::to_string(unlisted.port())};
        for (int i = 0; i < 2; ++i) run.udp.app->send(ascii("miss"), missed);
        run.udp.app->send(ascii("hit"), {"127.0.0.1", std::to_string(listed.port())});
        // Answered on the device, and read in order: once it is back, the datagrams before it were sorted.
        const pp::HostEndpoint resolver{"203.0.113.53", "53"};
        run.udp.app->send(testsupport::dnsQuery(0x7171, "sync.example.com", 1), resolver);
        ASSERT_TRUE(run.udp.app->waitForReceived(c.missLeaves ? 3 : 1, pp::testing::Seconds(60)));
        run.session->end(FlowCloseReason::finished(), "test over");
        auto received = run.udp.app->received();
        std::erase_if(received, [&](const auto& d) { return d.endpoint == resolver; });
        EXPECT_EQ(received.size(), c.missLeaves ? 2u : 0u);
        EXPECT_TRUE(std::all_of(received.begin(), received.end(), [&](const auto& d) { return d.endpoint == missed; }));
        const std::string tag = "[com.block.app]";
        EXPECT_EQ(blockLinesWith(logs, tag + " UDP dropped \u2192 "), 1u);
        EXPECT_EQ(blockLinesWith(logs, " (" + c.firstDrop + ")"), 1u);
        EXPECT_EQ(blockLinesWith(logs, tag + " Filtered block UDP stopped (test over): " + std::to_string(c.dropped) +
                                           " datagrams dropped"),
                  1u);
        const auto rows = run.rowsNow();
        const auto drops = std::count_if(rows.begin(), rows.end(),
                                         [](const auto& r) { return r.action == ConnectionLogDTO::ConnectionAction::block; });
        EXPECT_EQ(drops, 1);
        if (c.missLeaves) {
            const auto direct = std::find_if(rows.begin(), rows.end(), [](const auto& r) {
                return r.action == ConnectionLogDTO::ConnectionAction::direct;
            });
            ASSERT_NE(direct, rows.end());
            EXPECT_EQ(direct->matchLevel, "Filter Miss");
            EXPECT_EQ(direct->destination, missed.hostname + ":" + missed.port);
        }
    }
}

// A window the app wrote at once, listed destinations among misses that leave direct: each peer gets its
// misses in order, and the drops are counted, logged and written as rows once, as one at a time.
TEST(FilteredBlockUDPFlowHandler, AWindowKeepsEachPeersOrderAndTheAccount) {
    platform::log::testing::LogCapture logs{"info"};
    UDPEcho listed;
    UDPEcho first, second;
    FilteredBlockRun run;
    run.start(blockContext(listed.port(), ProxyMode::direct));
    const pp::HostEndpoint a{"127.0.0.1", std::to_string(first.port())}, b{"127.0.0.1", std::to_string(second.port())};
    const pp::HostEndpoint blocked{"127.0.0.1", std::to_string(listed.port())};
    run.udp.app->send(ascii("warm"), a);  // the carrier is made for the flow's first datagram
    ASSERT_TRUE(run.udp.app->waitForReceived(1, pp::testing::Seconds(60)));
    ASSERT_TRUE(run.handler);
    testing::carryWindow(*run.handler, {{"a1", a}, {"x1", blocked}, {"a2", a}, {"b1", b}, {"a3", a}, {"x2", blocked},
                                        {"b2", b}, {"b3", b}});
    ASSERT_TRUE(run.udp.app->waitForReceived(7, pp::testing::Seconds(60)));
    std::vector<Bytes> fromA, fromB;
    for (const auto& reply : run.udp.app->received()) {
        EXPECT_NE(reply.endpoint, blocked);
        (reply.endpoint == a ? fromA : fromB).push_back(reply.data);
    }
    EXPECT_EQ(fromA, (std::vector<Bytes>{ascii("warm"), ascii("a1"), ascii("a2"), ascii("a3")}));
    EXPECT_EQ(fromB, (std::vector<Bytes>{ascii("b1"), ascii("b2"), ascii("b3")}));
    run.session->end(FlowCloseReason::finished(), "test over");
    const std::string tag = "[com.block.app]";
    EXPECT_EQ(blockLinesWith(logs, tag + " UDP dropped \u2192 " + blocked.hostname + ":" + blocked.port +
                                       " (filter hit, block rule)"),
              1u);
    EXPECT_EQ(blockLinesWith(logs, tag + " Filtered block UDP stopped (test over): 2 datagrams dropped"), 1u);
    const auto rows = run.rowsNow();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].action, ConnectionLogDTO::ConnectionAction::direct);
    EXPECT_EQ(rows[0].destination, a.hostname + ":" + a.port);
    EXPECT_EQ(rows[1].action, ConnectionLogDTO::ConnectionAction::block);
    EXPECT_EQ(rows[1].destination, blocked.hostname + ":" + blocked.port);
}

// DNS never meets the filter: redirection off sends it to the resolver asked; with redirection on an
// A question is answered on the device and other questions follow the default route.
TEST(FilteredBlockUDPFlowHandler, ServicesDNSWithoutTheFilter) {
    struct Case {
        const char* name;
        DNSRedirectMode redirect;
        ProxyMode defaultMode;
        std::string resolver;
        std::uint16_t type;
        std::string line;
        bool answeredLocally;
    };
    const Case cases[] = {
        {"redirection off", DNSRedirectMode::off, ProxyMode::block, "203.0.113.53", 1,
         "Filtered block DNS uses original resolver (DNS redirect off)", false},
        {"an A question", DNSRedirectMode::proxyAppsOnly, ProxyMode::block, "203.0.113.53", 1,
         "Filtered block DNS: answering locally with fake IP", true},
        {"MX, default block", DNSRedirectMode::proxyAppsOnly, ProxyMode::block, "203.0.113.53", 15,
         "Filtered block DNS upstream dropped (Configuration default block)", false},
        {"MX, default direct", DNSRedirectMode::proxyAppsOnly, ProxyMode::direct, "203.0.113.53", 15,
         "Filtered block DNS uses original resolver (Configuration default direct)", false},
        {"MX, default proxy without a proxy", DNSRedirectMode::proxyAppsOnly, ProxyMode::proxy, "203.0.113.53", 15,
         "Filtered block DNS dropped: Configuration default proxy is unavailable", false},
        {"MX to a foreign fake-address resolver, default block", DNSRedirectMode::proxyAppsOnly, ProxyMode::block,
         "198.18.0.9", 15, "Passing through foreign fake-IP DNS: 198.18.0.9:53", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::log::testing::LogCapture logs{"info"};
        FilteredBlockRun run;
        // The filter lists port 53 and every host: it must not be asked for DNS.
        run.start(blockContext(53, c.defaultMode), c.redirect);
        for (std::uint16_t id : {0x5151, 0x5252})
            run.udp.app->send(testsupport::dnsQuery(id, "service.example.com", c.type), {c.resolver, "53"});
        if (c.answeredLocally) {
            ASSERT_TRUE(run.udp.app->waitForReceived(2, pp::testing::Seconds(60)));
            const auto received = run.udp.app->received();
            EXPECT_EQ(received[0].endpoint, (pp::HostEndpoint{c.resolver, "53"}));
        }
        ASSERT_TRUE(testsupport::eventually([&] { return blockLinesWith(logs, c.line) > 0; }));
        run.session->end(FlowCloseReason::finished(), "test over");
        EXPECT_EQ(blockLinesWith(logs, c.line), 1u);
        EXPECT_EQ(blockLinesWith(logs, "UDP dropped"), 0u);
        EXPECT_TRUE(run.rowsNow().empty());
    }
}

// While the default proxy's IPv6 is unhealthy, an AAAA question that would follow it is answered on
// the device with no answers, each under its own ID and with its question echoed, and never leaves.
TEST(FilteredBlockUDPFlowHandler, AnAAAAQuestionIsAnsweredEmptyWhileTheDefaultProxysIPv6IsUnhealthy) {
    platform::log::testing::LogCapture logs{"info"};
    FilteredBlockRun run;
    ProxyProfileDTO proxy;
    proxy.id = UUID::random();
    proxy.name = "Edge";
    for (int i = 0; i < ProxyIPv6HealthTracker::failureThreshold; ++i) run.ipv6.recordFailure(proxy.id, "Edge", Date::now());
    auto context = blockContext(53, ProxyMode::proxy);
    context.defaultProxy = SharedProxyProfile(proxy);
    run.start(context);
    const pp::HostEndpoint resolver{"203.0.113.53", "53"};
    // A STUN server's name gets no fake address: its question follows the default route.
    const std::string question = "04 7374756e 07 6578616d706c65 03 636f6d 00 001c 0001";  // stun.example.com AAAA IN
    for (std::uint16_t id : {0x5353, 0x5354}) run.udp.app->send(testsupport::dnsQuery(id, "stun.example.com", 28), resolver);
    ASSERT_TRUE(run.udp.app->waitForReceived(2, pp::testing::Seconds(60)));
    run.session->end(FlowCloseReason::finished(), "test over");
    const auto received = run.udp.app->received();
    ASSERT_EQ(received.size(), 2u);
    for (std::size_t i = 0; i < received.size(); ++i) {
        const std::string id = i == 0 ? "5353" : "5354";
        EXPECT_EQ(received[i].endpoint, resolver);
        EXPECT_EQ(testsupport::toHex(received[i].data), testsupport::toHex(testsupport::hex(id + " 8180 0001 0000 0000 0000" + question)));
    }
    EXPECT_EQ(blockLinesWith(logs, "AAAA filtered (default proxy IPv6-unhealthy): answering NODATA locally"), 1u);
    EXPECT_EQ(blockLinesWith(logs, "Filtered block DNS via Configuration default proxy"), 0u);
}

// A miss to a fake address of this flow waits for the name's address and leaves for it, replies
// coming from the fake address; one the flow does not hold ends the flow.
TEST(FilteredBlockUDPFlowHandler, MissesToFakeAddressesLeaveForTheRealOneOrEndTheFlow) {
    UDPEcho echo;
    {
        FilteredBlockRun run;
        run.resolve = [](std::string, std::string) -> asio::awaitable<std::optional<std::string>> {
            co_return std::string("127.0.0.1");
        };
        const auto fake = run.allocator.allocate("game.example.com", {"com.block.app"}, std::nullopt, Date::now());
        ASSERT_TRUE(fake);
        run.start(blockContext(9, ProxyMode::direct));
        const pp::HostEndpoint fakeEndpoint{fake->text(), std::to_string(echo.port())};
        run.udp.app->send(ascii("play"), fakeEndpoint);
        ASSERT_TRUE(run.udp.app->waitForReceived(1, pp::testing::Seconds(60)));
        EXPECT_EQ(run.udp.app->received()[0].endpoint, fakeEndpoint);
        const auto rows = run.rowsNow();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].destination, "game.example.com:" + fakeEndpoint.port);
    }
    {
        FilteredBlockRun run;
        const auto other = run.allocator.allocate("other.example.com", {"com.other.app"}, std::nullopt, Date::now());
        ASSERT_TRUE(other);
        run.start(blockContext(9, ProxyMode::direct));
        run.udp.app->send(ascii("x"), {other->text(), "4000"});
        ASSERT_TRUE(run.udp.app->waitForWriteClosed(pp::testing::Seconds(60)));
        const auto rows = run.rowsNow();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].failureReason, ConnectionLogDTO::FailureReason::fakeIPNotHeld);
        EXPECT_EQ(rows[0].matchLevel, "Filter Miss");
    }
}

} // namespace
} // namespace muvelo
