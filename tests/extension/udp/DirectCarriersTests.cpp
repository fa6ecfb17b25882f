// The carriers a plan gets, and the direct ones over UDP echo servers on 127.0.0.1: the pass-through
// handler with its account, the direct-entry handler with its egress, drops and local DNS answers.

#include "extension/connector/ProxyConnectorPools.h"
#include "extension/dns/DNSQueryResponder.h"
#include "extension/dns/DestinationAttributionCache.h"
#include "extension/dns/FakeIPAllocator.h"
#include "extension/dns/ObservedResolvers.h"
#include "extension/tcp/TCPFlowHandler.h"
#include "shared/runtime/LogThrottle.h"
#include "extension/rules/ProxySettingsStore.h"
#include "extension/udp/testing/UDPCarrierFakes.h"
#include "extension/udp/DirectCarrierCore.h"
#include "extension/udp/DirectEntryUDPFlowHandler.h"
#include "extension/udp/DirectPassThroughUDPFlowHandler.h"
#include "extension/udp/DroppingUDPCarrier.h"
#include "extension/udp/FilteredBlockUDPFlowHandler.h"
#include "extension/udp/FilteredDirectUDPFlowHandler.h"
#include "extension/udp/PassThroughTally.h"
#include "extension/udp/ProxyUDPRelayBuilder.h"
#include "extension/udp/SenderSocketUDPRelay.h"
#include "extension/udp/UDPCarrierConstruction.h"
#include "extension/udp/UDPDatagramPump.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/provider/testing/TestFlowDriver.h"
#include "shared/model/ProxyProfileDTO.h"
#include "shared/network/LocalInterfaceAddressStore.h"
#include "shared/network/OutboundInterfaceDirectory.h"
#include "shared/runtime/ConnectionLogger.h"
#include "shared/runtime/ExtensionEventLogger.h"
#include "shared/runtime/TrafficStats.h"
#include "shared/traffic/ProxyDeliveryHealthTracker.h"
#include "shared/traffic/ProxyIPv6HealthTracker.h"
#include "shared/traffic/ProxyUDPHealthTracker.h"
#include "tests/support/TransportTestSupport.h"
#include "tests/support/Bytes.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace muvelo {
namespace {

namespace pp = platform::provider;
using testsupport::ascii;
using testsupport::eventually;
using transporttest::UDPEcho;

// Compares whole lines, so it suits text known in full beforehand. A line holding a measured time,
// such as the pass-through stop line with its "1 reply after", has to go through linesWith
// instead.
bool loggedLine(const platform::log::testing::LogCapture& logs, const std::string& line) {
    const auto texts = logs.texts();
    return std::find(texts.begin(), texts.end(), line) != texts.end();
}

// Counts lines, not occurrences: the comparison adds 0 or 1 per line, so a line holding the text
// twice still counts once. Callers use the count to pin "exactly one warning" as well as "none".
std::size_t linesWith(const platform::log::testing::LogCapture& logs, const std::string& text) {
    std::size_t n = 0;
    for (const auto& line : logs.texts()) n += line.find(text) != std::string::npos;
    return n;
}

// The session is made but not started, which is enough for tests that only need something to
// construct a carrier or a core on. Carriers take the session by reference, so callers keep the
// returned pointer alive beside them.
std::shared_ptr<UDPFlowSession> idleSession(const std::shared_ptr<pp::AppProxyUDPFlow>& flow) {
    UDPFlowSession::Options options;
    options.flow = flow;
    options.bundleID = "com.carried.app";
    return UDPFlowSession::make(std::move(options));
}

// Which carrier each carriage gets.
TEST(UDPCarrierConstruction, EachCarriageGetsItsCarrier) {
    pp::testing::TestFlowDriver driver;
    auto udp = driver.udp();
    auto session = idleSession(udp.flow);
    ProxyProfileDTO proxy;
    proxy.name = "Edge";
    proxy.type = ProxyType::socks5;
    UDPCarriage::DirectEntry entry;
    entry.entry.name = "Office";
    // Pairs a carriage with the label expected for the type of carrier made from it. A null
    // carrier gets the empty label, so a missing carrier shows up as a label mismatch and not as a
    // crash in the casts.
    struct Case {
        const char* name;
        UDPCarriage carriage;
        const char* carrier;  // "": none
    };
    const std::vector<Case> cases = {
        {"pass-through", UDPCarriage{UDPCarriage::PassThrough{}}, "pass-through"},
        {"direct entry", UDPCarriage{entry}, "direct entry"},
        {"DNS over TCP", UDPCarriage{UDPCarriage::DNSOverTCP{SharedProxyProfile(proxy), {}, {}}}, "DNS over TCP"},
        {"proxy", UDPCarriage{UDPCarriage::Proxy{SharedProxyProfile(proxy), {}, {}}}, "datagram pump"},
        {"refused", UDPCarriage{UDPCarriage::Refused{}}, "dropping"},
        {"filtered direct", UDPCarriage{UDPCarriage::FilteredDirect{}}, "filtered direct"},
        {"filtered block", UDPCarriage{UDPCarriage::FilteredBlock{}}, "filtered block"},
    };
    // What the pump and the dropping carrier need; none of it is reached by a carrier not started.
    ProxyUDPHealthTracker udpHealth;
    ProxyIPv6HealthTracker ipv6Health;
    ProxyDeliveryHealthTracker deliveryHealth;
    ExtensionEventLogger events;
    ProxySettingsStore settings;
    ProxyConnectorPools pools;
    ProxyUDPRelayBuilder relays(udpHealth, events, settings, pools);
    ConnectionLogger::LoggingStateBox logging;
    ConnectionLogger rows{logging};
    TrafficStats stats;
    FakeIPAllocator allocator;
    ObservedResolvers observed;
    // Answers with an empty snapshot, so the outcome does not depend on the interfaces of the
    // machine running the test.
    LocalInterfaceAddressStore addresses{[](const std::vector<std::string>& excluding) {
        return LocalInterfaceAddressSnapshot::fromTexts({}, {}, excluding);
    }};
    DestinationAttributionCache attribution;
    const testing::FixedPolicyLists lists{std::nullopt, {}};
    LogThrottle relayErrors;
    testing::NamesBy names;
    // Swallows the notes. The seams need an object to point at, and this test starts no carrier
    // that could report a failure.
    struct NoFailureNotes final : LiveFailureNotes {
        void noteLiveFailure(const UUID&, ProxyFailureWeight) override {}
    } groupFailures;
    // Mostly raw pointers to the locals above. They are declared before the carriers, so they are
    // destroyed after them; a new dependency belongs above this line too.
    UDPCarrierSeams seams;
    seams.pump.relays = &relays;
    seams.pump.allocator = &allocator;
    seams.pump.observedResolvers = &observed;
    seams.pump.localAddresses = &addresses;
    seams.pump.attribution = &attribution;
    seams.pump.policyLists = &lists;
    seams.pump.relayErrors = &relayErrors;
    seams.pump.names = &names;
    seams.pump.clock = &platform::runtime::Clock::system();
    // The aliasing constructor with an empty owner gives a shared_ptr that points at the local
    // object without owning it. Nothing is deleted when the last copy goes, so the object on the
    // stack has to outlive the carriers, which its earlier declaration ensures.
    seams.pump.groupFailures = std::shared_ptr<LiveFailureNotes>(std::shared_ptr<void>(), &groupFailures);
    seams.pump.udpHealth = &udpHealth;
    seams.pump.ipv6Health = &ipv6Health;
    seams.pump.deliveryHealth = &deliveryHealth;
    seams.pump.rows = &rows;
    seams.pump.events = &events;
    seams.pump.stats = &stats;
    // A separate field from the pump's own rows, for a carrier other than the pump; both point at
    // the same logger here.
    seams.rows = &rows;
    const UDPCarriers carriers(std::move(seams));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlannedUDPRoute route;
        route.carriage = c.carriage;
        route.decision.bundleID = "com.carried.app";
        const auto carrier = carriers.make(route, *session);
        // The first cast that succeeds names the carrier, so a class derived from another in this
        // chain would have to be tested before its base. A type missing from the chain gives
        // "other", which matches no case and fails the check.
        const std::string made = !carrier                                                            ? ""
                                 : std::dynamic_pointer_cast<DirectPassThroughUDPFlowHandler>(carrier) ? "pass-through"
                                 : std::dynamic_pointer_cast<DirectEntryUDPFlowHandler>(carrier)       ? "direct entry"
                                 : std::dynamic_pointer_cast<DNSTCPHandler>(carrier)                   ? "DNS over TCP"
                                 : std::dynamic_pointer_cast<UDPDatagramPump>(carrier)                 ? "datagram pump"
                                 : std::dynamic_pointer_cast<DroppingUDPCarrier>(carrier)              ? "dropping"
                                 : std::dynamic_pointer_cast<FilteredDirectUDPFlowHandler>(carrier)    ? "filtered direct"
                                 : std::dynamic_pointer_cast<FilteredBlockUDPFlowHandler>(carrier)     ? "filtered block"
                                                                                                       : "other";
        EXPECT_EQ(made, c.carrier);
        // Made but not started: it carries nothing and holds no upstream.
        if (carrier) {
            EXPECT_TRUE(carrier->isIdle());
        }
    }
}

