#include "extension/tcp/BidirectionalPump.h"
#include "extension/tcp/RelayTraffic.h"
#include "extension/tcp/SNIProbe.h"
#include "extension/tcp/SharedRelayRoutes.h"

#include "platform/log/testing/MemoryLogSink.h"
#include "platform/net/ConnectionAwait.h"
#include "platform/net/testing/PassThroughLayer.h"
#include "platform/capture/SocketFlowIO.h"
#include "platform/provider/testing/TestFlowDriver.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/testing/ManualClock.h"
#include "shared/traffic/FlowTrafficMeter.h"
#include "shared/protocols/vless/VMessLayerSettings.h"
#include "shared/traffic/TrafficLedger.h"
#include "shared/transport/ProxyConnectionLayers.h"
#include "shared/transport/ProxyTransportConnection.h"
#include "tests/support/Bytes.h"
#include "tests/support/NetTestSupport.h"
#include "tests/support/RuntimeTestSupport.h"
#include "tests/support/Descriptors.h"
#include "tests/support/Eventually.h"
#include "tests/support/Sockets.h"
#include "tests/support/VMessTestVectors.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <utility>
#include <mutex>
#include <string>
#include <vector>

namespace muvelo {
namespace {

using platform::provider::testing::TestFlowDriver;
using platform::runtime::testsupport::blockOn;
namespace net = platform::net;

// The app's end of a relayed flow, as the test plays it: the test driver's app side (the pump
// copies through the flow) or a real TCP socket whose other end is a socket-backed flow (the pump
// takes that socket over and splices).
class PumpTestApp {
public:
    virtual ~PumpTestApp() = default;
    virtual std::shared_ptr<platform::provider::AppProxyTCPFlow> flow() const = 0;
    virtual void send(std::string_view text) = 0;
    virtual void finish() = 0;
    virtual void reset() = 0;
    // Reads exactly `count` bytes relayed to the app; false when they do not come.
    virtual bool receives(std::size_t count) = 0;
    // Everything relayed to the app up to the end of its stream; none when the stream did not end
    // cleanly (a reset, or no end in time).
    virtual std::optional<std::string> readsToEnd() = 0;
    // The relay was cut short and the app told so (a reset), not a clean end.
    virtual bool toldOfAbort() = 0;
};

class PumpDriverApp final : public PumpTestApp {
public:
    PumpDriverApp() {
        tcp_.flow->open(std::nullopt, [](std::optional<platform::provider::ProviderError>) {});
        EXPECT_TRUE(tcp_.app->waitForOpen());
    }
    std::shared_ptr<platform::provider::AppProxyTCPFlow> flow() const override { return tcp_.flow; }
    void send(std::string_view text) override { tcp_.app->send(text); }
    void finish() override { tcp_.app->finish(); }
    void reset() override { tcp_.app->reset(); }
    bool receives(std::size_t count) override {
        read_ += count;
        return tcp_.app->waitForReceived(read_, platform::runtime::Seconds(20));
    }
    std::optional<std::string> readsToEnd() override {
        if (!tcp_.app->waitForWriteClosed() || tcp_.app->writeClosing().error) return std::nullopt;
        return tcp_.app->receivedText();
    }
    // Either side's close carries the abort (the write side may have ended cleanly before it).
    bool toldOfAbort() override {
        return tcp_.app->waitForWriteClosed() && (tcp_.app->writeClosing().posixCode() == ECONNABORTED ||
                                                  tcp_.app->readClosing().posixCode() == ECONNABORTED);
    }

private:
    std::size_t read_ = 0;
    TestFlowDriver driver_;
    TestFlowDriver::TCP tcp_ = driver_.tcp();
};

class PumpSocketApp final : public PumpTestApp {
public:
    PumpSocketApp() {
        const auto [connecting, accepted] = testsupport::connectedLoopbackSockets();
        fd_ = connecting;
        relayEnd_ = accepted;
        // Generous: only a stuck relay ever waits this long.
        timeval timeout{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        flow_ = platform::provider::AppProxyTCPFlow::create(
            {}, {}, {"127.0.0.1", "80"}, platform::capture::makeSocketTCPFlowIO(accepted, platform::capture::InboundReply::none));
        std::promise<std::optional<platform::provider::ProviderError>> opened;
        flow_->open(std::nullopt, [&opened](std::optional<platform::provider::ProviderError> e) { opened.set_value(e); });
        EXPECT_FALSE(opened.get_future().get());
    }
    ~PumpSocketApp() override {
        if (fd_ >= 0) ::close(fd_);
    }
    std::shared_ptr<platform::provider::AppProxyTCPFlow> flow() const override { return flow_; }
    void send(std::string_view text) override {
        EXPECT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    }
    void finish() override { ::shutdown(fd_, SHUT_WR); }
    void reset() override {
        linger abortive{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        ::close(fd_);
        fd_ = -1;
    }
    bool receives(std::size_t count) override {
        std::vector<char> buffer(count);
        std::size_t got = 0;
        while (got < count) {
            const ssize_t n = ::recv(fd_, buffer.data() + got, count - got, 0);
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }
    // The relay's end of the app's connection (the flow's socket, which the relay takes over) holds
    // bytes it cannot send and has none under way: the app's window is shut.
    bool relayEndHeldBack() const {
        int queued = 0, unsent = 0;
        if (::ioctl(relayEnd_, SIOCOUTQ, &queued) != 0 || ::ioctl(relayEnd_, SIOCOUTQNSD, &unsent) != 0) return false;
        return unsent > 0 && queued == unsent;
    }
    // Bytes the app's socket holds that the app has not read.
    int unread() const {
        int queued = 0;
        return ::ioctl(fd_, FIONREAD, &queued) == 0 ? queued : 0;
    }
    // The app stops reading: its socket soon takes nothing more.
    void stopsReading() {
        int small = 4096;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    std::optional<std::string> readsToEnd() override {
        std::string out;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n == 0) return out;
            if (n < 0) return std::nullopt;
            out.append(buffer, static_cast<std::size_t>(n));
        }
    }
    bool toldOfAbort() override {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            // A reset after the stream's end arrives as EPIPE (the socket was half-closed by then).
            if (n < 0) return errno == ECONNRESET || errno == EPIPE;
            if (n == 0) {
                // The end came first; the reset follows it.
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 10000) <= 0) return false;
                int error = 0;
                socklen_t length = sizeof error;
                ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length);
                if (error != 0) return error == ECONNRESET || error == EPIPE;
                if (::send(fd_, "x", 1, MSG_NOSIGNAL) < 0) return errno == ECONNRESET || errno == EPIPE;
            }
        }
    }

private:
    int fd_ = -1;
    // Owned by the flow, and then by the relay, until the relay ends.
    int relayEnd_ = -1;
    std::shared_ptr<platform::provider::AppProxyTCPFlow> flow_;
};

// A driver flow, copied; a socket-backed flow to a plain upstream, spliced; a socket-backed flow to
// an upstream with a protocol layer, copied on the socket the flow hands over.
enum class PumpPath { copy, splice, socketCopy };

std::string pumpPathName(const testing::TestParamInfo<PumpPath>& info) {
    switch (info.param) {
    case PumpPath::copy: return "DriverFlowCopied";
    case PumpPath::splice: return "SocketFlowSpliced";
    case PumpPath::socketCopy: return "SocketFlowCopied";
    }
    return "";
}

std::unique_ptr<PumpTestApp> pumpApp(PumpPath path) {
    if (path == PumpPath::copy) return std::make_unique<PumpDriverApp>();
    return std::make_unique<PumpSocketApp>();
}

// Starts `c` unless it is ready already, and waits until it is.
void startPumpTestConnection(const std::shared_ptr<net::Connection>& c) {
    if (c->state().kind == net::ConnectionState::Kind::ready) return;
    auto ready = std::make_shared<std::promise<void>>();
    auto once = std::make_shared<std::once_flag>();
    c->setStateUpdateHandler([ready, once](net::ConnectionState s) {
        if (s.kind == net::ConnectionState::Kind::ready) std::call_once(*once, [&] { ready->set_value(); });
    });
    c->start(platform::runtime::SerialQueue("pump-test"));
    ready->get_future().wait();
}

