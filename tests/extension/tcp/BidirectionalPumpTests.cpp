#include "extension/tcp/BidirectionalPump.h"
#include "extension/tcp/SNIProbe.h"

#include "platform/net/ConnectionAwait.h"
#include "platform/provider/testing/TestFlowDriver.h"
#include "platform/runtime/Executor.h"
#include "tests/platform/runtime/RuntimeTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <string>

namespace muvelo {
namespace {

using platform::provider::testing::TestFlowDriver;
using platform::runtime::testsupport::blockOn;
namespace net = platform::net;

// The pump between a driver flow and one end of a local socket pair; the test plays the server on
// the other end.
struct PumpBench {
    TestFlowDriver driver;
    TestFlowDriver::TCP tcp = driver.tcp();
    std::shared_ptr<net::Connection> upstream;
    std::shared_ptr<net::Connection> server;
    std::future<BidirectionalPump::Ending> ending;

    explicit PumpBench(Bytes prefix = {}, platform::runtime::Seconds quiet = platform::runtime::Seconds(60)) {
        auto [a, b] = net::makeLocalPair();
        upstream = a;
        server = b;
        startReady(upstream);
        startReady(server);
        tcp.flow->open(std::nullopt, [](std::optional<platform::provider::ProviderError>) {});
        EXPECT_TRUE(tcp.app->waitForOpen());
        auto pump = BidirectionalPump::create(tcp.flow, upstream, "com.example.app", std::move(prefix), quiet);
        ending = std::async(std::launch::async, [pump] { return blockOn(pump->run()); });
    }
    ~PumpBench() { server->cancel(); }

    static void startReady(const std::shared_ptr<net::Connection>& c) {
        auto ready = std::make_shared<std::promise<void>>();
        auto once = std::make_shared<std::once_flag>();
        c->setStateUpdateHandler([ready, once](net::ConnectionState s) {
            if (s.kind == net::ConnectionState::Kind::ready) std::call_once(*once, [&] { ready->set_value(); });
        });
        c->start(net::Queue("pump-test"));
        ready->get_future().wait();
    }
    // Everything the server reads until the end of the stream.
    std::string serverReadsToEnd() {
        std::string out;
        for (;;) {
            auto r = blockOn(net::receiveContent(*server, 1, 65536));
            if (r.data) out.append(r.data->begin(), r.data->end());
            if (r.isComplete) return out;
        }
    }
    void serverSends(std::string_view text, bool end) {
        blockOn(net::sendContent(*server, text.empty() ? std::nullopt : std::optional<Bytes>(Bytes(text.begin(), text.end())),
                                 end ? net::ContentContext::finalMessage : net::ContentContext::defaultMessage, true));
    }
};

TEST(BidirectionalPumpTest, AppEndsFirstAndTheServersAnswerStillArrives) {
    PumpBench bench(Bytes{'p', ':'});
    bench.tcp.app->send("request");
    bench.tcp.app->finish();
    EXPECT_EQ(bench.serverReadsToEnd(), "p:request");
    bench.serverSends("answer after the app's end", true);
    const auto ending = bench.ending.get();
    EXPECT_TRUE(ending.cleanEnd());
    EXPECT_EQ(ending.firstToEnd, BidirectionalPump::Side::app);
    EXPECT_EQ(bench.tcp.app->receivedText(), "answer after the app's end");
    EXPECT_EQ(ending.bytesSentUpstream, 9u);
    EXPECT_FALSE(bench.tcp.app->writeClosing().error);
}

TEST(BidirectionalPumpTest, UpstreamEndsFirstAndTheAppsDataStillGoesOut) {
    PumpBench bench;
    bench.serverSends("greeting", true);
    ASSERT_TRUE(bench.tcp.app->waitForReceived(8));
    ASSERT_TRUE(bench.tcp.app->waitForWriteClosed());
    EXPECT_FALSE(bench.tcp.app->writeClosing().error); // the app reads an end, not a reset
    bench.tcp.app->send("late data");
    bench.tcp.app->finish();
    EXPECT_EQ(bench.serverReadsToEnd(), "late data");
    const auto ending = bench.ending.get();
    EXPECT_TRUE(ending.cleanEnd());
    EXPECT_EQ(ending.firstToEnd, BidirectionalPump::Side::upstream);
    EXPECT_EQ(ending.bytesSentToApp, 8u);
}

TEST(BidirectionalPumpTest, ZeroDataCloseEndsCleanly) {
    PumpBench bench;
    bench.serverSends("", true);
    bench.tcp.app->finish();
    const auto ending = bench.ending.get();
    EXPECT_TRUE(ending.cleanEnd());
    EXPECT_EQ(ending.bytesSentToApp, 0u);
    EXPECT_EQ(ending.bytesSentUpstream, 0u);
    EXPECT_EQ(bench.tcp.app->receivedText(), "");
}

TEST(BidirectionalPumpTest, AnAbortIsReportedAndClosedAsAnAbort) {
    PumpBench bench;
    bench.tcp.app->reset();
    const auto ending = bench.ending.get();
    EXPECT_FALSE(ending.cleanEnd());
    ASSERT_TRUE(ending.abortCause);
    EXPECT_EQ(ending.failedSide, BidirectionalPump::Side::app);
    ASSERT_TRUE(bench.tcp.app->waitForWriteClosed());
    EXPECT_EQ(bench.tcp.app->writeClosing().posixCode(), ECONNABORTED);
}

TEST(BidirectionalPumpTest, AStuckAppCannotHoldAHalfClosedRelayForEver) {
    PumpBench bench({}, platform::runtime::Seconds(0.05));
    bench.serverSends("bye", true);
    // The app never sends nor ends its stream: the quiet half-closed relay is given up as an abort.
    const auto ending = bench.ending.get();
    EXPECT_FALSE(ending.cleanEnd());
    EXPECT_EQ(ending.abortCause, "given up: half-closed relay quiet");
    EXPECT_EQ(bench.tcp.app->readClosing().posixCode(), ECONNABORTED);
}

TEST(BidirectionalPumpTest, TakesOverTheReadAProbeLeftOutstanding) {
    TestFlowDriver driver;
    auto tcp = driver.tcp();
    FlowDecision preliminary;
    preliminary.route = FlowRoute::direct();
    auto outcome = blockOn(runSNIProbe(tcp.flow, preliminary, SNIProbeNeed::target, true, nullptr));
    ASSERT_TRUE(outcome && outcome->pendingRead);
    auto [upstream, server] = net::makeLocalPair();
    PumpBench::startReady(upstream);
    PumpBench::startReady(server);
    auto pump = BidirectionalPump::create(tcp.flow, upstream, "com.example.app", outcome->prefixBytes,
                                          platform::runtime::Seconds(60), platform::runtime::Clock::system(),
                                          outcome->pendingRead);
    auto ending = std::async(std::launch::async, [pump] { return blockOn(pump->run()); });
    tcp.app->send("first words");
    tcp.app->finish();
    std::string got;
    for (;;) {
        auto r = blockOn(net::receiveContent(*server, 1, 65536));
        if (r.data) got.append(r.data->begin(), r.data->end());
        if (r.isComplete) break;
    }
    EXPECT_EQ(got, "first words");
    blockOn(net::sendContent(*server, std::nullopt, net::ContentContext::finalMessage, true));
    EXPECT_TRUE(ending.get().cleanEnd());
    server->cancel();
}

} // namespace
} // namespace muvelo
