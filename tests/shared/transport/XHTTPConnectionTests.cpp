// The XHTTP tunnel on requesters the test drives: packet-up writes and posts (when a writer waits, how
// posts are numbered and spaced, bodies moved into fields), the answers that fail it, how each mode ends,
// and that a failure is kept once, reaches every waiting writer and leaves no writer waiting after it.

#include "shared/protocols/xhttp/XHTTPError.h"
#include "shared/transport/XHTTPConnection.h"

#include "platform/runtime/Continuation.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/testing/ManualClock.h"
#include "tests/support/Eventually.h"
#include "tests/support/HTTP2TestServer.h"
#include "tests/support/NetTestSupport.h"
#include "tests/support/RuntimeTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>

namespace muvelo {
namespace {

namespace rt = platform::runtime;
namespace net = platform::net;
using rt::testsupport::blockOn;
using testsupport::eventually;

class FakeStream final : public XHTTPStream {
public:
    FakeStream(XHTTPRequestHead head, bool endStream) : head(std::move(head)), endStream(endStream) {}

    void onResponse(ResponseHandler handler) override {
        std::lock_guard guard(lock);
        handler_ = std::move(handler);
    }
    void attach(std::shared_ptr<SessionStreamEndpoint> endpoint) override {
        std::lock_guard guard(lock);
        endpoint_ = std::move(endpoint);
    }
    void send(Bytes bytes, std::function<void(std::exception_ptr)> completion) override {
        {
            std::lock_guard guard(lock);
            sent.insert(sent.end(), bytes.begin(), bytes.end());
        }
        completion(sendError);
    }
    void finish() override {
        std::lock_guard guard(lock);
        finished = true;
    }
    void cancel() override { ++cancels; }

    // The server's side.
    void answer(int64_t status) { handler()(nullptr, status); }
    void failBeforeAnswer(std::exception_ptr error) { handler()(error, 0); }
    std::shared_ptr<SessionStreamEndpoint> endpoint() {
        std::lock_guard guard(lock);
        return endpoint_;
    }
    bool hasFinished() {
        std::lock_guard guard(lock);
        return finished;
    }
    Bytes body() {
        std::lock_guard guard(lock);
        return sent;
    }

    const XHTTPRequestHead head;
    const bool endStream;
    std::exception_ptr sendError;
    std::atomic<int> cancels{0};

private:
    ResponseHandler handler() {
        std::lock_guard guard(lock);
        return handler_;
    }
    std::mutex lock;
    ResponseHandler handler_;
    std::shared_ptr<SessionStreamEndpoint> endpoint_;
    Bytes sent;
    bool finished = false;
};

class FakeRequester final : public XHTTPRequester {
public:
    // While held, a request waits before it gives its stream.
    std::atomic<bool> hold{false};

    asio::awaitable<std::shared_ptr<XHTTPStream>> request(XHTTPRequestHead head, bool endStream) override {
        auto stream = std::make_shared<FakeStream>(std::move(head), endStream);
        std::size_t index = 0;
        {
            std::lock_guard guard(lock_);
            index = streams_.size();
            streams_.push_back(stream);
        }
        if (hold || (holding && *holding == index)) {
            auto park = [this](rt::Continuation<void> continuation) {
                std::lock_guard guard(lock_);
                held_.push_back(std::move(continuation));
            };
            co_await rt::withCheckedContinuation<void>(park, "held request");
        }
        if (failing && *failing == index) throw XHTTPError::connectionClosed("no upload here");
        co_return stream;
    }
    void releaseReserved() override { ++released; }
    rt::SerialQueue queue() const override { return queue_; }

    void releaseHeld() {
        hold = false;
        holding.reset();
        std::vector<rt::Continuation<void>> held;
        {
            std::lock_guard guard(lock_);
            held = std::exchange(held_, {});
        }
        for (auto& c : held) c.resume();
    }
    std::size_t count() {
        std::lock_guard guard(lock_);
        return streams_.size();
    }
    std::shared_ptr<FakeStream> stream(std::size_t index) {
        std::lock_guard guard(lock_);
        return index < streams_.size() ? streams_[index] : nullptr;
    }
    // Waits for the request of that number.
    std::shared_ptr<FakeStream> awaitStream(std::size_t index) {
        EXPECT_TRUE(eventually([&] { return count() > index; })) << "request " << index << " never came";
        return stream(index);
    }

