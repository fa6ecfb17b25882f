// The SSH connection: reservations and retirement, its end reasons, and direct-tcpip channels carried
// through Debian's OpenSSH server on 127.0.0.1 to a local echo.

#include "shared/protocols/ssh/SSHConnection.h"

#include "platform/crypto/Digest.h"
#include "platform/net/testing/FakeConnection.h"
#include "platform/runtime/testing/ManualClock.h"
#include "tests/support/SSHInMemoryPeer.h"
#include "tests/support/SSHTestServer.h"
#include "tests/support/SSHLogin.h"
#include "tests/support/Eventually.h"
#include "tests/support/NetTestSupport.h"
#include "tests/support/SSHServer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace muvelo {
namespace {

namespace net = platform::net;
using testsupport::eventually;
using transporttest::SSHServer;
using transporttest::TempDir;
using ssh_test::InMemoryPeer;
using ssh_test::LogLines;
using ssh_test::SSHTestServer;

constexpr auto kLimit = std::chrono::seconds(60);

// The local side of a channel: keeps what arrives and takes it at once.
class Collector : public SSHConnection::Endpoint {
public:
    void deliver(Bytes bytes, std::function<void()> completion) override {
        {
            std::lock_guard guard(mutex_);
            received_.insert(received_.end(), bytes.begin(), bytes.end());
            ++deliveries_;
        }
        completion();
    }
    void finish() override {
        std::lock_guard guard(mutex_);
        finished_ = true;
        receivedAtFinish_ = received_.size();
    }
    int deliveries() const {
        std::lock_guard guard(mutex_);
        return deliveries_;
    }
    size_t receivedAtFinish() const {
        std::lock_guard guard(mutex_);
        return receivedAtFinish_;
    }
    void abort(std::exception_ptr error) override {
        std::lock_guard guard(mutex_);
        aborted_ = error;
    }
    bool finished() const {
        std::lock_guard guard(mutex_);
        return finished_;
    }
    bool aborted() const {
        std::lock_guard guard(mutex_);
        return aborted_ != nullptr;
    }
    size_t size() const {
        std::lock_guard guard(mutex_);
        return received_.size();
    }
    Bytes received() const {
        std::lock_guard guard(mutex_);
        return received_;
    }

private:
    mutable std::mutex mutex_;
    Bytes received_;
    int deliveries_ = 0;
    size_t receivedAtFinish_ = 0;
    bool finished_ = false;
    std::exception_ptr aborted_;
};

std::string textOf(const std::exception_ptr& error) {
    if (!error) return "success";
    try {
        std::rethrow_exception(error);
    } catch (const SSHError& e) {
        return e.plainText();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
}

SSHClientConfiguration passwordConfiguration() { return ssh_test::configurationFor(std::nullopt, "unused"); }

// A TCP connection to 127.0.0.1:port, ready, and an SSH connection over it that has been started.
struct Started {
    std::shared_ptr<SSHConnection> connection;
    std::future<std::exception_ptr> handshake;
};

Started startOver(uint16_t port, const SSHClientConfiguration& configuration, LogLines& log, int64_t seq) {
    auto tcp = net::Connection::make(net::Endpoint::hostPort("127.0.0.1", port), net::Parameters::tcp());
    platform::runtime::SerialQueue queue("com.ravik.Muvelo.ssh.connection");
    auto ready = std::make_shared<std::promise<bool>>();
    auto once = std::make_shared<std::once_flag>();
    tcp->setStateUpdateHandler([ready, once](net::ConnectionState state) {
        if (state.kind == net::ConnectionState::Kind::ready || state.kind == net::ConnectionState::Kind::failed)
            std::call_once(*once, [&] { ready->set_value(state.kind == net::ConnectionState::Kind::ready); });
    });
    auto isReady = ready->get_future();
    tcp->start(queue);
    EXPECT_EQ(isReady.wait_for(kLimit), std::future_status::ready);
    EXPECT_TRUE(isReady.get());
    auto connection = std::make_shared<SSHConnection>(seq, tcp, queue, std::make_unique<SSHClientSession>(configuration),
                                                      configuration.environment, log.sink());
    auto handshake = std::make_shared<std::promise<std::exception_ptr>>();
    Started started{connection, handshake->get_future()};
    connection->start([handshake](std::exception_ptr error) { handshake->set_value(error); });
    return started;
}

std::exception_ptr waitFor(std::future<std::exception_ptr>& future) {
    if (future.wait_for(kLimit) != std::future_status::ready) return SSHConnection::closedError("never completed");
    return future.get();
}

using ChannelResult = std::pair<std::optional<uint32_t>, std::exception_ptr>;

std::future<ChannelResult> requestChannel(SSHConnection& connection, std::shared_ptr<Collector> endpoint,
                                          uint16_t port) {
    auto promise = std::make_shared<std::promise<ChannelResult>>();
    auto future = promise->get_future();
    connection.requestChannel(std::move(endpoint), "127.0.0.1", port, std::make_shared<SSHConnection::ChannelOpening>(),
                              [promise](std::optional<uint32_t> channel, std::exception_ptr error) {
                                  promise->set_value({channel, error});
                              });
    return future;
}

// Opens channel 0 over a logged-in peer, which confirms it as its channel 9 with `window` and `packet`;
// `channel` is what the opening gave. For ASSERT_NO_FATAL_FAILURE.
void openChannel(InMemoryPeer& peer, std::shared_ptr<Collector> endpoint, uint32_t window, uint32_t packet,
                 std::optional<uint32_t>& channel) {
    ASSERT_TRUE(peer.connection->reserveChannel());
    auto opening = requestChannel(*peer.connection, std::move(endpoint), 80);
    ASSERT_TRUE(eventually([&] { return peer.count(90) == 1; }));
    peer.send(SSHMessage{SSHChannelOpenConfirmation{0, 9, window, packet, {}}});
    ASSERT_EQ(opening.wait_for(kLimit), std::future_status::ready);
    channel = opening.get().first;
}

// Once for a write posted to the queue to run there, once more for the completion of a send it made,
// which the fake connection posts to the same queue.
void passQueueTwice(const platform::runtime::SerialQueue& queue) {
    for (int i = 0; i < 2; ++i) queue.syncOrInline([] {});
}

Bytes pattern(size_t size, uint32_t seed) {
    Bytes bytes(size);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return bytes;
}

TEST(SSHConnection, HandshakeTimeoutSecondsAreClampedBeforeConversion) {
    const std::pair<double, int64_t> cases[] = {{5.7, 5},
                                                {0, 0},
                                                {-3, 0},
                                                {std::nan(""), 0},
                                                {std::numeric_limits<double>::infinity(),
                                                 std::numeric_limits<int64_t>::max()},
                                                {-std::numeric_limits<double>::infinity(), 0},
                                                {1e300, std::numeric_limits<int64_t>::max()}};
    for (const auto& [timeout, seconds] : cases) {
        EXPECT_EQ(SSHConnection::handshakeTimeoutError(timeout),
                  SSHError(SSHError::TimedOut{"the SSH handshake", seconds}))
            << timeout;
    }
}

TEST(SSHConnection, ReservationsAreBoundedAndRetirementClosesWhenTheLastIsReleased) {
    LogLines log;
    auto fake = std::make_shared<net::testing::FakeConnection>();
    auto connection = std::make_shared<SSHConnection>(
        7, fake, platform::runtime::SerialQueue("com.ravik.Muvelo.ssh.connection"),
        std::make_unique<SSHClientSession>(passwordConfiguration()), ProxyCodecEnvironment::system(), log.sink());
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(connection->reserveChannel()) << i;
    EXPECT_FALSE(connection->reserveChannel());

    connection->releaseChannel();
    connection->markShortOfChannels();
    EXPECT_FALSE(connection->reserveChannel());
    connection->releaseChannel();  // any release lifts the shortage
    EXPECT_TRUE(connection->reserveChannel());
    EXPECT_EQ(connection->reservations(), 31);

    std::atomic<int> endedBefore = 0;  // the end handlers run on the connection's queue
    connection->onEnd([&] { ++endedBefore; });
    connection->retire();
    EXPECT_FALSE(connection->reserveChannel());
    for (int i = 0; i < 30; ++i) connection->releaseChannel();
    // Still one reservation: retirement waits for it.
    connection->close();  // an explicit close still ends it; a later release must not end it twice
    // Closed is set before the end handlers run and the end is logged: wait for the handler itself.
    ASSERT_TRUE(eventually([&] { return connection->isClosed() && endedBefore == 1; })) << log.all();
    connection->releaseChannel();
    connection->close();
    EXPECT_TRUE(eventually([&] { return fake->cancelCount() >= 1; }));
    EXPECT_EQ(endedBefore, 1);
    EXPECT_EQ(connection->reservations(), 0);
    EXPECT_TRUE(log.contains("SSH connection 7 ended: the connection to the server ended (closed by Muvelo)")) << log.all();

    bool ranAtOnce = false;
    connection->onEnd([&] { ranAtOnce = true; });
    EXPECT_TRUE(ranAtOnce);
}

TEST(SSHConnection, RetiringAnIdleConnectionClosesItAndItsLastReleaseClosesABusyOne) {
    for (const bool busy : {false, true}) {
        LogLines log;
        auto fake = std::make_shared<net::testing::FakeConnection>();
        auto connection = std::make_shared<SSHConnection>(
            1, fake, platform::runtime::SerialQueue("com.ravik.Muvelo.ssh.connection"),
            std::make_unique<SSHClientSession>(passwordConfiguration()), ProxyCodecEnvironment::system(), log.sink());
        if (busy) {
            ASSERT_TRUE(connection->reserveChannel());
        }
        connection->retire();
        if (busy) {
            // Not closed while a flow holds it; the close follows the release.
            EXPECT_FALSE(connection->isClosed());
            connection->releaseChannel();
        }
        EXPECT_TRUE(eventually([&] { return connection->isClosed(); })) << busy;
        // The end is logged just after the connection reads as closed.
        EXPECT_TRUE(eventually([&] { return log.contains("ended: the connection to the server ended (closed by Muvelo)"); }))
            << log.all();
    }
}

TEST(SSHConnection, APeerThatIsNoSSHServerEndsTheHandshakeWithWhatItSent) {
    struct Case {
        const char* name;
        std::string banner;
        std::string reason;
    };
    const Case cases[] = {
        {"closes at once", "", "the server closed the connection before identifying itself"},
        {"speaks HTTP", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
    };
    for (const auto& c : cases) {
        net::test::TcpPeer peer([banner = c.banner](int fd) {
            net::test::TcpPeer::writeAll(fd, banner);
            ::shutdown(fd, SHUT_WR);
            net::test::TcpPeer::readAll(fd);
        });
        LogLines log;
        auto started = startOver(peer.port(), passwordConfiguration(), log, 1);
        const std::string text = textOf(waitFor(started.handshake));
        EXPECT_NE(text.find(c.reason), std::string::npos) << c.name << ": " << text;
        EXPECT_TRUE(eventually([&] { return started.connection->isClosed(); })) << c.name;
        started.connection->close();  // after the end: nothing more happens
    }
}

// The ticks run on the connection's clock: each moves it by one interval and lets the tick run on the
// queue before the next.
TEST(SSHConnection, KeepalivesRunOnlyWithChannelsAndThreeUnansweredEndTheConnection) {
    // Outlive the connections' last work on their queues.
    static std::deque<platform::runtime::testing::ManualClock> clocks;
    for (const bool answers : {false, true}) {
        SCOPED_TRACE(answers ? "answering server" : "silent server");
        auto& clock = clocks.emplace_back();
        SSHConnection::Tuning tuning;
        tuning.keepaliveInterval = 0.05;
        InMemoryPeer peer(tuning, answers, passwordConfiguration(), clock);
        ASSERT_EQ(textOf(peer.logIn()), "success") << peer.log.all();
        const auto tick = [&] {
            clock.advance(platform::runtime::Seconds(tuning.keepaliveInterval));
            std::promise<void> ran;
            peer.queue().async([&] { ran.set_value(); });
            return ran.get_future().wait_for(kLimit) == std::future_status::ready;
        };
        // Several ticks without channels: no keepalive goes out. The channel's opening comes after
        // whatever they sent, so that once it is open the server has seen any.
        for (int i = 0; i < 6; ++i) ASSERT_TRUE(tick());

        auto endpoint = std::make_shared<Collector>();
        std::optional<uint32_t> channel;
        ASSERT_NO_FATAL_FAILURE(openChannel(peer, endpoint, 1000, 1000, channel));
        ASSERT_TRUE(channel);
        EXPECT_EQ(peer.count(80), 0);

        if (answers) {
            // Each keepalive is answered before the next tick.
            for (int i = 1; i <= 6; ++i) {
                ASSERT_TRUE(tick());
                ASSERT_TRUE(eventually([&] { return peer.count(80) >= i; })) << peer.log.all();
            }
            EXPECT_FALSE(peer.connection->isClosed());
        } else {
            for (int i = 0; i < 6 && !peer.connection->isClosed(); ++i) ASSERT_TRUE(tick());
            ASSERT_TRUE(eventually([&] { return peer.connection->isClosed(); })) << peer.log.all();
            // The server takes the last bytes a moment after they left.
            EXPECT_TRUE(eventually([&] { return peer.count(80) >= 3; }));
            EXPECT_EQ(peer.count(80), 3);
            EXPECT_TRUE(eventually([&] {
                return peer.log.contains("SSH connection 1 ended: the connection to the server ended (the server "
                                         "answered none of 3 keepalives)");
            })) << peer.log.all();
            EXPECT_TRUE(endpoint->aborted());
        }
        peer.connection->close();
        EXPECT_TRUE(eventually([&] { return peer.connection->isClosed(); }));
    }
}

TEST(SSHConnection, AWriteDuringARekeyItStartedIsHeldAndCompletesOnceItLeftUnderTheNewKeys) {
    auto seconds = std::make_shared<std::atomic<double>>(5000);
    SSHClientConfiguration configuration = passwordConfiguration();
    configuration.rekeyLimits = {1'073'741'824, 3600, 60};
    configuration.environment.now = [seconds] { return Date{seconds->load()}; };
    InMemoryPeer peer(SSHConnection::Tuning{}, false, configuration);
    ASSERT_EQ(textOf(peer.logIn()), "success") << peer.log.all();
    std::optional<uint32_t> channel;
    ASSERT_NO_FATAL_FAILURE(openChannel(peer, std::make_shared<Collector>(), 1'000'000, 32'768, channel));
    ASSERT_TRUE(channel);

    // The hour is up: the first write leaves and its packet starts the client's rekey, which the server
    // leaves unanswered for now.
    peer.answerRekeys(false);
    *seconds = 5000 + 3600;
    std::promise<std::exception_ptr> first, second;
    peer.connection->write(*channel, Bytes{'a'}, [&](std::exception_ptr e) { first.set_value(e); });
    auto firstDone = first.get_future();
    ASSERT_EQ(firstDone.wait_for(kLimit), std::future_status::ready);
    EXPECT_EQ(textOf(firstDone.get()), "success");
    ASSERT_TRUE(eventually([&] { return peer.count(20) == 2; })) << peer.log.all();

    const std::size_t sentBefore = peer.fake().sentBytes().size();
    peer.connection->write(*channel, Bytes{'b'}, [&](std::exception_ptr e) { second.set_value(e); });
    auto secondDone = second.get_future();
    // The write has been taken on the queue, and a send it made has completed there: held, nothing left.
    passQueueTwice(peer.queue());
    EXPECT_EQ(secondDone.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(peer.fake().sentBytes().size(), sentBefore);
    EXPECT_EQ(peer.count(94), 1);

    peer.answerHeldRekey();
    ASSERT_EQ(secondDone.wait_for(kLimit), std::future_status::ready) << peer.log.all();
    EXPECT_EQ(textOf(secondDone.get()), "success");
    ASSERT_TRUE(eventually([&] { return peer.count(94) == 2; })) << peer.log.all();
    // The rekey's exchange and NEWKEYS first, then the held data, opened under the new keys.
    const auto numbers = peer.numbers();
    EXPECT_EQ(std::vector<uint8_t>(numbers.end() - 5, numbers.end()), (std::vector<uint8_t>{94, 20, 30, 21, 94}));
    const SSHMessage held{SSHMessage::ChannelData{9, {'b'}}};
    EXPECT_EQ(SSHMessage::decode(peer.received().back()), held);
    EXPECT_FALSE(peer.connection->isClosed()) << peer.log.all();
}

// The channel data one read brings is handed to each channel's endpoint in one piece, in order, and the
// server's EOF reaches an endpoint only after the data before it.
TEST(SSHConnection, DataOfOneReadReachesEachEndpointWholeInOrderBeforeTheEOF) {
    InMemoryPeer peer(SSHConnection::Tuning{}, false);
    ASSERT_EQ(textOf(peer.logIn()), "success") << peer.log.all();
    std::shared_ptr<Collector> endpoints[] = {std::make_shared<Collector>(), std::make_shared<Collector>()};
    for (uint32_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(peer.connection->reserveChannel());
        auto opening = requestChannel(*peer.connection, endpoints[i], 80);
        ASSERT_TRUE(eventually([&] { return peer.count(90) == static_cast<int>(i) + 1; }));
        peer.send(SSHMessage{SSHChannelOpenConfirmation{i, 9 + i, 1'000'000, 32'768, {}}});
        ASSERT_EQ(opening.wait_for(kLimit), std::future_status::ready);
        ASSERT_EQ(opening.get().first, i);
    }
    peer.sendTogether({SSHMessage{SSHMessage::ChannelData{0, {'a', 'b'}}}, SSHMessage{SSHMessage::ChannelData{1, {'x'}}},
                       SSHMessage{SSHMessage::ChannelData{0, {'c'}}}, SSHMessage{SSHMessage::ChannelEOF{0}},
                       SSHMessage{SSHMessage::ChannelData{1, {'y', 'z'}}}});
    ASSERT_TRUE(eventually([&] { return endpoints[0]->finished() && endpoints[1]->size() == 3; })) << peer.log.all();
    EXPECT_EQ(endpoints[0]->received(), (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(endpoints[0]->receivedAtFinish(), 3u);
    EXPECT_EQ(endpoints[1]->received(), (Bytes{'x', 'y', 'z'}));
    EXPECT_FALSE(endpoints[1]->finished());
    EXPECT_EQ(endpoints[0]->deliveries(), 1);
    EXPECT_EQ(endpoints[1]->deliveries(), 1);
    EXPECT_FALSE(peer.connection->isClosed()) << peer.log.all();
}

// A packet split over two reads is opened apart from the second read, and the packets after it in that
// read are gathered where they lie: the endpoint gets the split packet's bytes first, then the rest, in
// order, whichever packet the split falls in; the packets before the split come with the first read.
TEST(SSHConnection, APacketSplitOverTwoReadsLeadsThePacketsGatheredAfterIt) {
    struct Case {
        const char* name;
        size_t splitInPacket;  // 0-based, of three packets of 20,000 bytes each
        int deliveries;
    };
    for (const Case& c : {Case{"in the first packet", 0, 2}, Case{"in the second packet", 1, 3}}) {
        SCOPED_TRACE(c.name);
        InMemoryPeer peer(SSHConnection::Tuning{}, false);
        ASSERT_EQ(textOf(peer.logIn()), "success") << peer.log.all();
        auto endpoint = std::make_shared<Collector>();
        std::optional<uint32_t> channel;
        ASSERT_NO_FATAL_FAILURE(openChannel(peer, endpoint, 1'000'000, 32'768, channel));
        ASSERT_EQ(channel, 0u);
        const Bytes parts[] = {pattern(20'000, 1), pattern(20'000, 2), pattern(20'000, 3)};
        // Each sealed packet is a little over its data; half way into the chosen one.
        const size_t split = c.splitInPacket * 20'100 + 10'000;
        ASSERT_TRUE(peer.sendSplit({SSHMessage{SSHMessage::ChannelData{0, parts[0]}},
                                    SSHMessage{SSHMessage::ChannelData{0, parts[1]}},
                                    SSHMessage{SSHMessage::ChannelData{0, parts[2]}}},
                                   split));
        ASSERT_TRUE(eventually([&] { return endpoint->size() == 60'000; })) << peer.log.all();
        Bytes whole;
        for (const Bytes& part : parts) whole.insert(whole.end(), part.begin(), part.end());
        EXPECT_EQ(endpoint->received(), whole);
        EXPECT_EQ(endpoint->deliveries(), c.deliveries);
        EXPECT_FALSE(peer.connection->isClosed()) << peer.log.all();
    }
}

// While one read's data is handed over, the socket is already asked for the next one (the server's
// bytes keep flowing while the client opens packets), and what that read brings follows in order.
TEST(SSHConnection, TheNextReadIsAskedForWhileOneIsHandedOverAndFollowsInOrder) {
    // Holds the connection's queue in its first hand-over until let go.
    class HeldEndpoint : public Collector {
    public:
        void deliver(Bytes bytes, std::function<void()> completion) override {
            if (!entered_.exchange(true)) {
                inside.set_value();
                (void)letGo_.wait_for(kLimit);
            }
            Collector::deliver(std::move(bytes), std::move(completion));
        }
        std::promise<void> inside, letGo;

    private:
        std::atomic<bool> entered_{false};
        std::shared_future<void> letGo_ = letGo.get_future().share();
    };
    InMemoryPeer peer(SSHConnection::Tuning{}, false);
    ASSERT_EQ(textOf(peer.logIn()), "success") << peer.log.all();
    auto endpoint = std::make_shared<HeldEndpoint>();
    std::optional<uint32_t> channel;
    ASSERT_NO_FATAL_FAILURE(openChannel(peer, endpoint, 1'000'000, 32'768, channel));
    ASSERT_EQ(channel, 0u);

    peer.send(SSHMessage{SSHMessage::ChannelData{0, {'a', 'b'}}});
    auto inside = endpoint->inside.get_future();
    ASSERT_EQ(inside.wait_for(kLimit), std::future_status::ready);
    // Asked for on the queue before the hand-over began: no waiting needed to see it.
    const std::size_t asked = peer.fake().waitingReceives();
    peer.send(SSHMessage{SSHMessage::ChannelData{0, {'c'}}});
    endpoint->letGo.set_value();
    EXPECT_EQ(asked, 1u);
    ASSERT_TRUE(eventually([&] { return endpoint->size() == 3; })) << peer.log.all();
    EXPECT_EQ(endpoint->received(), (Bytes{'a', 'b', 'c'}));
    EXPECT_FALSE(peer.connection->isClosed()) << peer.log.all();
}

// A bulk of packets sealed at once, by one large write into an open window or by a window the server
// opens for writes waiting on it, leaves in pieces no larger than the transport's bound (never one
// large buffer), in order, and arrives whole.
TEST(SSHConnection, ABulkOfSealedPacketsLeavesInBoundedPiecesInOrder) {
    struct Case {
        const char* name;
        uint32_t initialWindow;
        std::size_t writeSize;
    };
    const Case cases[] = {
        {"one write into an open window", 4'000'000, 700'000},
        {"writes waiting for the window", 0, 700'000},
        {"a write of less than a piece", 4'000'000, 50'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InMemoryPeer peer(SSHConnection::Tuning{}, false);
        ASSERT_EQ(textOf(peer.logIn()), "success") << peer.log.all();
        std::optional<uint32_t> channel;
        ASSERT_NO_FATAL_FAILURE(openChannel(peer, std::make_shared<Collector>(), c.initialWindow, 32'768, channel));
        ASSERT_TRUE(channel);
        const std::size_t sendsBefore = peer.fake().sendSizes().size();

        const Bytes data = pattern(c.writeSize, 7);
        std::promise<std::exception_ptr> written;
        peer.connection->write(*channel, data, [&](std::exception_ptr e) { written.set_value(e); });
        auto done = written.get_future();
        if (c.initialWindow == 0) {
            // Nothing may leave before the window opens; then all of it is sealed in one go.
            passQueueTwice(peer.queue());
            EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
            EXPECT_EQ(peer.fake().sendSizes().size(), sendsBefore);
            peer.send(SSHMessage{SSHMessage::ChannelWindowAdjust{0, 4'000'000}});
        }
        ASSERT_EQ(done.wait_for(kLimit), std::future_status::ready);
        EXPECT_EQ(textOf(done.get()), "success");

        Bytes arrived;
        ASSERT_TRUE(eventually([&] {
            arrived.clear();
            for (const Bytes& payload : peer.received()) {
                const auto message = SSHMessage::decode(payload);
                const auto* piece = message ? message->as<SSHMessage::ChannelData>() : nullptr;
                if (piece) arrived.insert(arrived.end(), piece->data.begin(), piece->data.end());
            }
            return arrived.size() >= data.size();
        })) << peer.log.all();
        EXPECT_TRUE(arrived == data);
        const auto sizes = peer.fake().sendSizes();
        ASSERT_GT(sizes.size(), sendsBefore);
        std::size_t bulk = 0;
        for (std::size_t i = sendsBefore; i < sizes.size(); ++i) {
            EXPECT_LE(sizes[i], SSHTransport::outboundPieceBytes) << "send " << i;
            bulk += sizes[i];
        }
        // Whole packets only: the pieces hold every byte written and a packet's framing, no more.
        EXPECT_GE(bulk, data.size());
        EXPECT_LE(bulk, data.size() + (data.size() / 32'768 + 1) * 128);
        if (c.writeSize > SSHTransport::outboundPieceBytes) {
            EXPECT_GT(sizes.size() - sendsBefore, 1u);
        }
        EXPECT_FALSE(peer.connection->isClosed()) << peer.log.all();
    }
}

// sshd with a fresh client key authorized, forwarding allowed.
struct SSHDWithKey {
    TempDir dir;
    ProxyKeyMaterial key = ssh_test::freshEd25519();
    std::unique_ptr<SSHServer> server;
    SSHDWithKey() {
        dir.write("authorized_keys", ssh_test::authorizedLine(key) + "\n");
        server = std::make_unique<SSHServer>(
            dir, std::vector<std::string>{"AuthorizedKeysFile " + dir.file("authorized_keys"),
                                          "PermitRootLogin prohibit-password", "PasswordAuthentication no",
                                          "KbdInteractiveAuthentication no", "AllowTcpForwarding yes"});
    }
    SSHClientConfiguration configuration() const { return ssh_test::configurationFor(key, std::nullopt); }
};

TEST(SSHConnectionAgainstSSHD, CarriesOneMebibyteThroughADirectTCPIPChannelToALocalEcho) {
    SSHDWithKey sshd;
    ASSERT_TRUE(sshd.server->running) << sshd.server->log();
    net::test::TcpPeer echo(&net::test::TcpPeer::echo);
    LogLines log;
    auto started = startOver(sshd.server->port, sshd.configuration(), log, 3);
    ASSERT_EQ(textOf(waitFor(started.handshake)), "success") << sshd.server->log();
    auto& connection = *started.connection;
    EXPECT_TRUE(log.contains("SSH connection 3: host key ")) << log.all();
    EXPECT_TRUE(log.contains(" SHA256:")) << log.all();

    ASSERT_TRUE(connection.reserveChannel());
    auto endpoint = std::make_shared<Collector>();
    auto opened = requestChannel(connection, endpoint, echo.port());
    ASSERT_EQ(opened.wait_for(kLimit), std::future_status::ready);
    const auto [channel, error] = opened.get();
    ASSERT_TRUE(channel) << textOf(error) << "\n" << sshd.server->log();

    const Bytes sent = pattern(1 << 20, 1);
    std::atomic<int> written{0}, failed{0};
    for (size_t at = 0; at < sent.size(); at += 32'768) {
        Bytes chunk(sent.begin() + static_cast<std::ptrdiff_t>(at), sent.begin() + static_cast<std::ptrdiff_t>(at + 32'768));
        connection.write(*channel, std::move(chunk), [&](std::exception_ptr e) { ++(e ? failed : written); });
    }
    connection.finishChannel(*channel);
    ASSERT_TRUE(eventually([&] { return endpoint->finished() || endpoint->aborted(); }, std::chrono::seconds(120)))
        << endpoint->size() << " bytes back\n" << log.all();
    EXPECT_FALSE(endpoint->aborted());
    EXPECT_EQ(endpoint->size(), sent.size());
    EXPECT_EQ(platform::crypto::SHA256::hash(endpoint->received()), platform::crypto::SHA256::hash(sent));
    EXPECT_EQ(written.load(), 32);
    EXPECT_EQ(failed.load(), 0);
    // Both EOFs, both CLOSEs: the channel ends and gives its reservation back.
    EXPECT_TRUE(eventually([&] { return connection.reservations() == 0; })) << log.all();

    connection.close();
    EXPECT_TRUE(eventually([&] { return connection.isClosed(); }));
    // The end is logged just after the connection reads as closed.
    EXPECT_TRUE(eventually([&] {
        return log.contains("SSH connection 3 ended: the connection to the server ended (closed by Muvelo)");
    })) << log.all();
}

TEST(SSHConnectionAgainstSSHD, FortyConcurrentChannelsOverTwoConnections) {
    SSHDWithKey sshd;
    ASSERT_TRUE(sshd.server->running) << sshd.server->log();
    constexpr int channels = 40;
    net::test::TcpPeer echo(&net::test::TcpPeer::echo, channels);
    LogLines log;
    auto first = startOver(sshd.server->port, sshd.configuration(), log, 1);
    auto second = startOver(sshd.server->port, sshd.configuration(), log, 2);
    ASSERT_EQ(textOf(waitFor(first.handshake)), "success") << sshd.server->log();
    ASSERT_EQ(textOf(waitFor(second.handshake)), "success") << sshd.server->log();

    struct Flow {
        SSHConnection* connection = nullptr;
        std::shared_ptr<Collector> endpoint = std::make_shared<Collector>();
        std::future<ChannelResult> opened;
        Bytes sent;
    };
    std::vector<Flow> flows(channels);
    for (int i = 0; i < channels; ++i) {
        // The first takes 32 flows and then refuses; the rest go to the second.
        SSHConnection* connection = first.connection->reserveChannel() ? first.connection.get() : nullptr;
        if (!connection && second.connection->reserveChannel()) connection = second.connection.get();
        ASSERT_TRUE(connection) << i;
        EXPECT_EQ(connection == first.connection.get(), i < 32) << i;
        flows[i].connection = connection;
        flows[i].sent = pattern(64 * 1024 + static_cast<size_t>(i), static_cast<uint32_t>(i) + 2);
        flows[i].opened = requestChannel(*connection, flows[i].endpoint, echo.port());
    }
    for (auto& flow : flows) {
        ASSERT_EQ(flow.opened.wait_for(kLimit), std::future_status::ready);
        const auto [channel, error] = flow.opened.get();
        ASSERT_TRUE(channel) << textOf(error) << "\n" << sshd.server->log();
        flow.connection->write(*channel, flow.sent, [](std::exception_ptr) {});
        flow.connection->finishChannel(*channel);
    }
    for (int i = 0; i < channels; ++i) {
        ASSERT_TRUE(eventually([&] { return flows[i].endpoint->finished(); }, std::chrono::seconds(120)))
            << i << ": " << flows[i].endpoint->size() << " bytes back\n" << log.all();
        EXPECT_EQ(flows[i].endpoint->received(), flows[i].sent) << i;
    }
    EXPECT_TRUE(eventually([&] { return first.connection->reservations() + second.connection->reservations() == 0; }));
    first.connection->close();
    second.connection->close();
    EXPECT_TRUE(eventually([&] { return first.connection->isClosed() && second.connection->isClosed(); }));
}

} // namespace
} // namespace muvelo