// What a connection delivered to its reader since the count began; of a connection with a protocol
// layer, what its socket delivered to the layer (which reads a little ahead of its own reader).
class PumpTestDeliveredCount {
public:
    explicit PumpTestDeliveredCount(net::Connection& connection) : report_(connection.startDataTransferReport()) {}
    std::uint64_t now() {
        std::promise<std::uint64_t> delivered;
        report_->collect(platform::runtime::SerialQueue("pump-test-count"), [&delivered](net::DataTransferReport report) {
            delivered.set_value(report.applicationBytesReceived);
        });
        total_ += delivered.get_future().get();
        return total_;
    }

private:
    std::shared_ptr<net::PendingDataTransferReport> report_;
    std::uint64_t total_ = 0;
};

// The relay's thread goes round a few times: time for it to take what was ready for it when the call
// began (a socket's bytes or end, a write's completion).
void pumpTestRelayThreadTurns(const net::Connection& upstream) {
    const auto queue = upstream.makeSameThreadQueue("pump-test-turn");
    for (int turn = 0; turn < 8; ++turn) {
        std::promise<void> ran;
        queue.async([&ran] { ran.set_value(); });
        ran.get_future().wait();
    }
}

// The server's socket holds bytes it cannot send and has none under way: the upstream's window is shut.
bool pumpTestServerHeldBack(const net::Connection& server) {
    const auto metadata = server.tcpMetadata();
    return metadata && metadata->unsentBytes > 0 && metadata->availableSendBuffer == 0;
}

// The upstream and the server on its other end: a local socket pair (unstarted), or for a copied
// socket-backed flow a loopback TCP connection with a protocol layer on top (ready) and its peer.
std::pair<std::shared_ptr<net::Connection>, std::shared_ptr<net::Connection>> pumpUpstreamAndServer(PumpPath path) {
    if (path != PumpPath::socketCopy) return net::makeLocalPair();
    const auto [listener, port] = testsupport::listeningLoopbackSocket();
    auto upstream = net::Connection::make(net::Endpoint::hostPort("127.0.0.1", port), net::testing::tcpWithPassThroughLayer());
    startPumpTestConnection(upstream);
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    return {upstream, net::adoptConnectedStream(fd)};
}

// The pump between an app and one end of a local socket pair; the test plays the server on the
// other end.
struct PumpBench {
    std::unique_ptr<PumpTestApp> app;
    std::shared_ptr<net::Connection> upstream;
    std::shared_ptr<net::Connection> server;
    std::shared_ptr<BidirectionalPump> pump;
    std::future<BidirectionalPump::Ending> ending;

    explicit PumpBench(PumpPath path, Bytes prefix = {}, platform::runtime::Seconds quiet = platform::runtime::Seconds(60),
                       BidirectionalPump::Hooks hooks = {},
                       const std::function<void(BidirectionalPump&)>& beforeRun = nullptr,
                       platform::runtime::Clock& clock = platform::runtime::Clock::system()) {
        app = pumpApp(path);
        auto [a, b] = pumpUpstreamAndServer(path);
        upstream = a;
        server = b;
        startReady(upstream);
        startReady(server);
        pump = BidirectionalPump::create(app->flow(), upstream, "com.example.app", std::move(prefix), quiet, clock);
        pump->setHooks(std::move(hooks));
        if (beforeRun) beforeRun(*pump);
        ending = std::async(std::launch::async, [pump = pump] { return blockOn(pump->run()); });
    }
    // A relay a failed test left running ends here rather than after the run's own long deadline.
    ~PumpBench() {
        pump->giveUp("the test is over");
        server->cancel();
    }