    std::optional<std::size_t> failing;  // the request of this number fails
    std::optional<std::size_t> holding;  // the request of this number waits as if held
    std::atomic<int> released{0};

private:
    rt::SerialQueue queue_{"com.ravik.Muvelo.test.xhttp"};
    std::mutex lock_;
    std::vector<std::shared_ptr<FakeStream>> streams_;
    std::vector<rt::Continuation<void>> held_;
};

struct Tunnel {
    std::shared_ptr<FakeRequester> requester = std::make_shared<FakeRequester>();
    std::shared_ptr<ProxyLayerRecord> record = std::make_shared<ProxyLayerRecord>();
    std::shared_ptr<std::atomic<int>> ends = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<XHTTPConnection> connection;
    std::shared_ptr<LoopbackStreamBridge> bridge;

    Tunnel(XHTTPMode mode, int64_t maxUploadSize = 1000000, const std::string& settings = "", bool withBridge = false) {
        XHTTPConnection::Setup setup;
        setup.requester = setup.downloadRequester = requester;
        auto parsed = XHTTPSettings::parse(settings);
        setup.context.settings = std::get<XHTTPSettings>(parsed);
        setup.context.scheme = "https";
        setup.context.authority = "cdn.test";
        setup.context.path = "/x";
        setup.downloadContext = setup.context;
        setup.mode = mode;
        setup.environment = ProxyCodecEnvironment::system();
        setup.record = record;
        setup.sessionID = mode == XHTTPMode::streamOne ? "" : "S";
        setup.queue = requester->queue();
        setup.onEnd = [ends = ends] { ++*ends; };
        setup.maxUploadSize = maxUploadSize;
        setup.answerTimeout = 600;
        connection = std::make_shared<XHTTPConnection>(std::move(setup));
        if (withBridge) {
            bridge = std::make_shared<LoopbackStreamBridge>(
                requester->queue(), record, "com.ravik.Muvelo.test.xhttp.client",
                [](std::string text) { return std::make_exception_ptr(XHTTPError::connectionClosed(text)); },
                LoopbackStreamBridge::Protocols{}, true);
            blockOn(LoopbackStreamBridge::open(bridge, 20));
            connection->setBridge(bridge);
        }
        blockOn(connection->start());
        if (bridge) bridge->attach(connection);
    }

    std::shared_ptr<FakeStream> download() { return requester->stream(0); }

    // The completion's outcome: none while it has not run.
    struct Write {
        std::shared_ptr<std::atomic<int>> state = std::make_shared<std::atomic<int>>(0);  // 0 waits, 1 ok, 2 failed
        std::shared_ptr<std::exception_ptr> error = std::make_shared<std::exception_ptr>();
        bool done() const { return *state != 0; }
        bool ok() const { return *state == 1; }
    };
    Write write(std::size_t size, uint8_t fill = 'a') {
        Write w;
        connection->send(Bytes(size, fill), [w](std::exception_ptr error) {
            *w.error = error;
            *w.state = error ? 2 : 1;
        });
        return w;
    }

