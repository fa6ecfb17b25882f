// The DNS-over-TCP forwarder against a fake proxy connector and scripted connections.

#include "extension/dns/DNSOverTCPForwarder.h"
#include "platform/net/testing/FakeConnection.h"
#include "platform/runtime/testing/ManualClock.h"
#include "tests/support/RuntimeTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace muvelo {
namespace {

namespace rt = platform::runtime;
using platform::net::testing::FakeConnection;
using rt::testsupport::blockOn;
using rt::testsupport::waitUntil;

// Dials that stay open until the test completes or fails them.
class FakeDNSConnector {
public:
    DNSOverTCPForwarder::Dial dial() {
        return [this](ProxyProfileDTO proxy, std::string host, std::uint16_t port)
                   -> asio::awaitable<DNSOverTCPForwarder::Established> {
            auto park = [this, proxy, host, port](rt::Continuation<DNSOverTCPForwarder::Established> c) {
                std::lock_guard lock(mutex_);
                dials_.push_back({static_cast<int>(proxy.port), host + ":" + std::to_string(port), c});
            };
            co_return co_await rt::withCheckedContinuation<DNSOverTCPForwarder::Established>(std::move(park), "fakeDial");
        };
    }
    std::size_t dialCount() {
        std::lock_guard lock(mutex_);
        return dials_.size();
    }
    std::string target(std::size_t i) {
        std::lock_guard lock(mutex_);
        return dials_.at(i).target;
    }
    std::shared_ptr<FakeConnection> succeed(std::size_t i, Bytes ahead = {}) {
        auto connection = std::make_shared<FakeConnection>();
        connection->start(queue_);
        std::lock_guard lock(mutex_);
        dials_.at(i).continuation.resume(DNSOverTCPForwarder::Established{connection, std::move(ahead)});
        dials_.at(i).done = true;
        return connection;
    }
    void fail(std::size_t i) {
        std::lock_guard lock(mutex_);
        dials_.at(i).continuation.resume(std::make_exception_ptr(Error("refused")));
        dials_.at(i).done = true;
    }
    void failPending() {
        std::lock_guard lock(mutex_);
        for (auto& d : dials_)
            if (!d.done) {
                d.continuation.resume(std::make_exception_ptr(Error("test over")));
                d.done = true;
            }
    }

private:
    struct PendingDial {
        int proxyPort;
        std::string target;
        rt::Continuation<DNSOverTCPForwarder::Established> continuation;
        bool done = false;
    };
    std::mutex mutex_;
    std::vector<PendingDial> dials_;
    rt::SerialQueue queue_{"fake-dns-connector"};
};

Bytes forwarderQuery(std::uint16_t id, char label = 'a') {
    return {std::uint8_t(id >> 8), std::uint8_t(id), 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x01, std::uint8_t(label), 0x00, 0x00, 0x01, 0x00, 0x01};
}
// The answer as the server sends it: its identifier and one A record 192.0.2.<last>.
Bytes forwarderAnswer(std::uint16_t id, std::uint8_t last, char label = 'a') {
    Bytes a = {std::uint8_t(id >> 8), std::uint8_t(id), 0x81, 0x80, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
               0x01, std::uint8_t(label), 0x00, 0x00, 0x01, 0x00, 0x01,
               0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x04, 192, 0, 2, last};
    return tcpFramed(a);
}

struct ForwarderFixture : ::testing::Test {
    rt::testing::ManualClock clock;
    FakeDNSConnector connector;
    DestinationAttributionCache attribution{[this] { return clock.wallNow(); }};
    std::shared_ptr<DNSOverTCPForwarder> forwarder = DNSOverTCPForwarder::make(connector.dial(), clock, attribution);
    ProxyProfileDTO proxy = [] {
        ProxyProfileDTO p;
        p.id = UUID::random();
        p.name = "P";
        p.host = "proxy.example";
        p.port = 1080;
        return p;
    }();
    ProxySettings settings = [] {
        ProxySettings s;
        s.remoteDNSServer = "9.9.9.9";
        s.remoteDNSPort = 53;
        s.timeouts.dnsTimeout = 5;
        return s;
    }();
    std::mutex answersMutex;
    std::vector<Bytes> answers;
    std::atomic<std::int64_t> counted{0};