// The account's one line, from nothing carried to a DNS exchange, lost replies and long peer lists.
TEST(PassThroughTally, DescribesWhatWasCarried) {
    // The ID 0x1234 fills the first two bytes of the message. The altered copies below rely on the
    // fixed 12-byte DNS header: flags in bytes 2 and 3, the answer count in bytes 6 and 7.
    const Bytes query = *DNSQueryResponder::aQuery("example.com", 0x1234);
    // Made by editing the query's header alone: no answer record follows the question. The
    // expected "2 answers" therefore comes from the count in the header, not from walking records.
    Bytes answer = query;
    answer[2] |= 0x80;  // a response
    answer[3] = 0x00;   // NOERROR
    answer[7] = 2;      // two answers
    // Response code 3 sits in the low four bits of byte 3 and is told as NXDOMAIN. The answer
    // count goes back to 0, which must be told as "0 answers" and not left out.
    Bytes nxdomain = answer;
    nxdomain[3] = 0x03;
    nxdomain[7] = 0;
    // Flipping the first byte turns the ID 0x1234 into 0xed34. The message still reads as a DNS
    // response, but no longer as the reply to the query that was sent.
    Bytes otherID = answer;
    otherID[0] ^= 0xff;
    // The tally's times are in nanoseconds. A reply 23'400'000 after the send is 23.4 ms and is
    // told as "23 ms".
    constexpr std::uint64_t ms = 1'000'000;
    struct Case {
        const char* name;
        std::function<void(PassThroughTally&)> fill;
        std::uint64_t now;
        std::string line;
    };
    // Times are rounded to the nearest millisecond: 1'499'999 ns of waiting is told as 1 ms and
    // 1'500'000 as 2 ms. A "now" of 5 ms against a send at 10 ms would give a negative wait, which
    // an unsigned subtraction would turn into a huge one; the line then leaves the time out.
    const std::vector<Case> cases = {
        {"nothing", [](PassThroughTally&) {}, 0, "nothing carried"},
        {"a DNS exchange",
         [&](PassThroughTally& t) {
             t.noteSent(query, "8.8.8.8", 53, 100 * ms);
             // Once a reply has come, the wait is fixed at 123.4 - 100 = 23.4 ms. The later "now"
             // of 200 ms plays no part in the line.
             t.noteReply(answer, 100 * ms + 23'400'000);
             // noteReply does not count the write-back. That is a separate step which can fail or
             // come too late, so whoever hands the reply to the app raises this field itself.
             ++t.repliesWrittenBack;
         },
         200 * ms, "1 datagram to 8.8.8.8:53 (example.com A); 1 reply after 23 ms (NOERROR, 2 answers); 1 written back"},
        {"no reply yet, rounded down",
         [&](PassThroughTally& t) { t.noteSent(query, "8.8.8.8", 53, 10 * ms); }, 10 * ms + 1'499'999,
         "1 datagram to 8.8.8.8:53 (example.com A); no reply in 1 ms"},
        {"no reply yet, rounded up",
         [&](PassThroughTally& t) { t.noteSent(query, "8.8.8.8", 53, 10 * ms); }, 10 * ms + 1'500'000,
         "1 datagram to 8.8.8.8:53 (example.com A); no reply in 2 ms"},
        {"a clock before the send", [&](PassThroughTally& t) { t.noteSent(query, "8.8.8.8", 53, 10 * ms); }, 5 * ms,
         "1 datagram to 8.8.8.8:53 (example.com A); no reply"},
        {"five peers, failures and losses",
         [&](PassThroughTally& t) {
             // Five different peers, of which the line names the first three in order of first use
             // and folds the others into "and 2 more", so a flow with many peers still gets a
             // short line.
             for (int i = 1; i <= 5; ++i) t.noteSent(ascii("x"), "192.0.2." + std::to_string(i), 4500, ms);
             // A known peer adds to the datagrams but not to the peer list: 5 + 1 gives "6
             // datagrams", still with five peers. The send at 2 ms does not restart the wait for
             // the first reply either.
             t.noteSent(ascii("x"), "192.0.2.1", 4500, 2 * ms);
             // Failures are told beside the datagrams sent, not taken off them: the line says 6
             // datagrams and then "2 send failed".
             t.sendFailures = 2;
             // The first send was at 1 ms, so this reply gives 4 - 1 = 3 ms. The one at 5 ms
             // raises the number of replies and leaves that time alone.
             t.noteReply(ascii("y"), 4 * ms);
             t.noteReply(ascii("y"), 5 * ms);
             t.repliesWrittenBack = 0;
             t.writeBackFailures = 1;
             t.repliesAfterAppClosed = 1;
         },
         9 * ms,
         "6 datagrams to 192.0.2.1:4500, 192.0.2.2:4500, 192.0.2.3:4500 and 2 more, 2 send failed; 2 replies, the "
         "first after 3 ms; 0 written back, 1 write-back failed, 1 dropped: the app had closed its side"},
        {"a reply to another question",
         [&](PassThroughTally& t) {
             t.noteSent(query, "8.8.8.8", 53, 0);
             // The ID does not match the query, so the reply is counted and timed but its response
             // code and answer count are left out of the line. The matching answer that follows at
             // 3 ms does not bring them back.
             t.noteReply(otherID, 2 * ms);
             t.noteReply(answer, 3 * ms);  // later replies never set the header
         },
         9 * ms, "1 datagram to 8.8.8.8:53 (example.com A); 2 replies, the first after 2 ms; 0 written back"},
        {"a name error",
         [&](PassThroughTally& t) {
             t.noteSent(query, "8.8.8.8", 53, 0);
             // Both the send and the reply are at time 0. The reply must still count as one that
             // came, told as "after 0 ms", so zero cannot serve as the mark for "no time noted".
             t.noteReply(nxdomain, 0);
         },
         0, "1 datagram to 8.8.8.8:53 (example.com A); 1 reply after 0 ms (NXDOMAIN, 0 answers); 0 written back"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tally per case, because the counters, the peers and the first query build up over
        // its lifetime.
        PassThroughTally tally;
        c.fill(tally);
        EXPECT_EQ(tally.describe(c.now), c.line);
    }
    // Codes without a name of their own are told by number, so an unusual response or question
    // type still gives a readable line.
    EXPECT_EQ(PassThroughTally::rcodeName(9), "RCODE9");
    EXPECT_EQ(DNSQueryResponder::typeName(255), "TYPE255");
}

// A flow lives long and many pass through at once: of a large first datagram the account keeps only
// the header and question it reads later, and still tells the question and matches its answer.
TEST(PassThroughTally, KeepsOnlyTheFirstQueryHeaderAndQuestion) {
    const Bytes query = *DNSQueryResponder::aQuery("example.com", 0x1234);
    // The offset just past the question: 12 bytes of header, 13 for the name (1+7+1+3+1) and 4 for
    // type and class, so 29 for example.com. That is what should remain of the 60'000 bytes.
    const std::size_t questionEnd = static_cast<std::size_t>(DNSQueryResponder::question(query)->end);
    Bytes padded = query;
    padded.resize(60'000, 0xab);  // a large trailing section after the question
    Bytes answer = query;
    // The query's response code bits are already zero, so setting the response bit and an answer
    // count of 1 is enough to be told as "NOERROR, 1 answer".
    answer[2] |= 0x80;
    answer[7] = 1;
    // Large, but with no question that can be read. The tally then keeps just the 12 header bytes,
    // so the limit on memory does not depend on the datagram being DNS.
    Bytes notDNS(60'000, 0xff);
    struct Case {
        const char* name;
        Bytes first;
        std::size_t kept;
        std::string line;
    };
    // In the last two cases the answer's ID 0x1234 has no matching query to go with: one kept
    // header starts with 0xffff and the other datagram is a single byte. The reply is counted
    // without a response code.
    const std::vector<Case> cases = {
        {"a query with a large tail", padded, questionEnd,
         "2 datagrams to 8.8.8.8:53 (example.com A); 1 reply after 0 ms (NOERROR, 1 answer); 0 written back"},
        {"no question reads", notDNS, 12, "2 datagrams to 8.8.8.8:53; 1 reply after 0 ms; 0 written back"},
        {"shorter than a header", ascii("x"), 1, "2 datagrams to 8.8.8.8:53; 1 reply after 0 ms; 0 written back"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PassThroughTally tally;
        tally.noteSent(c.first, "8.8.8.8", 53, 0);
        // A valid query as the second datagram: it raises the count to 2 but must not replace what
        // was kept. In the second and third cases the line would otherwise show "(example.com A)".
        tally.noteSent(query, "8.8.8.8", 53, 0);  // only the first is kept
        ASSERT_TRUE(tally.firstQuery);
        EXPECT_EQ(tally.firstQuery->size(), c.kept);
        // The size alone would not show which bytes were kept; they have to be the start of the
        // first datagram, unchanged.
        EXPECT_TRUE(std::equal(tally.firstQuery->begin(), tally.firstQuery->end(), c.first.begin()));
        tally.noteReply(answer, 0);
        EXPECT_EQ(tally.describe(0), c.line);
    }
}

// The relay is made once while carrying, never before or after; the stop gives the drop count.
TEST(DirectCarrierCore, MakesItsRelayOnlyWhileCarrying) {
    pp::testing::TestFlowDriver driver;
    auto udp = driver.udp();
    auto session = idleSession(udp.flow);
    DirectCarrierCore core(*session, "com.carried.app", nullptr, DirectUDPRelay::Seams{});
    // Asked before carrying, the core must give no relay and also leave none behind. The second
    // check looks for one without asking for it to be made.
    EXPECT_FALSE(core.currentRelay());
    EXPECT_FALSE(core.existingRelay());
    core.startCarrying();
    const auto relay = core.currentRelay();
    ASSERT_TRUE(relay);
    // The same pointer again, so a flow keeps one relay however often its carrier asks for it.
    EXPECT_EQ(core.currentRelay(), relay);
    // noteDropped returns the running total, which lets a caller treat the first drop differently,
    // for example by warning when it gets 1.
    EXPECT_EQ(core.noteDropped(), 1);
    core.noteDropped();
    core.noteDropped();
    // One drop above and two more make 3, returned by the stop itself so that the caller can write
    // it into its closing line.
    EXPECT_EQ(core.stopCarrying(), 3);
    EXPECT_FALSE(core.isCarrying());
    // The local pointer still keeps the old relay alive here, so these checks show that the core
    // let go of it and does not make a new one for a late datagram.
    EXPECT_FALSE(core.currentRelay());
    EXPECT_FALSE(core.existingRelay());
    // The count goes on from 3 and is not reset by the stop. A drop noted this late is missing
    // from the total the stop returned.
    EXPECT_EQ(core.noteDropped(), 4);
}

// The relay runs on its session's queue, which every carrier of the flow is handed.
TEST(DirectCarrierCore, ItsRelayRunsOnTheSessionsQueue) {
    pp::testing::TestFlowDriver driver;
    auto udp = driver.udp();
    auto session = idleSession(udp.flow);
    DirectCarrierCore core(*session, "com.carried.app", nullptr, DirectUDPRelay::Seams{});
    core.startCarrying();
    const auto relay = core.currentRelay();
    ASSERT_TRUE(relay);
    // Asked from inside a block on the session's queue, the relay's queue says it is current. With
    // a queue of its own it would not, and work of the relay and the carrier could then overlap.
    EXPECT_TRUE(session->queue().syncOrInline([&] { return relay->queue().isCurrent(); }));
    // Ends the carrying the test began, so the core does not leave scope with a relay still in
    // use.
    core.stopCarrying();
}

// A passed-through flow's datagram leaves through the direct relay and its reply comes back as from
// the destination; the account is filled by the relay and written into the stop line.
TEST(DirectPassThroughUDPFlowHandler, CarriesAndAccountsForTheFlow) {
    platform::log::testing::LogCapture logs{"debug"};
    UDPEcho echo;
    pp::testing::TestFlowDriver driver;
    auto udp = driver.udp();
    // Filled in by the factory below, so the test can read the tally of the very carrier the
    // session uses. The factory captures it by reference, so it has to outlive the session.
    std::shared_ptr<DirectPassThroughUDPFlowHandler> handler;
    std::atomic<int> ended{0};
    UDPFlowSession::Options options;
    options.flow = udp.flow;
    options.bundleID = "com.passed.app";
    options.label = "Exited sender UDP pass-through";
    options.route.label = "Exited sender UDP pass-through";
    // Runs when the flow's first datagram needs a carrier, not when the session is made or
    // started. Until then the handler is null.
    options.carriers = testing::carriersOf([&handler](const PlannedUDPRoute& route, UDPFlowSession& session) {
        handler = std::make_shared<DirectPassThroughUDPFlowHandler>(session, "com.passed.app", route.label);
        return handler;
    });
    options.onEnded = [&ended] { ++ended; };
    auto session = UDPFlowSession::make(std::move(options));
    session->start();
    const pp::HostEndpoint to{"127.0.0.1", std::to_string(echo.port())};
    udp.app->send(ascii("ping"), to);
    // The port cannot be read as a number, so this datagram goes nowhere. It must not show in the
    // tally either: one datagram sent and one peer are expected below.
    udp.app->send(ascii("lost"), {"127.0.0.1", "no port"});
    // The 60 seconds are an upper limit for a slow machine, not a delay; the wait ends once the
    // reply is there.
    ASSERT_TRUE(udp.app->waitForReceived(1, pp::testing::Seconds(60)));
    EXPECT_EQ(udp.app->received()[0].data, ascii("ping"));
    EXPECT_EQ(udp.app->received()[0].endpoint, to);
    // The app can see the reply a moment before the handler has counted it as written back, so the
    // count is waited for and not read once.
    ASSERT_TRUE(eventually([&] { return handler->tally().repliesWrittenBack == 1; }));
    EXPECT_FALSE(handler->isIdle());
    const auto tally = handler->tally();
    EXPECT_EQ(tally.datagramsSent, 1);
    // Peers are kept as host:port text, in the same form the stop line prints.
    EXPECT_EQ(tally.peers, std::vector<std::string>{to.hostname + ":" + to.port});
    // The checks that follow do not wait: onEnded must have run and the stop line must be written
    // by the time end() returns.
    session->end(FlowCloseReason::finished(), "test over");
    EXPECT_EQ(ended, 1);
    EXPECT_TRUE(loggedLine(logs, "[com.passed.app] Exited sender UDP pass-through: relaying direct"));
    // Matched up to "1 reply after ", because the time behind it differs from run to run. The
    // count of 1 also shows that the stop line is not written twice.
    EXPECT_EQ(linesWith(logs, "[com.passed.app] Exited sender UDP pass-through stopped (test over): 1 datagram to " +
                                  to.hostname + ":" + to.port + "; 1 reply after "),
              1u);
}

// A batch the app wrote to two peers, interleaved, with an unreadable endpoint among them: each
// peer gets its datagrams in the order written (the runs to one peer go to the relay together), the
// unreadable one is skipped, and every datagram sent is counted.
TEST(DirectPassThroughUDPFlowHandler, ABatchToSeveralPeersKeepsEachPeersOrder) {
    // Two servers on the same host, so the two peers differ by port alone. Code that grouped
    // datagrams by host would mix them up.
    UDPEcho first, second;
    pp::testing::TestFlowDriver driver;
    auto udp = driver.udp();
    std::shared_ptr<DirectPassThroughUDPFlowHandler> handler;
    UDPFlowSession::Options options;
    options.flow = udp.flow;
    options.bundleID = "com.batch.app";
    options.carriers = testing::carriersOf([&handler](const PlannedUDPRoute& route, UDPFlowSession& session) {
        handler = std::make_shared<DirectPassThroughUDPFlowHandler>(session, "com.batch.app", route.label);
        return handler;
    });
    auto session = UDPFlowSession::make(std::move(options));
    session->start();
    const pp::HostEndpoint a{"127.0.0.1", std::to_string(first.port())}, b{"127.0.0.1", std::to_string(second.port())};
    udp.app->send(ascii("warm"), a);  // the carrier is made for the flow's first datagram
    ASSERT_TRUE(udp.app->waitForReceived(1, pp::testing::Seconds(60)));
    // The runs are a1 a2, b1, a3, then x, a4 a5, and b2 b3. Leaving out x gives 8 datagrams to
    // send: five to the first peer and three to the second.
    const std::vector<std::pair<std::string, pp::HostEndpoint>> batch = {
        {"a1", a}, {"a2", a}, {"b1", b}, {"a3", a}, {"x", {"127.0.0.1", "no port"}}, {"a4", a}, {"a5", a}, {"b2", b}, {"b3", b}};
    // Two parallel lists, matched by index: the datagram at i goes to the endpoint at i. The
    // unreadable endpoint stays in, so that skipping it has to skip its datagram too and not shift
    // the rest.
    std::vector<Bytes> datagrams;
    std::vector<pp::HostEndpoint> endpoints;
    for (const auto& [d, to] : batch) {
        datagrams.push_back(ascii(d));
        endpoints.push_back(to);
    }
    // Given straight to the handler in one call. Sent one by one through the app's side, the
    // datagrams could arrive in several batches and the interleaving would not be tested.
    handler->carryDatagrams(std::move(datagrams), std::move(endpoints));
    // "warm" and the 8 readable ones of the batch make 9.
    ASSERT_TRUE(udp.app->waitForReceived(9, pp::testing::Seconds(60)));
    std::vector<Bytes> fromA, fromB;
    // Replies from two servers can interleave in any way, so the order is compared per peer.
    // Whatever is not from the first peer lands in the second list, where a stray reply would fail
    // the comparison.
    for (const auto& reply : udp.app->received()) (reply.endpoint == a ? fromA : fromB).push_back(reply.data);
    EXPECT_EQ(fromA, (std::vector<Bytes>{ascii("warm"), ascii("a1"), ascii("a2"), ascii("a3"), ascii("a4"), ascii("a5")}));
    EXPECT_EQ(fromB, (std::vector<Bytes>{ascii("b1"), ascii("b2"), ascii("b3")}));
    EXPECT_EQ(handler->tally().datagramsSent, 9);
    session->end(FlowCloseReason::finished(), "test over");
}

// A session that knows the sending app sends literal-address datagrams from sockets made as the app
// (plain ones, or bound to the app's own address); a socket that cannot be made sends as the
// extension instead, and names always leave as the extension.
TEST(DirectPassThroughUDPFlowHandler, SendsAsTheAppOrFallsBackToTheExtension) {
    platform::log::testing::LogCapture logs{"info"};
    // One way for a datagram to leave per case. Without an app address the socket is plain; with
    // one it is to be bound to that address, which depends on the rights of the test process.
    struct Case {
        const char* name;
        std::optional<std::string> appAddress;
        bool socketFails;
        std::string host;  // where the app sends; the echo's port
    };
    const std::vector<Case> cases = {
        {"plain socket", std::nullopt, false, "127.0.0.1"},
        {"socket refused", std::nullopt, true, "127.0.0.1"},
        {"a name leaves as the extension", std::nullopt, false, "localhost"},
        {"bound to the app's address", std::string("127.0.0.1"), false, "127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one log capture. Without clearing it, the line from the refused socket
        // would be counted again in the cases after it.
        logs.sink().clear();
        UDPEcho echo;
        pp::testing::TestFlowDriver driver;
        auto udp = driver.udp();
        std::shared_ptr<DirectPassThroughUDPFlowHandler> handler;
        std::atomic<int> opened{0};
        // Stands between the handler and the real sockets: it counts the attempts and either
        // refuses with an errno or opens a real socket. The result holds a socket or an errno, so
        // a refusal is an ordinary value and not an exception.
        struct CountedSockets final : SenderSockets {
            std::atomic<int>& opened;
            const bool fails;
            CountedSockets(std::atomic<int>& o, bool f) : opened(o), fails(f) {}
            std::variant<std::shared_ptr<platform::net::SenderSocket>, int> open(
                const platform::net::SenderSocket::Options& options, platform::net::SenderSocket::Received received,
                std::function<void(int)> failed) override {
                // Counted before the refusal, so a failed attempt counts as well. That is how the
                // test can tell one attempt from one per datagram.
                ++opened;
                if (fails) return EPERM;
                return platform::net::SenderSocket::open(options, std::move(received), std::move(failed));
            }
        } open(opened, c.socketFails);
        UDPFlowSession::Options options;
        options.flow = udp.flow;
        options.bundleID = "com.sender.app";
        // The sender is set even when its address is not: "known app, no address to bind" differs
        // from a session without a sender, as in the tests above, which does not ask for such
        // sockets here.
        options.sender = UDPFlowSession::Options::Sender{c.appAddress};
        options.carriers = testing::carriersOf([&](const PlannedUDPRoute& route, UDPFlowSession& session) {
            handler = std::make_shared<DirectPassThroughUDPFlowHandler>(session, "com.sender.app", route.label,
                                                                        DirectUDPRelay::Seams{}, open);
            return handler;
        });
        auto session = UDPFlowSession::make(std::move(options));
        session->start();
        const pp::HostEndpoint to{c.host, std::to_string(echo.port())};
        udp.app->send(ascii("one"), to);
        // The second datagram shows what is remembered after a refusal: the number of sockets
        // asked for must stay at 1.
        udp.app->send(ascii("two"), to);
        ASSERT_TRUE(udp.app->waitForReceived(2, pp::testing::Seconds(60)));
        for (const auto& reply : udp.app->received()) EXPECT_EQ(reply.endpoint, to);
        ASSERT_TRUE(eventually([&] { return handler->tally().repliesWrittenBack == 2; }));
        // A transparent socket needs the right to bind another address; without it the flow still
        // leaves, as the extension.
        const bool mayFallBack = c.appAddress.has_value();
        if (mayFallBack && ::geteuid() == 0) {
            EXPECT_EQ(linesWith(logs, "] sender socket relay"), 0u);
            EXPECT_FALSE(handler->isIdle());
        }
        if (!mayFallBack) {
            EXPECT_EQ(handler->isIdle(), false);
            // Plain literal address: one socket for both datagrams. Refused: one attempt, then the
            // extension's own way. Name: no attempt at all.
            EXPECT_EQ(opened.load(), c.host == "localhost" ? 0 : 1);  // a refused socket is not asked again
            EXPECT_EQ(linesWith(logs, "[com.sender.app] sender socket relay could not make its socket: errno "), c.socketFails ? 1u : 0u);
        }
        // The account does not depend on the way out: both datagrams count, whether sent as the
        // app or as the extension.
        EXPECT_EQ(handler->tally().datagramsSent, 2);
        session->end(FlowCloseReason::finished(), "test over");
    }
}

// The egress of a direct entry's datagram, and where the names behind its fake addresses resolve.
TEST(DirectEntryEgress, FollowsTheInterfaceThePathAndTheFallback) {
    // A made-up name and index. The choice is a pure function of its arguments, so the machine
    // needs no such interface.
    const platform::net::Interface en1{"en1", 7};
    const OutboundInterfaceLookup on{OutboundInterfaceLookup::OnPath{en1}};
    const OutboundInterfaceLookup off{OutboundInterfaceLookup::OffPath{en1}};
    const OutboundInterfaceLookup absent{OutboundInterfaceLookup::Absent{}};
    using E = DirectEntryEgress;
    using R = DirectEntryEgress::NameResolver;
    // hasPath says whether a network path has been seen yet, fallsBack whether the entry may use
    // the default route. The two results are listed side by side because they can differ for the
    // same input.
    struct Case {
        const char* name;
        bool privateDestination;
        OutboundInterfaceLookup lookup;
        bool hasPath;
        bool fallsBack;
        E egress;
        R resolver;
    };
    // Carries the configured name and not an interface, since an absent interface has nothing else
    // to be named by in the warning.
    const E unavailable{E::Unavailable{"en1"}};
    const E fallback{E::Unbound{E::UnboundReason::fallback}};
    // Before any path is seen, "off the path" proves little, so the datagram is still bound to
    // en1, marked false for not being on the path. Once a path is known, the same lookup means
    // fallback or unavailable. An absent interface cannot be bound to at all, so there the missing
    // path makes no difference.
    const std::vector<Case> cases = {
        {"private destination", true, on, true, false, E{E::Unbound{E::UnboundReason::privateDestination}},
         R{R::Interface{en1}}},
        {"on the path", false, on, true, false, E{E::Bound{en1, true}}, R{R::Interface{en1}}},
        {"off the path before any path", false, off, false, false, E{E::Bound{en1, false}}, R{R::Interface{en1}}},
        {"off the path before any path, falling back", false, off, false, true, E{E::Bound{en1, false}}, R{R::System{}}},
        {"off the path, falling back", false, off, true, true, fallback, R{R::System{}}},
        {"off the path", false, off, true, false, unavailable, R{R::None{}}},
        {"absent, falling back", false, absent, true, true, fallback, R{R::System{}}},
        {"absent", false, absent, false, false, unavailable, R{R::None{}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(E::choose(c.privateDestination, c.lookup, c.hasPath, c.fallsBack, "en1"), c.egress);
        // The resolver is chosen without knowing the destination, so a private destination leaves
        // unbound while names still resolve through en1. With fallback allowed and en1 off the
        // path before any path, names already go to the system while datagrams are still bound to
        // en1.
        EXPECT_EQ(E::resolverFor(c.lookup, c.hasPath, c.fallsBack), c.resolver);
    }
}

// One flow with a direct entry carrier and what that carrier depends on. A test sets resolve,
// filter or logging first, then calls start(), which passes the first two on. The carrier keeps
// pointers into this object, so it must stay where it is while the flow lives.
struct DirectEntryRun {
    pp::testing::TestFlowDriver driver;
    pp::testing::TestFlowDriver::UDP udp = driver.udp();
    FakeIPAllocator allocator;
    DestinationAttributionCache attribution;
    ObservedResolvers observed;
    // Fixed local addresses, so that what counts as this device's own network does not vary with
    // the machine running the test.
    LocalInterfaceAddressStore addresses{[](const std::vector<std::string>& excluding) {
        return LocalInterfaceAddressSnapshot::fromTexts({"192.0.2.10"}, {"192.0.2.0/24"}, excluding);
    }};
    // Knows no interface and has seen no path.
    std::shared_ptr<OutboundInterfaceDirectory> interfaces = OutboundInterfaceDirectory::make(
        [] { return std::shared_ptr<platform::net::PathMonitor>(); },
        [](const std::string&) { return std::optional<platform::net::Interface>(); });
    // Kept for the test process: the carrier's last work may run after this run is gone.
    struct Shared {
        testing::RecordingRowLog rows;
        testing::FixedPolicyLists lists{std::nullopt, {}};
        ExtensionEventLogger events;
        ProxyIPv6HealthTracker ipv6Health;
    };
    // Declared before the references below, which are bound to its parts in order of declaration.
    Shared& shared = testing::keptForTheTestProcess<Shared>();
    testing::RecordingRowLog& rows = shared.rows;
    // The row log's own switch, not a copy, so a test can turn logging on in the middle of a flow.
    std::atomic<bool>& logging = rows.logging;
    testing::FixedPolicyLists& lists = shared.lists;
    std::shared_ptr<UDPFlowSession> session;
    // The real address of a name behind a fake address; none: no resolution answers.
    testing::NamesBy::Resolve resolve;
    testing::NamesBy names;
    // The rule's Target Hosts for UDP.
    std::optional<RuleStore::UDPFilterContext> filter;
    // The flow's carrier, once its first datagram made it.
    std::shared_ptr<DirectEntryUDPFlowHandler> handler;

    // fallsBack decides what happens to public destinations here, as the interface is not there:
    // with false they are dropped, with true they take the default route.
    void start(bool fallsBack, DNSRedirectMode redirect = DNSRedirectMode::proxyAppsOnly) {
        // Copied at this point; setting resolve after start() would not reach the carrier.
        names.resolveName = resolve;
        DirectEntryUDPFlowHandler::Seams seams;
        seams.names = &names;
        seams.dns.allocator = &allocator;
        seams.dns.attribution = &attribution;
        seams.dns.observedResolvers = &observed;
        seams.dns.localAddresses = &addresses;
        seams.dns.lists = &lists;
        seams.dns.relay.attribution = nullptr;
        seams.dns.rows = &rows;
        seams.dns.ipv6Health = &shared.ipv6Health;
        seams.dns.events = &shared.events;
        seams.dns.clock = &platform::runtime::Clock::system();
        // A plain pointer: this object holds the owning one, so the directory lives as long as the
        // run does.
        seams.interfaces = interfaces.get();
        DirectEntryUDPFlowHandler::Route route;
        route.entry.name = "Office";
        // The directory above answers every name with nothing, so this interface is absent on any
        // machine and each lookup in the egress choice ends as Absent.
        route.entry.outboundInterface.name = "nonexistent9";
        route.fallsBack = fallsBack;
        route.filterContext = filter;
        route.settings.dnsRedirectMode = redirect;
        route.attribution.bundleID = "com.entry.app";
        // The key under which the flow holds fake addresses. A test that allocates an address for
        // this flow has to use the same one.
        route.holder.keys = {"com.entry.app"};
        UDPFlowSession::Options options;
        options.flow = udp.flow;
        options.bundleID = "com.entry.app";
        // The route and the seams are captured by value because start() has returned long before
        // the first datagram makes the carrier; references to its locals would dangle.
        options.carriers = testing::carriersOf([this, route, seams](const PlannedUDPRoute&, UDPFlowSession& s) {
            handler = DirectEntryUDPFlowHandler::make(s, route, seams);
            return handler;
        });
        session = UDPFlowSession::make(std::move(options));
        session->start();
    }
    std::vector<ConnectionLogDTO> rowsNow() { return rows.rows(); }
    // A failed ASSERT leaves a test early, before it ends the session. Ending it here stops the
    // flow before the members its seams point at are destroyed. After a normal test this is a
    // second end.
    ~DirectEntryRun() {
        if (session) session->end(FlowCloseReason::finished(), "test over");
    }
};

// With its interface gone and no fallback, every datagram is dropped and counted, with one warning
// and one failed row for the flow; a private destination still leaves, unbound.
TEST(DirectEntryUDPFlowHandler, DropsWithoutItsInterfaceButLetsPrivateDestinationsLeave) {
    platform::log::testing::LogCapture logs{"info"};
    UDPEcho echo;
    DirectEntryRun run;
    run.start(false);
    // A public destination needs the entry's interface, which is absent, and falling back is off,
    // so the choice is "unavailable" for all three. They must give 3 counted drops but one warning
    // and one row.
    for (int i = 0; i < 3; ++i) run.udp.app->send(ascii("away"), {"203.0.113.9", "4500"});
    const pp::HostEndpoint local{"127.0.0.1", std::to_string(echo.port())};
    // Sent last on purpose: the datagrams are read in order, so its reply shows that the three
    // before it have been dealt with.
    run.udp.app->send(ascii("near"), local);
    ASSERT_TRUE(run.udp.app->waitForReceived(1, pp::testing::Seconds(60)));
    EXPECT_EQ(run.udp.app->received()[0].data, ascii("near"));
    EXPECT_EQ(run.udp.app->received()[0].endpoint, local);
    run.session->end(FlowCloseReason::finished(), "test over");
    EXPECT_TRUE(loggedLine(logs, "[com.entry.app] Direct entry UDP: Office via nonexistent9, DNS answered locally"));
    EXPECT_EQ(linesWith(logs, "[com.entry.app] Direct entry Office: nonexistent9 is not available"), 1u);
    EXPECT_TRUE(loggedLine(logs, "[com.entry.app] Direct entry UDP stopped (test over); 3 datagrams dropped"));
    const auto rows = run.rowsNow();
    ASSERT_EQ(rows.size(), 2u);
    // Rows come in the order the flow first needed them. Here the drop came first, so the failed
    // row precedes the direct one.
    EXPECT_EQ(rows[0].action, ConnectionLogDTO::ConnectionAction::failed);
    EXPECT_EQ(rows[0].failureReason, ConnectionLogDTO::FailureReason::directEntryInterfaceUnavailable);
    EXPECT_EQ(rows[0].destination, "203.0.113.9:4500");
    EXPECT_EQ(rows[1].action, ConnectionLogDTO::ConnectionAction::direct);
    EXPECT_EQ(rows[1].destination, local.hostname + ":" + local.port);
    EXPECT_EQ(rows[1].directEntryName, "Office");
    // It left unbound, so the row names the entry but no interface; naming nonexistent9 would
    // claim a way the datagram did not take.
    EXPECT_FALSE(rows[1].outboundInterfaceName);
}

// A window the app wrote at once, to two private peers with destinations the gone interface would carry
// among them: each peer gets its datagrams in order, every drop is counted, and the warning and the rows
// are written once, as for datagrams sent one at a time.
TEST(DirectEntryUDPFlowHandler, AWindowToSeveralPeersKeepsEachPeersOrderAndTheAccount) {
    platform::log::testing::LogCapture logs{"info"};
    UDPEcho first, second;
    DirectEntryRun run;
    run.start(false);
    const pp::HostEndpoint a{"127.0.0.1", std::to_string(first.port())}, b{"127.0.0.1", std::to_string(second.port())};
    const pp::HostEndpoint away{"203.0.113.9", "4500"};
    run.udp.app->send(ascii("warm"), a);  // the carrier is made for the flow's first datagram
    ASSERT_TRUE(run.udp.app->waitForReceived(1, pp::testing::Seconds(60)));
    ASSERT_TRUE(run.handler);
    // Eight datagrams in one call. The dropped x1 splits the run a1 a2 from a3, and x2 stands
    // between the run to the second peer and a4, so a drop in the middle must neither end the
    // window nor reorder what is left.
    testing::carryWindow(*run.handler, {{"a1", a}, {"a2", a}, {"x1", away}, {"a3", a}, {"b1", b}, {"b2", b},
                                        {"x2", away}, {"a4", a}});
    // "warm", four to the first peer and two to the second make 7; x1 and x2 are the 2 drops in
    // the stop line.
    ASSERT_TRUE(run.udp.app->waitForReceived(7, pp::testing::Seconds(60)));
    std::vector<Bytes> fromA, fromB;
    for (const auto& reply : run.udp.app->received()) (reply.endpoint == a ? fromA : fromB).push_back(reply.data);
    EXPECT_EQ(fromA, (std::vector<Bytes>{ascii("warm"), ascii("a1"), ascii("a2"), ascii("a3"), ascii("a4")}));
    EXPECT_EQ(fromB, (std::vector<Bytes>{ascii("b1"), ascii("b2")}));
    run.session->end(FlowCloseReason::finished(), "test over");
    EXPECT_TRUE(loggedLine(logs, "[com.entry.app] Direct entry UDP stopped (test over); 2 datagrams dropped"));
    EXPECT_EQ(linesWith(logs, "[com.entry.app] Direct entry Office: nonexistent9 is not available"), 1u);
    const auto rows = run.rowsNow();
    // Two peers were reached, but there is one direct row, for the first datagram that left.
    // "warm" was that one, so here the direct row comes before the failed one.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].action, ConnectionLogDTO::ConnectionAction::direct);
    EXPECT_EQ(rows[0].destination, a.hostname + ":" + a.port);
    EXPECT_EQ(rows[1].action, ConnectionLogDTO::ConnectionAction::failed);
    EXPECT_EQ(rows[1].destination, away.hostname + ":" + away.port);
}

// The flow's row is owed while connection logging is off: the first datagram sent after it is turned on
// writes it, once.
TEST(DirectEntryUDPFlowHandler, TheRowWaitsForConnectionLogging) {
    UDPEcho echo;
    DirectEntryRun run;
    // Off before the flow starts, so the moment at which the row would normally be written passes
    // without one.
    run.logging = false;
    run.start(false);
    const pp::HostEndpoint local{"127.0.0.1", std::to_string(echo.port())};
    run.udp.app->send(ascii("unlogged"), local);
    // The reply shows that the first datagram was handled while logging was still off. Turning it
    // on any sooner could let that datagram write the row.
    ASSERT_TRUE(run.udp.app->waitForReceived(1, pp::testing::Seconds(60)));
    run.logging = true;
    // Two datagrams, since one could not show that the row is written once and not for each send
    // after the switch.
    for (int i = 0; i < 2; ++i) run.udp.app->send(ascii("logged"), local);
    ASSERT_TRUE(run.udp.app->waitForReceived(3, pp::testing::Seconds(60)));
    run.session->end(FlowCloseReason::finished(), "test over");
    const auto rows = run.rowsNow();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].action, ConnectionLogDTO::ConnectionAction::direct);
    EXPECT_EQ(rows[0].destination, local.hostname + ":" + local.port);
}

// Under Target Hosts a miss follows the rule's default route: through this entry or plainly direct it
// leaves, blocked or through another outbound it is dropped and counted, with one line per flow.
TEST(DirectEntryUDPFlowHandler, FilterMissesFollowTheDefaultRoute) {
    using DefaultRoute = FilteredProxyUDPRoutePolicy::DefaultRoute;
    // The filter's pumpProxyID and the default route are compared by this ID. The last case uses
    // another random ID and so counts as a different outbound.
    const UUID entryID = UUID::random();
    struct Case {
        const char* name;
        DefaultRoute defaultRoute;
        bool missLeaves;
    };
    const Case cases[] = {
        {"default through this entry", DefaultRoute::through(entryID), true},
        {"default direct", DefaultRoute::direct(), true},
        {"default block", DefaultRoute::block(), false},
        {"default through another outbound", DefaultRoute::through(UUID::random()), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::log::testing::LogCapture logs{"info"};
        // Same host, different ports: the filter below lists a port alone, so the port is what
        // makes the one a hit and the other a miss.
        UDPEcho listed;
        UDPEcho other;
        DirectEntryRun run;
        RuleStore::UDPFilterContext context;
        context.pumpProxyID = entryID;
        context.filter.portTerms = {PortTerm::single(listed.port())};
        context.defaultRoute = c.defaultRoute;
        run.filter = context;
        // Falling back, and with a loopback destination, so the missing interface drops nothing
        // here. Whatever is dropped was dropped by the filter.
        run.start(true);
        const pp::HostEndpoint missed{"127.0.0.1", std::to_string(other.port())};
        // Two misses to one destination, so that the count (2) and the log line (1) can be told
        // apart.
        for (int i = 0; i < 2; ++i) run.udp.app->send(ascii("miss"), missed);
        // Read in order: once the listed one is answered, both misses were sorted.
        run.udp.app->send(ascii("hit"), {"127.0.0.1", std::to_string(listed.port())});
        // With a default route that lets misses leave, 2 misses and the hit make 3 replies;
        // otherwise the hit alone is answered.
        ASSERT_TRUE(run.udp.app->waitForReceived(c.missLeaves ? 3 : 1, pp::testing::Seconds(60)));
        const auto received = run.udp.app->received();
        // The number of replies alone would not show whose they are, so the ones from the missed
        // endpoint are counted separately.
        EXPECT_EQ(std::count_if(received.begin(), received.end(), [&](const auto& d) { return d.endpoint == missed; }),
                  c.missLeaves ? 2 : 0);
        run.session->end(FlowCloseReason::finished(), "test over");
        const std::string dropped = c.missLeaves ? "0" : "2";
        // The stop line gives the count even when it is zero, so "0 datagrams dropped" is expected
        // in full for the cases whose misses leave.
        EXPECT_TRUE(loggedLine(logs, "[com.entry.app] Direct entry UDP stopped (test over); " + dropped + " datagrams dropped"));
        EXPECT_EQ(linesWith(logs, "Direct entry UDP: filter miss \u2192 " + missed.hostname + ":" + missed.port +
                                      " dropped (the fallback carries no UDP here; TCP cascades)"),
                  c.missLeaves ? 0u : 1u);
    }
}

// Datagrams to a fake address of the flow wait for one resolution of its name; past the waiting room
// they are dropped and counted.
TEST(DirectEntryUDPFlowHandler, DatagramsPastTheNamesWaitingRoomAreCountedAsDropped) {
    platform::log::testing::LogCapture logs{"info"};
    UDPEcho echo;
    DirectEntryRun run;
    // The resolver runs on a thread other than the test's, so the list of timers is shared between
    // the two under this lock.
    std::mutex lock;
    std::vector<std::shared_ptr<asio::steady_timer>> pending;
    std::atomic<int> answered{0};
    // A resolution that stays open for as long as the test wants: it parks on a one-hour timer and
    // goes on when the test cancels it. This keeps the datagrams waiting without depending on
    // timing.
    run.resolve = [&](std::string, std::string) -> asio::awaitable<std::optional<std::string>> {
        auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, std::chrono::hours(1));
        {
            std::lock_guard guard(lock);
            pending.push_back(timer);
        }
        std::error_code ignored;
        // Cancelling ends the wait with an error. Redirected into a variable, it lets the
        // coroutine go on to count itself instead of throwing.
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        ++answered;
        co_return std::nullopt;
    };
    // Allocated under the flow's own key, so the carrier takes the address for a fake one of this
    // flow and not for a real destination.
    const auto fake = run.allocator.allocate("slow.example.com", {"com.entry.app"}, std::nullopt, Date::now());
    ASSERT_TRUE(fake);
    // With the interface absent, names resolve through the system only when falling back is
    // allowed. With false there would be no resolver, and nothing would wait.
    run.start(true);
    const std::size_t room = ResolvedFakeDestinations::maxWaiting;
    // The first maxWaiting datagrams fill the room and the last two find it full. The stop line
    // must tell 2, so the ones still waiting when the session ends are not counted as drops.
    for (std::size_t i = 0; i < room + 2; ++i) run.udp.app->send(ascii("wait"), {fake->text(), "4500"});
    // Read in order: once this one is answered, every datagram before it was placed.
    run.udp.app->send(ascii("after"), {"127.0.0.1", std::to_string(echo.port())});
    ASSERT_TRUE(run.udp.app->waitForReceived(1, pp::testing::Seconds(60)));
    run.session->end(FlowCloseReason::finished(), "test over");
    EXPECT_TRUE(loggedLine(logs, "[com.entry.app] Direct entry UDP stopped (test over); 2 datagrams dropped"));
    // Waited for, because the resolution starts on its own thread and may not have registered its
    // timer yet. One timer for all those datagrams shows that they share one resolution.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(lock);
        return pending.size() == 1;
    }));
    {
        std::lock_guard guard(lock);
        // A steady_timer must not be used from two threads at once, so the cancel is posted to the
        // timer's own executor. The lambda holds a copy of the pointer, which keeps the timer
        // alive until then.
        for (auto& timer : pending) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    }
    // One resolution served every waiting datagram; it ends without an address.
    EXPECT_TRUE(eventually([&] { return answered == 1; }));
}

// Falling back, the same datagrams leave by the default route; an A question is answered on the
// device from the resolver the app asked, with a fake address this flow then holds.
TEST(DirectEntryUDPFlowHandler, FallsBackAndAnswersDNSLocally) {
    platform::log::testing::LogCapture logs{"info"};
    UDPEcho echo;
    DirectEntryRun run;
    run.start(true);
    const Bytes query = *DNSQueryResponder::aQuery("service.example.com", 0x4242);
    run.udp.app->send(query, {"10.0.0.1", "53"});
    run.udp.app->send(ascii("via default"), {"127.0.0.1", std::to_string(echo.port())});
    ASSERT_TRUE(run.udp.app->waitForReceived(2, pp::testing::Seconds(60)));
    // The local answer and the echo can arrive in either order, so the answer is looked up by its
    // endpoint and not by its position.
    const auto received = run.udp.app->received();
    const auto answer = std::find_if(received.begin(), received.end(),
                                     [](const auto& d) { return d.endpoint == pp::HostEndpoint{"10.0.0.1", "53"}; });
    ASSERT_NE(answer, received.end());
    // The checks below index into the header, so its 12 bytes have to be there first.
    ASSERT_GE(answer->data.size(), 12u);
    // The answer must repeat the query's ID 0x4242, or the app's resolver would not take it as the
    // reply to its question.
    EXPECT_EQ(answer->data[0], 0x42);
    EXPECT_EQ(answer->data[1], 0x42);
    EXPECT_EQ(answer->data[7], 1);  // one answer
    const auto& d = answer->data;  // the A record's address ends the answer
    const std::string address = std::to_string(d[d.size() - 4]) + "." + std::to_string(d[d.size() - 3]) + "." +
                                std::to_string(d[d.size() - 2]) + "." + std::to_string(d[d.size() - 1]);
    // Going back from the address to the name is what lets a later datagram to the fake address be
    // sent to the real host.
    EXPECT_EQ(run.allocator.domainForIP(address, Date::now()), "service.example.com");
    // Holding the address under the flow's key keeps it tied to this app, which may go on using it
    // after the answer.
    EXPECT_TRUE(run.allocator.isHeld(address, {"com.entry.app"}, Date::now()));
    EXPECT_TRUE(loggedLine(logs, "[com.entry.app] Direct entry DNS: answering locally with fake IP"));
    // With falling back allowed, the missing interface is an expected state, so the warning that
    // the dropping flow writes must not appear.
    EXPECT_EQ(linesWith(logs, "is not available"), 0u);
}

} // namespace
} // namespace muvelo