    std::string failure() const { return http2test::errorText(record->storedFailure()); }
};

std::string textOf(const std::exception_ptr& error) { return http2test::errorText(error); }

TEST(XHTTPConnection, PacketUpWritesWaitOnlyBeyondTheLargestPost) {
    Tunnel t(XHTTPMode::packetUp, 10);
    t.requester->hold = true;
    EXPECT_TRUE(t.write(10).ok());  // the pending bytes reach the largest post: no wait
    auto first = t.requester->awaitStream(1);
    EXPECT_TRUE(t.write(10).ok());  // the first post took its bytes: pending is back at 10
    Tunnel::Write waiting = t.write(1, 'b');
    EXPECT_FALSE(waiting.done());
    t.requester->releaseHeld();
    // The next post takes the buffer back to the level: the writer goes on.
    EXPECT_TRUE(eventually([&] { return waiting.ok(); }));
    auto third = t.requester->awaitStream(3);
    EXPECT_TRUE(eventually([&] { return third->hasFinished(); }));
    for (std::size_t i = 1; i <= 3; ++i) {
        auto post = t.requester->stream(i);
        EXPECT_EQ(post->head.target, "/x/S/" + std::to_string(i - 1));
        EXPECT_FALSE(post->endStream);
        EXPECT_TRUE(post->hasFinished());
    }
    EXPECT_EQ(t.requester->stream(1)->body(), Bytes(10, 'a'));
    EXPECT_EQ(t.requester->stream(3)->body(), Bytes(1, 'b'));
    EXPECT_EQ(t.download()->head.method, "GET");
    EXPECT_TRUE(t.download()->endStream);
}

TEST(XHTTPConnection, PostsOfOneByteAreNumberedInOrder) {
    Tunnel t(XHTTPMode::packetUp, 1, R"({"scMinPostsIntervalMs": 0})");
    std::vector<Tunnel::Write> writes;
    for (int i = 0; i < 3; ++i) writes.push_back(t.write(1, uint8_t('0' + i)));
    auto last = t.requester->awaitStream(3);
    for (std::size_t i = 1; i <= 3; ++i) {
        EXPECT_EQ(t.requester->stream(i)->head.target, "/x/S/" + std::to_string(i - 1));
        EXPECT_EQ(t.requester->stream(i)->body(), Bytes(1, uint8_t('0' + i - 1)));
    }
    EXPECT_TRUE(eventually([&] { return std::all_of(writes.begin(), writes.end(), [](auto& w) { return w.ok(); }); }));
}

TEST(XHTTPConnection, PostsWaitTheIntervalSinceThePreviousOneTookItsBytes) {
    const Date t0(1000);
    const struct {
        double interval;
        std::optional<Date> last;
        Date now;
        double delay;
    } rows[] = {
        {0.030, std::nullopt, t0, 0},                         // the first post does not wait
        {0.030, t0, Date(1000.010), 0.020},                   // 10 ms after: 20 ms more
        {0.030, t0, Date(1000.050), 0},                       // a post that took longer: at once
        {0, t0, t0, 0},
    };
    for (const auto& r : rows) EXPECT_NEAR(XHTTPConnection::postDelay(r.interval, r.last, r.now), r.delay, 1e-9);
}

TEST(XHTTPConnection, PostsInHeaderFieldsCarryNoBodyAndAreDoneOnceOpened) {
    Tunnel t(XHTTPMode::packetUp, 1000, R"({"uplinkDataPlacement": "header"})");
    EXPECT_TRUE(t.write(5).ok());
    auto post = t.requester->awaitStream(1);
    EXPECT_TRUE(post->endStream);
    EXPECT_EQ(post->head.contentLength, 0);
    EXPECT_NE(std::find_if(post->head.fields.begin(), post->head.fields.end(),
                           [](const auto& f) { return f.name == "X-Data-0" && f.value == "YWFhYWE"; }),
              post->head.fields.end());
    // Done when opened: the end of the local output ends the tunnel.
    t.connection->finish();
    EXPECT_TRUE(eventually([&] { return t.ends->load() == 1; }));
    EXPECT_TRUE(post->body().empty());
}

TEST(XHTTPConnection, AnswersThatFailTheTunnel) {
    const auto reset = std::make_exception_ptr(XHTTPError::connectionClosed("reset"));
    const struct {
        const char* name;
        XHTTPMode mode;
        std::size_t stream;  // the request answered: 0 the download, then the posts
        bool fails;          // a transport failure rather than a status
        int64_t status;
        std::string failure;
    } cases[] = {
        {"a 204 on post 3", XHTTPMode::packetUp, 4, false, 204, "XHTTP: the server answered the upload 3 with 204"},
        // Lost on its way, a post leaves a hole in the sequence the server waits on for ever.
        {"a post that fails before its answer", XHTTPMode::packetUp, 4, true, 0,
         "XHTTP: the connection to the server ended (reset)"},
        {"no status on the download", XHTTPMode::packetUp, 0, false, 0, "XHTTP: the server answered the download with 0"},
        {"the download fails", XHTTPMode::streamUp, 0, true, 0, "XHTTP: the connection to the server ended (reset)"},
        {"a 403 on the upload", XHTTPMode::streamUp, 1, false, 403, "XHTTP: the server answered the upload with 403"},
        {"the stream-one request fails", XHTTPMode::streamOne, 0, true, 0,
         "XHTTP: the connection to the server ended (reset)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tunnel t(c.mode, 1, R"({"scMinPostsIntervalMs": 0})");
        t.download()->answer(200);
        if (c.mode == XHTTPMode::packetUp)
            for (int i = 0; i < 4; ++i) t.write(1);
        auto stream = t.requester->awaitStream(c.stream);
        if (c.fails) stream->failBeforeAnswer(reset);
        else stream->answer(c.status);
        EXPECT_TRUE(eventually([&] { return t.ends->load() == 1; }));
        EXPECT_EQ(t.failure(), c.failure);
        EXPECT_GE(t.download()->cancels.load(), 1);
    }

    // The stream-up upload's own transport failure reaches its writers only.
    Tunnel t(XHTTPMode::streamUp);
    t.requester->stream(1)->failBeforeAnswer(reset);
    EXPECT_EQ(t.ends->load(), 0);
    EXPECT_EQ(t.failure(), "(none)");
}

TEST(XHTTPConnection, AFailureIsKeptOnceAndNoWriterWaitsAfterIt) {
    Tunnel t(XHTTPMode::packetUp, 1);
    t.requester->hold = true;
    t.write(1);
    t.requester->awaitStream(1);
    Tunnel::Write waiting = t.write(5);
    EXPECT_FALSE(waiting.done());
    const auto first = std::make_exception_ptr(XHTTPError::connectionClosed("first"));
    t.connection->fail(first);
    t.connection->fail(std::make_exception_ptr(XHTTPError::connectionClosed("second")));
    EXPECT_TRUE(waiting.done());
    EXPECT_EQ(textOf(*waiting.error), textOf(first));
    EXPECT_EQ(t.failure(), textOf(first));
    EXPECT_EQ(t.ends->load(), 1);
    EXPECT_EQ(t.download()->cancels.load(), 1);

    // Later writes are refused at once with the stored failure; nothing is buffered for a post.
    Tunnel::Write late = t.write(100);
    EXPECT_TRUE(late.done());
    EXPECT_EQ(textOf(*late.error), textOf(first));
    t.requester->releaseHeld();
    EXPECT_TRUE(eventually([&] { return t.requester->stream(1)->cancels.load() == 1; }));
    EXPECT_EQ(t.requester->count(), 2u);

    // After an end without a failure too.
    Tunnel ended(XHTTPMode::packetUp);
    ended.connection->finish();
    EXPECT_EQ(ended.ends->load(), 1);
    Tunnel::Write afterEnd = ended.write(1);
    EXPECT_TRUE(afterEnd.done());
    EXPECT_EQ(textOf(*afterEnd.error), "XHTTP: the connection to the server ended (the connection ended)");

    // Stream-one: the one stream is cancelled once.
    Tunnel one(XHTTPMode::streamOne);
    one.connection->fail(first);
    EXPECT_EQ(one.download()->cancels.load(), 1);
}

TEST(XHTTPConnection, HowEachModeEnds) {
    // Packet-up, nothing pending: the download is cancelled and the tunnel ends at once.
    Tunnel packet(XHTTPMode::packetUp);
    packet.connection->finish();
    EXPECT_EQ(packet.ends->load(), 1);
    EXPECT_EQ(packet.download()->cancels.load(), 1);
    packet.connection->finish();
    EXPECT_EQ(packet.ends->load(), 1);

    // Stream-one: the request body is finished; the tunnel ends with the response body.
    Tunnel one(XHTTPMode::streamOne);
    one.connection->finish();
    EXPECT_TRUE(one.download()->hasFinished());
    EXPECT_EQ(one.ends->load(), 0);
    one.download()->endpoint()->finish();
    EXPECT_TRUE(eventually([&] { return one.ends->load() == 1; }));
    EXPECT_EQ(one.download()->cancels.load(), 0);

    // A write in a stream mode goes to the upload as it is.
    Tunnel up(XHTTPMode::streamUp);
    EXPECT_TRUE(up.write(3).ok());
    EXPECT_EQ(up.requester->stream(1)->body(), Bytes(3, 'a'));
    EXPECT_EQ(up.requester->stream(1)->head.target, "/x/S");
}

TEST(XHTTPConnection, TheDownloadEndingFirstEndsOnlyTheLocalInput) {
    Tunnel t(XHTTPMode::streamUp, 1000000, "", true);
    auto client = t.bridge->client();
    auto endpoint = t.download()->endpoint();
    endpoint->deliver(Bytes{'h', 'i'}, [] {});
    endpoint->finish();
    auto received = net::test::receive(*client, 2, 2);
    EXPECT_EQ(received.data, (Bytes{'h', 'i'}));
    auto end = net::test::receive(*client, 1, 10);
    EXPECT_TRUE(end.isComplete);
    EXPECT_EQ(t.ends->load(), 0);
    // The end of the local output, later, ends the tunnel.
    EXPECT_FALSE(net::test::send(*client, std::nullopt, net::ContentContext::finalMessage, true));
    EXPECT_TRUE(eventually([&] { return t.ends->load() == 1; }));
    EXPECT_TRUE(t.requester->stream(1)->hasFinished());
    // After the end, the download's bytes are let go at once.
    std::atomic<bool> completed{false};
    endpoint->deliver(Bytes{'x'}, [&] { completed = true; });
    EXPECT_TRUE(completed);
}

TEST(XHTTPConnection, AFailedUploadOpeningFailsTheStartAndCancelsTheDownload) {
    auto requester = std::make_shared<FakeRequester>();
    XHTTPConnection::Setup setup;
    setup.requester = setup.downloadRequester = requester;
    setup.mode = XHTTPMode::streamUp;
    setup.environment = ProxyCodecEnvironment::system();
    setup.sessionID = "S";
    setup.queue = requester->queue();
    setup.answerTimeout = 600;
    auto connection = std::make_shared<XHTTPConnection>(std::move(setup));
    requester->failing = 1;
    try {
        blockOn(connection->start());
        ADD_FAILURE() << "the start succeeded";
    } catch (const XHTTPError& e) {
        EXPECT_EQ(e.text(), "no upload here");
    }
    EXPECT_EQ(requester->stream(0)->cancels.load(), 1);
}

// Two failures in turn: the download's deadline runs out while the upload's request is still being
// opened, and that opening then fails because the tunnel did. The start reports the cause, the deadline.
TEST(XHTTPConnection, AnUploadThatFailsAfterTheTunnelFailedLeavesTheTunnelsOwnFailure) {
    static std::deque<rt::testing::ManualClock> clocks;  // outlives a wake still due after the test
    auto& clock = clocks.emplace_back();
    auto requester = std::make_shared<FakeRequester>();
    XHTTPConnection::Setup setup;
    setup.requester = setup.downloadRequester = requester;
    setup.mode = XHTTPMode::streamUp;
    setup.environment = ProxyCodecEnvironment::system();
    setup.sessionID = "S";
    setup.queue = requester->queue();
    setup.answerTimeout = 2;
    setup.clock = &clock;
    auto connection = std::make_shared<XHTTPConnection>(std::move(setup));
    requester->holding = 1;
    requester->failing = 1;
    auto starting = rt::Task<void>::spawn(rt::Executor::shared().executor(), [connection] { return connection->start(); });
    requester->awaitStream(1);
    ASSERT_TRUE(eventually([&] { return clock.pendingWakes() == 1; }));
    clock.advance(rt::Seconds(2));
    ASSERT_TRUE(eventually([&] { return requester->stream(0)->cancels.load() == 1; })) << "the deadline ended the tunnel";
    requester->releaseHeld();
    try {
        blockOn(starting.value());
        ADD_FAILURE() << "the start succeeded";
    } catch (const XHTTPError& e) {
        EXPECT_EQ(e.text(), "the server did not answer the download in time");
    }
}

} // namespace
} // namespace muvelo