    void forward(Bytes query, const ProxyProfileDTO& via) {
        auto writeback = [this](Bytes answer) {
            std::lock_guard lock(answersMutex);
            answers.push_back(std::move(answer));
        };
        auto count = [this](std::int64_t n) { counted += n; };
        blockOn(forwarder->forward(std::move(query), via, settings, count, "org.app", writeback));
    }
    void forward(Bytes query) { forward(std::move(query), proxy); }
    DNSOverTCPForwarder::ChannelView view() { return *blockOn(forwarder->channelView(proxy.id)); }
    std::size_t answerCount() {
        std::lock_guard lock(answersMutex);
        return answers.size();
    }
    // Nothing of the forwarder may outlive the clock and the cache it was given.
    void TearDown() override {
        connector.failPending();
        blockOn(forwarder->closeAllChannels());
        waitUntil([&] { return forwarder.use_count() == 1; });
    }
    void waitSent(const std::shared_ptr<FakeConnection>& c, std::size_t bytes) {
        waitUntil([&] { return c->sentBytes().size() >= bytes; });
    }
};

TEST_F(ForwarderFixture, SlotsIdentifierRewriteAndRoundRobin) {
    forward(Bytes(11, 0));
    EXPECT_EQ(connector.dialCount(), 0u);

    forward(forwarderQuery(0xAAAA));
    waitUntil([&] { return connector.dialCount() == 1; });
    EXPECT_EQ(connector.target(0), "9.9.9.9:53");
    EXPECT_TRUE(view().slots[0].isConnecting);
    forward(forwarderQuery(0xBBBB, 'b'));  // slot 0 still connecting: slot 1 starts
    waitUntil([&] { return connector.dialCount() == 2; });
    EXPECT_EQ(view().pending, 2u);

    auto c0 = connector.succeed(0);
    // Both waiting questions go out on slot 0 under channel identifiers 0 and 1, behind their length.
    Bytes expected = tcpFramed(replacingDNSMessageID(forwarderQuery(0xAAAA), 0));
    Bytes second = tcpFramed(replacingDNSMessageID(forwarderQuery(0xBBBB, 'b'), 1));
    expected.insert(expected.end(), second.begin(), second.end());
    waitSent(c0, expected.size());
    EXPECT_EQ(c0->sentBytes(), expected);
    waitUntil([&] { return counted.load() == 38; });  // the questions' own bytes, without the prefixes

    // Answers in one read, split across the prefix: each gets its app's identifier back.
    Bytes both = forwarderAnswer(1, 2, 'b');
    Bytes first = forwarderAnswer(0, 1);
    both.insert(both.end(), first.begin(), first.end());
    c0->deliver(Bytes(both.begin(), both.begin() + 1));
    c0->deliver(Bytes(both.begin() + 1, both.end()));
    waitUntil([&] { return answerCount() == 2; });
    EXPECT_EQ(answers[0][0], 0xBB);
    EXPECT_EQ(answers[1][1], 0xAA);
    EXPECT_EQ(answers[1].size(), first.size() - 2);
    EXPECT_EQ(attribution.candidateHostnames("org.app", "192.0.2.1", clock.wallNow()), std::vector<std::string>{"a"});

    auto c1 = connector.succeed(1);
    waitUntil([&] { return view().slots[1].isReady; });
    std::size_t sent0 = c0->sentBytes().size(), sent1 = c1->sentBytes().size();
    int roundRobin = view().roundRobin;
    for (int i = 0; i < 4; ++i) forward(forwarderQuery(std::uint16_t(i)));
    waitSent(c0, sent0 + 2 * 21);
    waitSent(c1, sent1 + 2 * 21);
    EXPECT_EQ(roundRobin, 1);  // the last send was on slot 0

    // An answer nobody waits for is ignored and the connection stays.
    c1->deliver(forwarderAnswer(999, 9));
    EXPECT_EQ(c1->cancelCount(), 0);
    EXPECT_TRUE(view().slots[1].isReady);
}

TEST_F(ForwarderFixture, ChannelFollowsTheProxyButNotItsName) {
    forward(forwarderQuery(1));
    waitUntil([&] { return connector.dialCount() == 1; });
    auto c0 = connector.succeed(0);
    waitUntil([&] { return view().slots[0].isReady; });

    ProxyProfileDTO renamed = proxy;
    renamed.name = "other name";
    settings.remoteDNSServer = "1.1.1.1";
    forward(forwarderQuery(2), renamed);
    EXPECT_EQ(connector.dialCount(), 1u);
    EXPECT_EQ(view().remoteHost, "9.9.9.9");  // a new server reaches only new channels

    ProxyProfileDTO moved = proxy;
    moved.port = 1081;
    forward(forwarderQuery(3), moved);
    waitUntil([&] { return connector.dialCount() == 2; });
    EXPECT_GE(c0->cancelCount(), 1);
    EXPECT_EQ(view().remoteHost, "1.1.1.1");

    blockOn(forwarder->closeAllChannels());
    EXPECT_FALSE(blockOn(forwarder->channelView(proxy.id)));
    forward(forwarderQuery(4));
    waitUntil([&] { return connector.dialCount() == 3; });
    // The dial of the closed channel completes late: its connection is cancelled, nothing changes.
    auto late = connector.succeed(1);
    waitUntil([&] { return late->cancelCount() >= 1; });
    EXPECT_TRUE(view().slots[0].isConnecting);
}

TEST_F(ForwarderFixture, FailedDialsBackOffAndAnAnswerLiftsTheBlock) {
    forward(forwarderQuery(1));
    waitUntil([&] { return connector.dialCount() == 1; });
    connector.fail(0);
    waitUntil([&] { return !view().slots[0].isConnecting; });
    EXPECT_EQ(view().pending, 0u);  // no slot alive: the waiting question is dropped

    forward(forwarderQuery(2));  // slot 0 blocked for 1 s; slot 1 may try
    waitUntil([&] { return connector.dialCount() == 2; });
    connector.fail(1);
    waitUntil([&] { return !view().slots[1].isConnecting; });
    forward(forwarderQuery(3));  // both blocked: dropped without a dial
    EXPECT_EQ(connector.dialCount(), 2u);

    clock.advance(rt::Seconds(1));
    forward(forwarderQuery(4));
    waitUntil([&] { return connector.dialCount() == 3; });
    connector.fail(2);  // slot 0's second failure: blocked 2 s
    waitUntil([&] { return !view().slots[0].isConnecting; });
    clock.advance(rt::Seconds(1.5));
    forward(forwarderQuery(5));  // slot 1 (blocked 1 s) may try again; slot 0 may not
    waitUntil([&] { return connector.dialCount() == 4; });
    EXPECT_TRUE(view().slots[1].isConnecting);
    auto c = connector.succeed(3);
    waitSent(c, 21);
    c->deliver(forwarderAnswer(0, 5));
    waitUntil([&] { return answerCount() == 1; });
    EXPECT_TRUE(view().slots[1].hasDeliveredResponse);
}

TEST_F(ForwarderFixture, UnansweredQuestionsAreSentOnceMore) {
    forward(forwarderQuery(0x1111));
    waitUntil([&] { return connector.dialCount() == 1; });
    auto c0 = connector.succeed(0);
    waitSent(c0, 21);
    c0->deliver(forwarderAnswer(0, 1));
    waitUntil([&] { return answerCount() == 1; });
    forward(forwarderQuery(0x2222));  // goes out as identifier 1 and is never answered
    waitSent(c0, 42);

    // The server closes a connection that answered: the question goes out again at once on a new
    // connection (no other slot is ready), under a fresh identifier.
    c0->deliverEndOfStream();
    waitUntil([&] { return connector.dialCount() == 2; });
    auto c1 = connector.succeed(1);
    waitSent(c1, 21);
    EXPECT_EQ(c1->sentBytes(), tcpFramed(replacingDNSMessageID(forwarderQuery(0x2222), 2)));

    // Closed a second time without its answer, the question is dropped.
    c1->deliverEndOfStream();
    waitUntil([&] { return !view().slots[0].isReady; });
    EXPECT_EQ(view().inFlight, 0u);
    EXPECT_EQ(view().pending, 0u);
    EXPECT_EQ(answerCount(), 1u);
}

TEST_F(ForwarderFixture, ZeroLengthPrefixEndsTheConnectionWithoutDelivering) {
    forward(forwarderQuery(7));
    waitUntil([&] { return connector.dialCount() == 1; });
    auto c0 = connector.succeed(0);
    waitSent(c0, 21);
    Bytes read = forwarderAnswer(0, 1);
    read.push_back(0);
    read.push_back(0);
    c0->deliver(read);
    waitUntil([&] { return c0->cancelCount() >= 1; });
    EXPECT_EQ(answerCount(), 0u);
    EXPECT_FALSE(view().slots[0].isReady);
}

TEST_F(ForwarderFixture, EarlyBytesAndIdleTeardown) {
    forward(forwarderQuery(7));
    waitUntil([&] { return connector.dialCount() == 1; });
    // Bytes that arrived during the opening are read before anything else (here: nothing routable).
    auto c0 = connector.succeed(0, forwarderAnswer(42, 1));
    waitSent(c0, 21);
    EXPECT_EQ(answerCount(), 0u);

    // With a question in flight the idle check keeps the slot.
    clock.advance(rt::Seconds(120));
    EXPECT_TRUE(view().slots[0].isReady);
    c0->deliver(forwarderAnswer(0, 1));
    waitUntil([&] { return answerCount() == 1; });
    // The next check comes 120 s after the last; 120 s after the answer the slot goes.
    clock.advance(rt::Seconds(100));
    EXPECT_TRUE(view().slots[0].isReady);
    clock.advance(rt::Seconds(140));
    waitUntil([&] { return !view().slots[0].isReady; });
    EXPECT_GE(c0->cancelCount(), 1);
}

} // namespace
} // namespace muvelo