    static void startReady(const std::shared_ptr<net::Connection>& c) { startPumpTestConnection(c); }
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

class BidirectionalPumpPathTest : public testing::TestWithParam<PumpPath> {};

INSTANTIATE_TEST_SUITE_P(Paths, BidirectionalPumpPathTest,
                         testing::Values(PumpPath::copy, PumpPath::splice, PumpPath::socketCopy), pumpPathName);

TEST_P(BidirectionalPumpPathTest, AppEndsFirstAndTheServersAnswerStillArrives) {
    auto firstData = std::make_shared<std::promise<std::string>>();
    BidirectionalPump::Hooks hooks;
    hooks.onFirstData = [firstData](const Bytes& first) { firstData->set_value(std::string(first.begin(), first.end())); };
    PumpBench bench(GetParam(), Bytes{'p', ':'}, platform::runtime::Seconds(60), std::move(hooks));
    bench.app->send("request");
    bench.app->finish();
    EXPECT_EQ(bench.serverReadsToEnd(), "p:request");
    EXPECT_EQ(firstData->get_future().get(), "request");
    bench.serverSends("answer after the app's end", true);
    const auto ending = bench.ending.get();
    EXPECT_TRUE(ending.cleanEnd());
    EXPECT_EQ(ending.firstToEnd, BidirectionalPump::Side::app);
    EXPECT_EQ(bench.app->readsToEnd(), "answer after the app's end"); // an end, not a reset
    EXPECT_EQ(ending.bytesSentUpstream, 9u);
    EXPECT_EQ(ending.bytesSentToApp, 26u);
    EXPECT_EQ(ending.spliced, GetParam() == PumpPath::splice);
}

TEST_P(BidirectionalPumpPathTest, UpstreamEndsFirstAndTheAppsDataStillGoesOut) {
    PumpBench bench(GetParam());
    bench.serverSends("greeting", true);
    EXPECT_EQ(bench.app->readsToEnd(), "greeting"); // an end, not a reset
    bench.app->send("late data");
    bench.app->finish();
    EXPECT_EQ(bench.serverReadsToEnd(), "late data");
    const auto ending = bench.ending.get();
    EXPECT_TRUE(ending.cleanEnd());
    EXPECT_EQ(ending.firstToEnd, BidirectionalPump::Side::upstream);
    EXPECT_EQ(ending.bytesSentToApp, 8u);
    EXPECT_EQ(ending.bytesSentUpstream, 9u);
}

TEST_P(BidirectionalPumpPathTest, ManyChunksAreCountedAsTheyWereMoved) {
    PumpBench bench(GetParam());
    const std::string block(256 * 1024, 'b');
    auto server = std::async(std::launch::async, [&bench] { return bench.serverReadsToEnd(); });
    for (int i = 0; i < 8; ++i) bench.app->send(block);
    bench.app->finish();
    EXPECT_EQ(server.get().size(), 8 * block.size());
    bench.serverSends("", true);
    EXPECT_EQ(bench.app->readsToEnd(), "");
    const auto ending = bench.ending.get();
    EXPECT_TRUE(ending.cleanEnd());
    EXPECT_EQ(ending.bytesSentUpstream, 8 * block.size());
}

TEST_P(BidirectionalPumpPathTest, ZeroDataCloseEndsCleanly) {
    PumpBench bench(GetParam());
    bench.serverSends("", true);
    bench.app->finish();
    const auto ending = bench.ending.get();
    EXPECT_TRUE(ending.cleanEnd());
    EXPECT_EQ(ending.bytesSentToApp, 0u);
    EXPECT_EQ(ending.bytesSentUpstream, 0u);
    EXPECT_EQ(bench.app->readsToEnd(), "");
}

// The app's request went out and the upstream ended without a byte back: reported once, with
// the prefix counted, and the relay still ends cleanly once the app ends too.
TEST_P(BidirectionalPumpPathTest, AnUpstreamThatEndsWithoutAnsweringIsReportedAsAZeroDataClose) {
    auto reports = std::make_shared<std::vector<BidirectionalPump::ZeroDataClose>>();
    auto reportsLock = std::make_shared<std::mutex>();
    BidirectionalPump::Hooks hooks;
    hooks.onUpstreamClosedWithoutData = [reports, reportsLock](const BidirectionalPump::ZeroDataClose& report) {
        std::lock_guard guard(*reportsLock);
        reports->push_back(report);
    };
    PumpBench bench(GetParam(), Bytes{'p', ':'}, platform::runtime::Seconds(60), std::move(hooks));
    bench.app->send("request");
    std::string got;
    while (got.size() < 9) {
        auto r = blockOn(net::receiveContent(*bench.server, 1, 65536));
        ASSERT_FALSE(r.isComplete);
        if (r.data) got.append(r.data->begin(), r.data->end());
    }
    EXPECT_EQ(got, "p:request");
    bench.serverSends("", true);
    EXPECT_EQ(bench.app->readsToEnd(), ""); // an end, not a reset
    bench.app->finish();
    EXPECT_EQ(bench.serverReadsToEnd(), "");
    const auto ending = bench.ending.get();
    EXPECT_TRUE(ending.cleanEnd());
    EXPECT_EQ(ending.firstToEnd, BidirectionalPump::Side::upstream);
    EXPECT_EQ(ending.bytesSentUpstream, 9u);
    EXPECT_EQ(ending.bytesSentToApp, 0u);
    std::lock_guard guard(*reportsLock);
    ASSERT_EQ(reports->size(), 1u);
    EXPECT_EQ(reports->front().cause, "upstream-eof");
    EXPECT_EQ(reports->front().bytesSent, 9u);
}

TEST_P(BidirectionalPumpPathTest, AnAppThatResetsIsReportedAsAnAbort) {
    PumpBench bench(GetParam());
    bench.app->reset();
    const auto ending = bench.ending.get();
    EXPECT_FALSE(ending.cleanEnd());
    ASSERT_TRUE(ending.abortCause);
    EXPECT_EQ(ending.failedSide, BidirectionalPump::Side::app) << *ending.abortCause;
    if (GetParam() == PumpPath::copy) {
        EXPECT_TRUE(bench.app->toldOfAbort());
    }
}

TEST_P(BidirectionalPumpPathTest, AStuckAppCannotHoldAHalfClosedRelayForEver) {
    PumpBench bench(GetParam(), {}, platform::runtime::Seconds(0.05));
    bench.serverSends("bye", true);
    // The app never sends nor ends its stream: the quiet half-closed relay is given up as an abort.
    const auto ending = bench.ending.get();
    EXPECT_FALSE(ending.cleanEnd());
    EXPECT_EQ(ending.abortCause, "given up: half-closed relay quiet");
    EXPECT_EQ(ending.bytesSentToApp, 3u);
    EXPECT_TRUE(bench.app->toldOfAbort());
}

TEST_P(BidirectionalPumpPathTest, AGivenUpRelayResetsTheApp) {
    PumpBench bench(GetParam());
    bench.app->send("hello");
    EXPECT_EQ(blockOn(net::receiveContent(*bench.server, 5, 5)).data, Bytes({'h', 'e', 'l', 'l', 'o'}));
    bench.pump->giveUp("test");
    const auto ending = bench.ending.get();
    EXPECT_EQ(ending.abortCause, "given up: test");
    EXPECT_EQ(ending.bytesSentUpstream, 5u);
    EXPECT_TRUE(bench.app->toldOfAbort());
}

// How a relay ended, as its stop line says it: which stream ended first, after which the other
// ended or the relay stayed quiet, or which side failed, or the reason it was given up for.
TEST_P(BidirectionalPumpPathTest, TheStopLineNamesTheFirstCause) {
    struct Case {
        const char* name;
        double quietSeconds;
        std::function<void(PumpBench&)> play;
        std::string stopLine;  // the words after "Pump stopped: " and before "; "; a prefix with `prefixOnly`
        bool prefixOnly = false;
        bool quietLine = false;
    };
    const std::vector<Case> cases = {
        {"the app ends, then the upstream", 60,
         [](PumpBench& b) {
             b.app->send("q");
             b.app->finish();
             EXPECT_EQ(b.serverReadsToEnd(), "q");
             b.serverSends("a", true);
         },
         "the upstream's stream ended after the app's, first flow-eof"},
        {"the upstream ends, then the app", 60,
         [](PumpBench& b) {
             b.serverSends("g", true);
             EXPECT_EQ(b.app->readsToEnd(), "g");
             b.app->finish();
         },
         "the app's stream ended after the upstream's, first upstream-eof"},
        {"the upstream ends and the app stays quiet", 0.05, [](PumpBench& b) { b.serverSends("bye", true); },
         "given up after the upstream's stream ended, first upstream-eof", false, true},
        {"the app ends and the upstream stays quiet", 0.05, [](PumpBench& b) { b.app->finish(); },
         "given up after the app's stream ended, first flow-eof", false, true},
        {"the app resets", 60, [](PumpBench& b) { b.app->reset(); }, "torn down, the app failed, first flow-", true},
        {"given up for a reason", 60,
         [](PumpBench& b) {
             b.app->send("hello");
             EXPECT_TRUE(blockOn(net::receiveContent(*b.server, 5, 5)).data);
             b.pump->giveUp("test");
         },
         "given up: test"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::log::testing::LogCapture logs("flow=info");
        {
            PumpBench bench(GetParam(), {}, platform::runtime::Seconds(c.quietSeconds));
            c.play(bench);
            bench.ending.get();
        }
        const std::string head = "[com.example.app] Pump stopped: ";
        std::vector<std::string> stops;
        bool quiet = false;
        for (const auto& text : logs.texts()) {
            if (text.starts_with(head)) stops.push_back(text.substr(head.size()));
            if (text.starts_with("[com.example.app] Half-closed relay quiet for ")) quiet = true;
        }
        ASSERT_EQ(stops.size(), 1u);
        const std::string words = stops.front().substr(0, stops.front().find("; "));
        if (c.prefixOnly) EXPECT_TRUE(words.starts_with(c.stopLine)) << words;
        else EXPECT_EQ(words, c.stopLine);
        EXPECT_EQ(quiet, c.quietLine);
    }
}

// Polls a condition that another thread makes true; false when it does not come within a generous bound.
bool pumpTestEventually(const std::function<bool()>& condition) {
    const auto giveUpAt = std::chrono::steady_clock::now() + testsupport::eventuallyLimit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > giveUpAt) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The quiet limit is for a half-closed relay whose open direction stopped: one that still moves
// bytes outlives any number of limits, either way round; once it stops, the next limit ends it.
TEST_P(BidirectionalPumpPathTest, AHalfClosedRelayThatStillMovesOutlivesTheQuietLimit) {
    const platform::runtime::Seconds quiet(10);
    for (const bool upstreamEndsFirst : {true, false}) {
        SCOPED_TRACE(upstreamEndsFirst ? "the upstream ends, the app keeps sending"
                                       : "the app ends, the upstream keeps sending");
        platform::runtime::testing::ManualClock clock;
        PumpBench bench(
            GetParam(), {}, quiet, {},
            // Only the quiet watch may come due as the clock moves.
            [](BidirectionalPump& pump) { pump.setAppWriteStallLimit(platform::runtime::Seconds(100000)); }, clock);
        const auto quietArmedOrOver = [&] {
            const auto next = clock.timeUntilNextWake();
            return (next && *next <= quiet) ||
                   bench.ending.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        };
        if (upstreamEndsFirst) {
            bench.serverSends("bye", true);
            ASSERT_TRUE(bench.app->receives(3));
        } else {
            bench.app->finish();
            EXPECT_EQ(bench.serverReadsToEnd(), "");
        }
        ASSERT_TRUE(pumpTestEventually(quietArmedOrOver));
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            // Two chunks, the second sent once the first arrived: the first was counted by then
            // (the count may trail a chunk's arrival, never the next chunk's move).
            for (int chunk = 0; chunk < 2; ++chunk) {
                if (upstreamEndsFirst) {
                    bench.app->send("ping");
                    ASSERT_EQ(blockOn(net::receiveContent(*bench.server, 4, 4)).data, Bytes({'p', 'i', 'n', 'g'}));
                } else {
                    bench.serverSends("pong", false);
                    ASSERT_TRUE(bench.app->receives(4));
                }
            }
            clock.advance(quiet + platform::runtime::Seconds(1));
            ASSERT_TRUE(pumpTestEventually(quietArmedOrOver));
            ASSERT_NE(bench.ending.wait_for(std::chrono::seconds(0)), std::future_status::ready)
                << "given up while bytes still moved";
        }
        // Now nothing moves: the next limit ends the relay, or the one after it when the last chunk
        // was counted just after a check.
        for (int limit = 0; limit < 2; ++limit) {
            if (bench.ending.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
            clock.advance(quiet + platform::runtime::Seconds(1));
            ASSERT_TRUE(pumpTestEventually(quietArmedOrOver));
        }
        ASSERT_TRUE(pumpTestEventually(
            [&] { return bench.ending.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        const auto ending = bench.ending.get();
        // Not the byte totals: with the clock jumping ahead, the give-up may drop the completion of
        // a write the app already took.
        EXPECT_EQ(ending.abortCause, "given up: half-closed relay quiet");
    }
}

// The flow's meter sees the bytes while the relay still runs (spliced ones too), the creator's
// prefix from the start, and closing it at the end adds nothing twice.
TEST_P(BidirectionalPumpPathTest, BytesAreMeteredAsTheyMoveAndOnlyOnce) {
    TrafficLedger ledger(Date::now, {}, false);
    auto meter = std::make_shared<FlowTrafficMeter>(TrafficAttribution{}, std::nullopt, true, ledger);
    ledger.registerMeter(meter);
    auto metered = [&meter] {
        return meter->withState([](FlowTrafficMeter::State& state) { return std::pair(state.route.up, state.route.down); });
    };
    PumpBench bench(GetParam(), Bytes{'p', ':'}, platform::runtime::Seconds(60), {}, [&meter](BidirectionalPump& pump) {
        pump.countPrefixSent(3);
        pump.setTrafficMeter(meter);
    });
    bench.app->send("request");
    std::string got;
    while (got.size() < 9) {
        auto r = blockOn(net::receiveContent(*bench.server, 1, 65536));
        ASSERT_FALSE(r.isComplete);
        if (r.data) got.append(r.data->begin(), r.data->end());
    }
    EXPECT_TRUE(pumpTestEventually([&] { return metered().first == 3 + 9; })) << metered().first;
    const std::string block(256 * 1024, 'd');
    bench.serverSends(block, false);
    ASSERT_TRUE(bench.app->receives(block.size()));
    EXPECT_TRUE(pumpTestEventually([&] { return metered().second == block.size(); })) << metered().second;
    EXPECT_EQ(bench.ending.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the relay ended early";

    bench.serverSends("", true);
    bench.app->finish();
    EXPECT_EQ(bench.serverReadsToEnd(), "");
    const auto ending = bench.ending.get();
    EXPECT_TRUE(ending.cleanEnd());
    EXPECT_EQ(ending.bytesSentUpstream, 12u);
    EXPECT_EQ(ending.meteredUpstream, 12u);
    EXPECT_EQ(ending.bytesSentToApp, block.size());
    EXPECT_EQ(ending.meteredToApp, block.size());
    finishRelayTrafficMeter(meter, ending);
    EXPECT_EQ(ledger.retired(), (TrafficLedger::Bytes{12, block.size()}));
}

// A server that stops reading: the relay takes from the app only what the upstream's socket holds
// and the bytes it may have under way, not all the app offers; all of it arrives once the server
// reads again.
TEST(BidirectionalPumpTest, AServerThatStopsReadingHoldsTheRelayToABoundedShareOfTheAppsBytes) {
    TrafficLedger ledger(Date::now, {}, false);
    auto meter = std::make_shared<FlowTrafficMeter>(TrafficAttribution{}, std::nullopt, true, ledger);
    ledger.registerMeter(meter);
    auto handedUpstream = [&meter] { return meter->withState([](FlowTrafficMeter::State& state) { return state.route.up; }); };
    PumpBench bench(PumpPath::copy, {}, platform::runtime::Seconds(60), {},
                    [&meter](BidirectionalPump& pump) { pump.setTrafficMeter(meter); });
    constexpr std::size_t offered = 32 * 1024 * 1024;
    const std::string chunk(64 * 1024, 'u');
    for (std::size_t sent = 0; sent < offered; sent += chunk.size()) bench.app->send(chunk);
    // Until the relay moves nothing more: it has taken some, and its thread goes round without
    // handing on another byte (it would, were there room in the upstream's socket). Judged early,
    // the count is only smaller.
    std::uint64_t taken = 0;
    EXPECT_TRUE(testsupport::eventually([&] {
        const std::uint64_t before = handedUpstream();
        pumpTestRelayThreadTurns(*bench.upstream);
        taken = handedUpstream();
        return taken > 0 && taken == before;
    }));
    // The local pair's socket buffers and the budget (1 MiB) with room to spare, far from all.
    EXPECT_LT(taken, 4u * 1024 * 1024) << taken;

    std::size_t got = 0;
    while (got < offered) {
        auto r = blockOn(net::receiveContent(*bench.server, 1, 65536));
        ASSERT_FALSE(r.isComplete);
        if (r.data) got += r.data->size();
    }
    EXPECT_EQ(got, offered);
    bench.app->finish();
    EXPECT_EQ(bench.serverReadsToEnd(), "");
    bench.serverSends("", true);
    const auto ending = bench.ending.get();
    EXPECT_TRUE(ending.cleanEnd());
    EXPECT_EQ(ending.bytesSentUpstream, offered);
}

// The meter of a pump that was not given one still gets the whole relay when it is closed.
TEST(BidirectionalPumpTest, AMeterThePumpDidNotFeedTakesTheRelaysBytesAtTheEnd) {
    TrafficLedger ledger(Date::now, {}, false);
    auto meter = std::make_shared<FlowTrafficMeter>(TrafficAttribution{}, std::nullopt, true, ledger);
    ledger.registerMeter(meter);
    PumpBench bench(PumpPath::splice, Bytes{'p', ':'});
    bench.app->send("request");
    bench.app->finish();
    EXPECT_EQ(bench.serverReadsToEnd(), "p:request");
    bench.serverSends("answer", true);
    EXPECT_EQ(bench.app->readsToEnd(), "answer");
    const auto ending = bench.ending.get();
    EXPECT_EQ(ending.meteredUpstream, 0u);
    EXPECT_EQ(ending.meteredToApp, 0u);
    finishRelayTrafficMeter(meter, ending);
    EXPECT_EQ(ledger.retired(), (TrafficLedger::Bytes{9, 6}));
}

// Spliced, the kernel's wait for room in a socket the app no longer reads ends the relay as the
// copy path's pending write does.
void expectGivenUpOnceTheAppStopsReading(PumpPath path) {
    PumpBench bench(path, {}, platform::runtime::Seconds(60), {},
                    [](BidirectionalPump& pump) { pump.setAppWriteStallLimit(platform::runtime::Seconds(0.05)); });
    static_cast<PumpSocketApp&>(*bench.app).stopsReading();
    std::atomic<bool> stop{false};
    std::thread server([&bench, &stop] {
        const std::string block(64 * 1024, 's');
        // Far more than the two sockets' buffers hold; ends when the relay cuts the upstream.
        for (int i = 0; i < 4096 && !stop; ++i) {
            try {
                bench.serverSends(block, false);
            } catch (...) {
                return;
            }
        }
    });
    const auto ending = bench.ending.get();
    stop = true;
    bench.server->cancel();
    server.join();
    EXPECT_EQ(ending.abortCause, "given up: the app stopped reading");
    EXPECT_FALSE(ending.failedSide);
    EXPECT_GT(ending.bytesSentToApp, 0u);
}

TEST(BidirectionalPumpTest, ASplicedRelayToAnAppThatStoppedReadingIsGivenUp) {
    expectGivenUpOnceTheAppStopsReading(PumpPath::splice);
}

// Copied, several writes may wait on the app at once: the limit runs from the last one that completed.
TEST(BidirectionalPumpTest, ACopiedRelayToAnAppThatStoppedReadingIsGivenUp) {
    expectGivenUpOnceTheAppStopsReading(PumpPath::socketCopy);
}

// A copying relay between socket ends, metered toward the app, with the upstream's own count of what it
// delivered to the relay.
struct MeteredSocketCopyBench {
    TrafficLedger ledger{Date::now, {}, false};
    std::shared_ptr<FlowTrafficMeter> meter =
        std::make_shared<FlowTrafficMeter>(TrafficAttribution{}, std::nullopt, true, ledger);
    bool registered = (ledger.registerMeter(meter), true);
    PumpBench bench{PumpPath::socketCopy, {}, platform::runtime::Seconds(60), {},
                    [this](BidirectionalPump& pump) { pump.setTrafficMeter(meter); }};
    PumpSocketApp& app = static_cast<PumpSocketApp&>(*bench.app);
    PumpTestDeliveredCount delivered{*bench.upstream};

    std::uint64_t toApp() const {
        return meter->withState([](FlowTrafficMeter::State& state) { return state.route.down; });
    }
};

// Copied, an app that reads slowly is not given up however long it takes in all, as long as each write
// completes within the limit of the one before; once it stops reading, the next limit ends the relay.
// The server's end meets writes to the app still under way: the app reads the end only after them,
// and the relay, its other direction over already, ends only once they are done and counted.
TEST(BidirectionalPumpTest, TheServersEndWaitsForTheWritesToTheAppBeforeIt) {
    MeteredSocketCopyBench metered;
    auto& bench = metered.bench;
    auto& app = metered.app;
    auto& delivered = metered.delivered;
    const auto toApp = [&metered] { return metered.toApp(); };
    bench.app->finish();
    EXPECT_EQ(bench.serverReadsToEnd(), "");
    // The app reads nothing yet: blocks go to it one at a time until the relay took one whole and
    // its write stays pending, the app's window shut, after the relay's thread went round (so no
    // completion was on its way). Judged too soon, the end merely meets no write.
    const Bytes block(64 * 1024, 's');
    std::uint64_t sent = 0;
    const auto writePending = [&] {
        return delivered.now() == sent && toApp() < sent && app.relayEndHeldBack();
    };
    for (int i = 0; i < 1024; ++i) {
        bench.server->send(block, net::ContentContext::defaultMessage, false, nullptr);
        sent += block.size();
        ASSERT_TRUE(testsupport::eventually([&] { return toApp() == sent || writePending(); })) << toApp() << " of " << sent;
        if (toApp() == sent) continue;
        pumpTestRelayThreadTurns(*bench.upstream);
        if (writePending()) break;
    }
    ASSERT_LT(toApp(), sent) << "the app's socket took every block";
    // The end reaches the upstream's socket (the server's FIN acknowledged) and the relay's thread
    // goes round, so that the relay meets the end while the write waits on the app.
    std::promise<void> endSent;
    bench.server->send(std::nullopt, net::ContentContext::finalMessage, true,
                       [&endSent](std::optional<net::NWError>) { endSent.set_value(); });
    endSent.get_future().wait();
    ASSERT_TRUE(testsupport::eventually([&] {
        const auto metadata = bench.server->tcpMetadata();
        return metadata && metadata->availableSendBuffer == 0 && metadata->unsentBytes == 0;
    }));
    pumpTestRelayThreadTurns(*bench.upstream);
    const auto got = bench.app->readsToEnd();
    ASSERT_TRUE(got) << "no clean end";
    EXPECT_EQ(static_cast<std::uint64_t>(got->size()), sent);
    const auto ending = bench.ending.get();
    EXPECT_TRUE(ending.cleanEnd()) << ending.description();
    EXPECT_EQ(ending.firstToEnd, BidirectionalPump::Side::app);
    EXPECT_EQ(ending.bytesSentToApp, sent);
    EXPECT_EQ(toApp(), sent);
}

// Once its writes to the app are done, a copied relay keeps no stall wake for the rest of the limit:
// the wake goes at its next look, and the next write arms one again.
TEST(BidirectionalPumpTest, AnIdleCopiedRelayKeepsNoStallWake) {
    platform::runtime::testing::ManualClock clock;
    PumpBench bench(
        PumpPath::socketCopy, {}, platform::runtime::Seconds(60), {},
        [](BidirectionalPump& pump) { pump.setAppWriteStallLimit(platform::runtime::Seconds(300)); }, clock);
    for (int burst = 0; burst < 2; ++burst) {
        SCOPED_TRACE(burst);
        bench.serverSends("answer", false);
        ASSERT_TRUE(bench.app->receives(6));
        ASSERT_TRUE(pumpTestEventually([&] { return clock.pendingWakes() > 0; }));
        clock.advance(platform::runtime::Seconds(1));
        EXPECT_TRUE(pumpTestEventually([&] { return clock.pendingWakes() == 0; })) << clock.pendingWakes();
    }
    bench.app->finish();
    EXPECT_EQ(bench.serverReadsToEnd(), "");
    bench.serverSends("", true);
    EXPECT_TRUE(bench.ending.get().cleanEnd());
}

TEST(BidirectionalPumpTest, ACopiedRelayToASlowAppRunsTheStallLimitFromTheLastCompletedWrite) {
    const platform::runtime::Seconds limit(10);
    platform::runtime::testing::ManualClock clock;
    TrafficLedger ledger(Date::now, {}, false);
    auto meter = std::make_shared<FlowTrafficMeter>(TrafficAttribution{}, std::nullopt, true, ledger);
    ledger.registerMeter(meter);
    const auto toApp = [&meter] { return meter->withState([](FlowTrafficMeter::State& state) { return state.route.down; }); };
    PumpBench bench(
        PumpPath::socketCopy, {}, platform::runtime::Seconds(60), {},
        [&](BidirectionalPump& pump) {
            pump.setAppWriteStallLimit(limit);
            pump.setTrafficMeter(meter);
        },
        clock);
    // The app reads only when the test says so.
    auto& app = static_cast<PumpSocketApp&>(*bench.app);
    // Queued at once, far more than the sockets on the way and the relay's budget hold together with the
    // app's reads below (loopback sockets grow their buffers to several MiB each).
    const Bytes block(64 * 1024, 's');
    for (int i = 0; i < 512; ++i) bench.server->send(block, net::ContentContext::defaultMessage, false, nullptr);
    const auto over = [&] { return bench.ending.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    // The stall watch armed (the wake a due one leads to, once the relay looked at it), or the relay over.
    const auto watchedOrOver = [&] {
        const auto next = clock.timeUntilNextWake();
        return (next && next->count() > 0) || over();
    };
    // Writes wait on the app once its window is shut and the relay's thread goes round without
    // completing one (its socket takes in more for a while after each read).
    std::uint64_t moved = 0;
    const auto untilWritesWait = [&] {
        ASSERT_TRUE(testsupport::eventually([&] {
            if (!app.relayEndHeldBack()) return false;
            const std::uint64_t before = toApp();
            pumpTestRelayThreadTurns(*bench.upstream);
            moved = toApp();
            return moved > 0 && moved == before && app.relayEndHeldBack();
        }));
    };
    untilWritesWait();
    ASSERT_TRUE(pumpTestEventually(watchedOrOver));
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        // A read of 1 MiB may leave the app's window shut (loopback buffers grow to several MiB and the
        // window opens again only once enough of one is free): read on while the app's socket still
        // holds bytes and the relay has not moved; once it holds none, the window is open and a write
        // completes.
        bool wrote = false;
        for (int read = 0; read < 4 && !wrote; ++read) {
            ASSERT_TRUE(app.receives(1024 * 1024));
            if (app.unread() > 0 && read < 3) wrote = toApp() > moved;
            else wrote = testsupport::eventually([&] { return toApp() > moved; });
        }
        ASSERT_TRUE(wrote);
        moved = toApp();
        clock.advance(platform::runtime::Seconds(6));
        ASSERT_TRUE(pumpTestEventually(watchedOrOver));
        ASSERT_FALSE(over()) << "given up while writes still completed";
    }
    untilWritesWait();
    std::uint64_t countedWhenMoved = toApp();
    clock.advance(limit);
    // A write that completed after the clock moved on rightly starts the limit again: the watch then
    // arms its wake anew, and the clock moves on by one more limit. How many come is the kernel's: a
    // socket whose app does not read still takes in a little now and then, the more often the longer
    // the test takes on a busy machine. Only a wake armed again with no write completed since the
    // clock moved would be a relay that is never given up.
    int late = 0;
    for (; late < 200; ++late) {
        ASSERT_TRUE(pumpTestEventually(watchedOrOver));
        if (over()) break;
        const std::uint64_t now = toApp();
        ASSERT_GT(now, countedWhenMoved) << "the watch armed again after " << late << " more limits with no write completed";
        countedWhenMoved = now;
        clock.advance(limit);
    }
    // What a relay that is not given up was doing, for the failure's message.
    const auto nextWake = clock.timeUntilNextWake();
    const std::string state = "after " + std::to_string(late) + " more limits; next wake in " +
                              (nextWake ? std::to_string(nextWake->count()) + " ns" : std::string("none")) +
                              "; writes wait on the app: " + (app.relayEndHeldBack() ? "yes" : "no");
    ASSERT_TRUE(pumpTestEventually(over)) << state;
    try {
        EXPECT_EQ(bench.ending.get().abortCause, "given up: the app stopped reading") << state;
    } catch (const std::exception& error) {
        FAIL() << error.what() << " " << state;
    }
}

// An app that stops reading: the relay takes from the server only what the sockets on the way hold
// and the bytes it may have under way, not all the server offers; all of it arrives once the app
// reads again.
TEST(BidirectionalPumpTest, AnAppThatStopsReadingHoldsTheRelayToABoundedShareOfTheServersBytes) {
    MeteredSocketCopyBench metered;
    auto& bench = metered.bench;
    auto& app = metered.app;
    auto& delivered = metered.delivered;
    const auto toApp = [&metered] { return metered.toApp(); };
    constexpr std::size_t offered = 64 * 1024 * 1024;
    std::atomic<std::size_t> sent{0};
    std::thread server([&bench, &sent] {
        const std::string block(64 * 1024, 's');
        while (sent < offered) {
            bench.serverSends(block, false);
            sent += block.size();
        }
    });
    // Until the relay takes no more: both windows shut (the app's, and the upstream's toward the
    // server), and nothing more delivered while the relay's thread goes round; or the server got
    // everything out. Loopback receive buffers may grow to tens of MiB, more so on a busy machine,
    // so the server's count alone tells little.
    const auto relayTakesNoMore = [&] {
        if (!app.relayEndHeldBack() || !pumpTestServerHeldBack(*bench.server)) return false;
        const std::uint64_t before = delivered.now();
        pumpTestRelayThreadTurns(*bench.upstream);
        return pumpTestServerHeldBack(*bench.server) && delivered.now() == before;
    };
    EXPECT_TRUE(testsupport::eventually([&] { return sent == offered || relayTakesNoMore(); }));
    // What the upstream delivered and the app's socket did not take: the budget (1 MiB) and a chunk
    // over it, and what the layer on the upstream read ahead; far from all the server offers.
    const std::uint64_t held = delivered.now() - toApp();
    EXPECT_LE(held, 2u * 1024 * 1024) << held << " of " << sent;
    EXPECT_TRUE(bench.app->receives(offered));
    server.join();
    bench.serverSends("", true);
    EXPECT_EQ(bench.app->readsToEnd(), "");
    bench.app->finish();
    const auto ending = bench.ending.get();
    EXPECT_TRUE(ending.cleanEnd());
    EXPECT_EQ(ending.bytesSentToApp, offered);
}

// A spliced relay that moved bytes both ways and went quiet keeps the two sockets it relays between
// and nothing else: no pipe, and no second descriptor of either socket.
TEST(BidirectionalPumpTest, AnIdleSplicedRelayHoldsOnlyItsTwoSockets) {
    std::size_t idle = 0;
    {
        PumpBench bench(PumpPath::splice);
        bench.app->send("ping");
        const auto ping = blockOn(net::receiveContent(*bench.server, 4, 4));
        ASSERT_TRUE(ping.data && ping.data->size() == 4);
        bench.serverSends("pong", false);
        ASSERT_TRUE(bench.app->receives(4));
        idle = testsupport::settledDescriptorCount();
        bench.app->finish();
        bench.serverSends("", true);
        EXPECT_TRUE(bench.ending.get().spliced);
    }
    const std::size_t over = testsupport::settledDescriptorCount();
    // Besides the relay's two, the test's own ends: the app's socket and the server's.
    ASSERT_GE(idle, over);
    EXPECT_EQ(idle - over, 4u);
}

// A relay through the groups "Outer" then "Fast" to the proxy "Exit", decided at generation 5.
struct PumpRouteCase {
    const char* name;
    // What the registry learnt before the relay joins it: a switch of a group (index into the route's
    // groups) to the member it took or to another one, at a generation; a replacement of the rules.
    std::optional<std::pair<int, bool>> switchedToAnother;
    std::int64_t switchGeneration = 0;
    std::optional<std::int64_t> rulesReplacedAt;
    // The re-decision's change, when asked.
    std::optional<std::string> change;
    std::optional<std::string> givenUpAs;  // none: the relay runs on and ends cleanly
    bool rechecked = false;
};

class BidirectionalPumpRouteTest : public testing::TestWithParam<PumpRouteCase> {};

INSTANTIATE_TEST_SUITE_P(
    Joins, BidirectionalPumpRouteTest,
    testing::Values(
        PumpRouteCase{"NothingHappenedSinceTheDecision", {}, 0, {}, {}, {}, false},
        PumpRouteCase{"InnerGroupSwitchedAfterTheDecision", std::pair(1, true), 7, {}, {},
                      "given up: policy group \"Fast\" switched to another member", false},
        PumpRouteCase{"OuterGroupSwitchedAfterTheDecision", std::pair(0, true), 7, {}, {},
                      "given up: policy group \"Outer\" switched to another member", false},
        PumpRouteCase{"GroupSwitchedBeforeTheDecision", std::pair(1, true), 3, {}, {}, {}, false},
        PumpRouteCase{"GroupSwitchedToTheMemberTaken", std::pair(1, false), 7, {}, {}, {}, false},
        PumpRouteCase{"RulesReplacedAndTheRouteChanged", {}, 0, 9, "the proxy changed", "given up: the proxy changed", true},
        PumpRouteCase{"RulesReplacedAndTheRouteHeld", {}, 0, 9, {}, {}, true},
        PumpRouteCase{"RulesReplacedBeforeTheDecision", {}, 0, 4, "the proxy changed", {}, false}),
    [](const testing::TestParamInfo<PumpRouteCase>& info) { return std::string(info.param.name); });

TEST_P(BidirectionalPumpRouteTest, ARoutedRelayJoinsTheLiveRelaysAndHearsWhatChangedSinceItsDecision) {
    const auto& c = GetParam();
    ProxyGroupDTO outer, fast;
    outer.id = UUID::random();
    outer.name = "Outer";
    fast.id = UUID::random();
    fast.name = "Fast";
    ProxyProfileDTO exit;
    exit.id = UUID::random();
    exit.name = "Exit";
    RelayRoute route;
    route.decision.route = FlowRoute::proxy(SharedProxyProfile(exit));
    route.decision.groups = {outer, fast};
    route.decidedAt = 5;

    RoutedConnections registry;
    SharedRelayRoutes routes;
    if (c.switchedToAnother) {
        const auto& group = c.switchedToAnother->first == 0 ? outer : fast;
        const OutboundReference taken = c.switchedToAnother->first == 0 ? OutboundReference::entry(fast.id)
                                                                        : OutboundReference::entry(exit.id);
        registry.groupsSwitched({{group.id, c.switchedToAnother->second ? OutboundReference::entry(UUID::random()) : taken}},
                               c.switchGeneration, {{group.id, group.name}});
    }
    if (c.rulesReplacedAt) {
        registry.markReplaced(*c.rulesReplacedAt);
    }
    auto rechecked = std::make_shared<std::atomic<bool>>(false);
    auto recheck = [rechecked, change = c.change](const RelayRoute& asked, std::function<void(std::string)> interrupt) {
        EXPECT_EQ(asked.decidedAt, 5u);
        rechecked->store(true);
        if (change) interrupt(*change);
    };
    PumpBench bench(PumpPath::copy, {}, platform::runtime::Seconds(60), {},
                    [&](BidirectionalPump& pump) { pump.setRoute(route, recheck, registry, &routes); });
    if (!c.givenUpAs) {
        bench.app->send("hi");
        bench.app->finish();
        EXPECT_EQ(bench.serverReadsToEnd(), "hi");
        bench.serverSends("", true);
    }
    const auto ending = bench.ending.get();
    EXPECT_EQ(ending.abortCause, c.givenUpAs);
    EXPECT_EQ(ending.cleanEnd(), !c.givenUpAs);
    EXPECT_EQ(rechecked->load(), c.rechecked);
}

// A switch while the relay runs interrupts it when its passage took another member, and a relay
// that is over is not counted among the interrupted.
TEST(BidirectionalPumpTest, ASwitchOfAGroupOnTheRouteInterruptsTheRunningRelayOnce) {
    ProxyGroupDTO group;
    group.id = UUID::random();
    group.name = "Fast";
    DirectEntryDTO entry;
    entry.id = UUID::random();
    RelayRoute route;
    route.decision.route = FlowRoute::directEntry(entry);
    route.decision.groups = {group};
    route.decidedAt = 1;
    RoutedConnections registry;
    SharedRelayRoutes routes;
    PumpBench bench(PumpPath::splice, {}, platform::runtime::Seconds(60), {},
                    [&](BidirectionalPump& pump) { pump.setRoute(route, nullptr, registry, &routes); });
    bench.app->send("hello");
    EXPECT_EQ(blockOn(net::receiveContent(*bench.server, 5, 5)).data, Bytes({'h', 'e', 'l', 'l', 'o'}));
    // The member it took: nothing to interrupt.
    EXPECT_TRUE(registry.groupsSwitched({{group.id, OutboundReference::entry(entry.id)}}, 2, {{group.id, "Fast"}}).empty());
    const auto interrupted =
        registry.groupsSwitched({{group.id, OutboundReference::direct()}}, 3, {{group.id, "Fast"}});
    EXPECT_EQ(interrupted, (std::map<UUID, int>{{group.id, 1}}));
    const auto ending = bench.ending.get();
    EXPECT_EQ(ending.abortCause, "given up: policy group \"Fast\" switched to another member");
    EXPECT_TRUE(bench.app->toldOfAbort());
    EXPECT_TRUE(registry.groupsSwitched({{group.id, OutboundReference::block()}}, 4, {{group.id, "Fast"}}).empty());
}

// The probe's read is finished first and its bytes go on with the first-data hook; a socket-backed
// flow then hands its socket over and the rest is spliced.
TEST_P(BidirectionalPumpPathTest, FinishesTheReadAProbeLeftOutstandingBeforeTheRest) {
    std::unique_ptr<PumpTestApp> app = pumpApp(GetParam());
    FlowDecision preliminary;
    preliminary.route = FlowRoute::direct();
    auto outcome = blockOn(runSNIProbe(app->flow(), preliminary, SNIProbeNeed::target, true, nullptr));
    ASSERT_TRUE(outcome && outcome->pendingRead);
    auto [upstream, server] = pumpUpstreamAndServer(GetParam());
    PumpBench::startReady(upstream);
    PumpBench::startReady(server);
    auto pump = BidirectionalPump::create(app->flow(), upstream, "com.example.app", outcome->prefixBytes,
                                          platform::runtime::Seconds(60), platform::runtime::Clock::system(),
                                          outcome->pendingRead);
    auto firstData = std::make_shared<std::promise<std::string>>();
    BidirectionalPump::Hooks hooks;
    hooks.onFirstData = [firstData](const Bytes& first) { firstData->set_value(std::string(first.begin(), first.end())); };
    pump->setHooks(std::move(hooks));
    auto ending = std::async(std::launch::async, [pump] { return blockOn(pump->run()); });
    app->send("first words");
    EXPECT_EQ(firstData->get_future().get(), "first words");
    std::string got;
    while (got.size() < 11) {
        auto r = blockOn(net::receiveContent(*server, 1, 65536));
        ASSERT_FALSE(r.isComplete);
        if (r.data) got.append(r.data->begin(), r.data->end());
    }
    app->send(" and the rest");
    app->finish();
    for (;;) {
        auto r = blockOn(net::receiveContent(*server, 1, 65536));
        if (r.data) got.append(r.data->begin(), r.data->end());
        if (r.isComplete) break;
    }
    EXPECT_EQ(got, "first words and the rest");
    blockOn(net::sendContent(*server, std::nullopt, net::ContentContext::finalMessage, true));
    const auto ended = ending.get();
    EXPECT_TRUE(ended.cleanEnd());
    EXPECT_EQ(ended.bytesSentUpstream, got.size());
    EXPECT_EQ(ended.spliced, GetParam() == PumpPath::splice);
    server->cancel();
}

// A protocol layer of the upstream that failed: the end of stream it caused fails the upstream, and
// without a byte back the relay reports the layer's refusal instead of a zero-data close.
struct PumpLayerCase {
    const char* name;
    bool layerFailed;
    bool answered;
    bool refusalReported;
    bool zeroDataReported;
};

class BidirectionalPumpLayerTest : public testing::TestWithParam<PumpLayerCase> {};

INSTANTIATE_TEST_SUITE_P(Layers, BidirectionalPumpLayerTest,
                         testing::Values(PumpLayerCase{"LayerFailedBeforeAnAnswer", true, false, true, false},
                                         PumpLayerCase{"LayerFailedAfterAnAnswer", true, true, false, false},
                                         PumpLayerCase{"NoLayerFailedAndNoAnswer", false, false, false, true}),
                         [](const testing::TestParamInfo<PumpLayerCase>& info) { return std::string(info.param.name); });

TEST_P(BidirectionalPumpLayerTest, AnEndCausedByAFailedLayerIsAnUpstreamFailure) {
    const auto& c = GetParam();
    auto refusals = std::make_shared<std::atomic<int>>(0);
    auto zeroData = std::make_shared<std::atomic<int>>(0);
    const auto layerError = std::make_exception_ptr(std::runtime_error("record authentication failed"));
    BidirectionalPump::Hooks hooks;
    hooks.upstreamLayerFailure = [c, layerError]() { return c.layerFailed ? layerError : nullptr; };
    hooks.onUpstreamRefusedByLayer = [refusals, layerError](std::exception_ptr error) {
        EXPECT_EQ(error, layerError);
        ++*refusals;
    };
    // What the hooks for a relay without an answer hold goes once the upstream answered.
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> heldByHooks = held;
    hooks.onUpstreamClosedWithoutData = [zeroData, held](const BidirectionalPump::ZeroDataClose&) { ++*zeroData; };
    hooks.onUpstreamRefusedByLayer = [inner = std::move(hooks.onUpstreamRefusedByLayer), held](std::exception_ptr error) {
        inner(error);
    };
    held.reset();
    PumpBench bench(PumpPath::copy, Bytes{'p'}, platform::runtime::Seconds(60), std::move(hooks));
    if (c.answered) {
        bench.serverSends("answer", false);
        ASSERT_TRUE(bench.app->receives(6));
        EXPECT_TRUE(testsupport::eventually([&] { return heldByHooks.expired(); }));
    }
    bench.serverSends("", true);
    if (!c.layerFailed) {
        EXPECT_EQ(bench.app->readsToEnd(), c.answered ? "answer" : "");
        bench.app->finish();
    }
    const auto ending = bench.ending.get();
    if (c.layerFailed) {
        EXPECT_EQ(ending.failedSide, BidirectionalPump::Side::upstream);
        EXPECT_EQ(ending.abortCause, "upstream-layer-failed");
        EXPECT_TRUE(bench.app->toldOfAbort());
    } else {
        EXPECT_TRUE(ending.cleanEnd());
    }
    EXPECT_EQ(refusals->load(), c.refusalReported ? 1 : 0);
    EXPECT_EQ(zeroData->load(), c.zeroDataReported ? 1 : 0);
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
    EXPECT_FALSE(tcp.flow->isUpstreamReady());
    auto ending = std::async(std::launch::async, [pump] { return blockOn(pump->run()); });
    // A client of the local proxy sends nothing before its reply: the relay's start says the upstream is ready.
    EXPECT_TRUE(testsupport::eventually([&] { return tcp.flow->isUpstreamReady(); }));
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

// The ending's events in turn, whatever leg or watchdog brings them: which are taken, which come too
// late, and what the relay then ends as.
TEST(BidirectionalPumpEnding, EventSequences) {
    using Side = BidirectionalPump::Side;
    struct Step {
        enum class Event { ended, failed, givenUp } event;
        Side side = Side::app;
        bool taken = true;
    };
    using E = Step::Event;
    struct Case {
        std::string name;
        std::vector<Step> steps;
        bool clean;
        std::optional<Side> firstToEnd;
        std::optional<Side> failedSide;
        std::string description;
    };
    const std::vector<Case> cases{
        {"upstream ends, then the app", {{E::ended, Side::upstream}, {E::ended, Side::app}}, true, Side::upstream,
         std::nullopt, "the app's stream ended after the upstream's, first upstream-eof"},
        {"app ends first and the upstream still answers", {{E::ended, Side::app}, {E::ended, Side::upstream}}, true,
         Side::app, std::nullopt, "the upstream's stream ended after the app's, first flow-eof"},
        {"the same side twice", {{E::ended, Side::upstream}, {E::ended, Side::upstream}}, false, Side::upstream,
         std::nullopt, "unknown"},
        {"upstream ended, then fails", {{E::ended, Side::upstream}, {E::failed, Side::upstream}}, false,
         Side::upstream, Side::upstream, "torn down, the upstream failed, first upstream-eof"},
        {"the app side fails; a later failure is not taken", {{E::failed, Side::app}, {E::failed, Side::upstream, false}},
         false, Side::app, Side::app, "torn down, the app failed, first cause-app"},
        {"upstream fails; nothing after counts",
         {{E::failed, Side::upstream}, {E::ended, Side::app, false}, {E::givenUp, Side::app, false}}, false,
         Side::upstream, Side::upstream, "torn down, the upstream failed, first cause-upstream"},
        {"app ended, then the upstream fails: the other direction was still running",
         {{E::ended, Side::app}, {E::failed, Side::upstream}}, false, Side::app, Side::upstream,
         "torn down, the upstream failed, first flow-eof"},
        {"both ended, then a failure or a give-up is too late",
         {{E::ended, Side::app}, {E::ended, Side::upstream}, {E::failed, Side::upstream, false},
          {E::givenUp, Side::app, false}},
         true, Side::app, std::nullopt, "the upstream's stream ended after the app's, first flow-eof"},
        {"given up after only the upstream ended", {{E::ended, Side::upstream}, {E::givenUp}}, false, Side::upstream,
         std::nullopt, "given up: the reason, first upstream-eof"},
        {"given up with nothing ended; nothing after counts",
         {{E::givenUp}, {E::ended, Side::app, false}, {E::ended, Side::upstream, false},
          {E::failed, Side::upstream, false}, {E::givenUp, Side::app, false}},
         false, std::nullopt, std::nullopt, "given up: the reason"},
    };
    for (const Case& c : cases) {
        BidirectionalPump::Ending ending;
        for (const Step& step : c.steps) {
            const BidirectionalPump::Ending before = ending;
            bool taken = false;
            switch (step.event) {
            case E::ended: taken = ending.takeEnd(step.side); break;
            case E::failed:
                taken = ending.takeFailure(step.side, step.side == Side::app ? "cause-app" : "cause-upstream");
                break;
            case E::givenUp: taken = ending.takeGiveUp("the reason"); break;
            }
            EXPECT_EQ(taken, step.taken) << c.name;
            if (!step.taken) {
                EXPECT_EQ(ending, before) << c.name << ": an event not taken changed the ending";
            }
        }
        EXPECT_EQ(ending.cleanEnd(), c.clean) << c.name;
        EXPECT_EQ(ending.firstToEnd, c.firstToEnd) << c.name;
        EXPECT_EQ(ending.failedSide, c.failedSide) << c.name;
        EXPECT_EQ(ending.description(), c.description) << c.name;
    }
}


// A relay whose upstream is a real VMess connection: the server's reply cut inside a chunk resets the
// app; the whole reply, then the server's end, ends it cleanly.
TEST(BidirectionalPumpTest, AProxyReplyCutShortResetsTheApp) {
    namespace vectors = testsupport::vmess;
    const Bytes reply = testsupport::hex(vectors::responseHead + vectors::aesResponseBody);
    const std::size_t head = testsupport::hex(vectors::responseHead).size();
    const std::size_t request = testsupport::hex(vectors::sealedHeader + vectors::firstChunk).size();
    const struct {
        const char* name;
        Bytes sent;
        bool reset;
    } rows[] = {
        {"the whole reply", reply, false},
        {"a reply cut inside its first chunk",
         Bytes(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(head + 6)), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        net::test::TcpPeer peer([&row, request](int fd) {
            std::size_t got = 0;
            char buffer[4096];
            while (got < request) {
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n <= 0) return;
                got += static_cast<std::size_t>(n);
            }
            if (::write(fd, row.sent.data(), row.sent.size()) != static_cast<ssize_t>(row.sent.size())) return;
            ::shutdown(fd, SHUT_WR);
            while (::read(fd, buffer, sizeof buffer) > 0) {
            }
        });
        auto record = std::make_shared<ProxyLayerRecord>();
        auto settings = std::make_shared<VMessLayerSettings>();
        settings->userID = vectors::user();
        settings->security = VMessSecurity::aes128GCM;
        settings->command = VMessStream::Command::tcp;
        settings->targetHost = "example.com";
        settings->targetPort = 443;
        settings->environment = vectors::CountingEnvironment(0).environment;
        settings->record = record;
        ProxyProfileDTO profile;
        profile.id = UUID::random();
        profile.type = ProxyType::vmess;
        profile.host = "127.0.0.1";
        profile.port = peer.port();
        ProxyConnectionLayers layers = ProxyConnectionLayers::of({ProxyLayerSpec::VMess{settings}}, record);
        auto upstream =
            blockOn(ProxyTransportConnection::open(ProxyTransportEndpoint(profile), layers.protocols, record, 20, {}, nullptr));
        PumpDriverApp app;
        // The app's first bytes go as the prefix, so that the request is the one the reply answers.
        auto pump = BidirectionalPump::create(app.flow(), upstream, "com.example.app",
                                              testsupport::ascii(vectors::firstWrite), platform::runtime::Seconds(60),
                                              platform::runtime::Clock::system());
        auto ending = std::async(std::launch::async, [pump] { return blockOn(pump->run()); });
        if (row.reset) {
            EXPECT_TRUE(app.toldOfAbort());
        } else {
            EXPECT_EQ(app.readsToEnd(), "pong!");
            app.finish();
        }
        const BidirectionalPump::Ending ended = ending.get();
        EXPECT_EQ(ended.cleanEnd(), !row.reset);
        if (row.reset) { EXPECT_EQ(ended.failedSide, BidirectionalPump::Side::upstream); }
    }
}

} // namespace
} // namespace muvelo
