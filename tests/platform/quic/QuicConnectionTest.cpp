#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/Connection.h"
#include "platform/quic/QuicConnection.h"
#include "platform/runtime/testing/ManualClock.h"
#include "platform/tls/TLSStatus.h"
#include "tests/support/NetTestSupport.h"
#include "tests/support/QuicTestServer.h"
#include "tests/support/TestPKI.h"

namespace muvelo::platform::quic {
namespace {

using net::ConnectionState;
using net::ContentContext;
using net::NWError;
using net::test::bytes;
using net::test::get;
using net::test::StateLog;
using net::test::text;
using Kind = ConnectionState::Kind;
using runtime::testing::ManualClock;

// Generous: the machine may be loaded; nothing here measures time.
constexpr auto kQuicWait = std::chrono::seconds(60);

// Every state a QUIC connection delivers, in order.
class QuicStateLog {
public:
    void attach(QuicConnection& c) {
        c.setStateUpdateHandler([inner = inner_](ConnectionState s) {
            std::lock_guard lock(inner->mutex);
            inner->states.push_back(s);
            inner->changed.notify_all();
        });
    }
    // The first terminal or ready state (or the one asked for).
    std::optional<ConnectionState> waitFor(std::function<bool(const ConnectionState&)> match) {
        std::unique_lock lock(inner_->mutex);
        std::optional<ConnectionState> found;
        inner_->changed.wait_for(lock, kQuicWait, [&] {
            for (const auto& s : inner_->states)
                if (match(s)) return found = s, true;
            return false;
        });
        return found;
    }
    std::optional<ConnectionState> settled() {
        return waitFor([](const ConnectionState& s) {
            return s.kind == Kind::ready || s.kind == Kind::failed || s.kind == Kind::cancelled;
        });
    }
    std::vector<ConnectionState> states() {
        std::lock_guard lock(inner_->mutex);
        return inner_->states;
    }

private:
    struct Inner {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<ConnectionState> states;
    };
    std::shared_ptr<Inner> inner_ = std::make_shared<Inner>();
};

test::QuicTestServerConfig serverConfig(const std::string& certificate = "server-chain.pem",
                                        const std::string& key = "server.key") {
    test::QuicTestServerConfig c;
    c.certificateFile = test::pkiPath(certificate);
    c.keyFile = test::pkiPath(key);
    return c;
}

QuicOptions clientOptions(std::optional<std::string> serverName = std::string("localhost")) {
    QuicOptions o;
    o.tls.serverName = std::move(serverName);
    o.tls.applicationProtocols = {"muvelo-test"};
    o.maxDatagramFrameSize = 1200;
    o.initialMaxStreamsUni = 2;
    o.handshakeTimeout = 30;
    return o;
}

struct QuicClient {
    std::shared_ptr<QuicConnection> connection;
    QuicStateLog log;

    QuicClient(uint16_t port, QuicOptions options, const std::string& host = "127.0.0.1",
               std::optional<net::Interface> requiredInterface = std::nullopt) {
        test::pkiDirectory();
        connection = QuicConnection::make(net::Endpoint::hostPort(host, port), std::move(options),
                                          std::move(requiredInterface));
        log.attach(*connection);
    }
    // A started connection is waited out, so that a clock the test lent it outlives its last reading.
    ~QuicClient() {
        connection->cancel();
        if (started)
            log.waitFor([](const ConnectionState& s) { return s.kind == Kind::failed || s.kind == Kind::cancelled; });
    }
    void begin() {
        started = true;
        connection->start(runtime::SerialQueue("com.ravik.Muvelo.test.quic"));
    }
    std::optional<ConnectionState> start() {
        begin();
        return log.settled();
    }

private:
    bool started = false;
};

// Moves the connection's clock on by `step` and returns once the connection has run the timers that
// came due and its states from them have been delivered: the timers fire on the connection's queue,
// the exporter's answer goes through that queue after them and reaches the owner after those states.
void advance(ManualClock& clock, QuicConnection& connection, runtime::Seconds step) {
    clock.advance(step);
    auto answered = std::make_shared<std::promise<void>>();
    auto future = answered->get_future();
    connection.exportKeyingMaterial(bytes("barrier"), {}, 1, [answered](std::optional<Bytes>) { answered->set_value(); });
    ASSERT_EQ(future.wait_for(kQuicWait), std::future_status::ready) << "the connection's queue never answered";
}

// A test server on the loopback and a client for it, not yet started.
struct QuicLoopback {
    test::QuicTestServer server;
    QuicClient client;

    explicit QuicLoopback(QuicOptions options = clientOptions(), test::QuicTestServerConfig config = serverConfig())
        : server(std::move(config)), client(server.port(), std::move(options)) {}

    // Starts the client; success when its first settled state is ready.
    ::testing::AssertionResult startReady() {
        auto state = client.start();
        if (!state) return ::testing::AssertionFailure() << "the client never settled";
        if (state->kind != Kind::ready) return ::testing::AssertionFailure() << net::stateName(*state);
        return ::testing::AssertionSuccess();
    }
};

// Polls what the server has seen until `probe` gives something: the server learns of the client's
// last moves after the client has moved on. Generous, for a loaded machine.
template <class Probe>
auto eventually(Probe probe) -> decltype(probe()) {
    auto seen = probe();
    for (int i = 0; i < 600 && !seen; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        seen = probe();
    }
    return seen;
}

// Reads a stream to its end; the bytes, or the error that ended it.
struct QuicStreamEnd {
    std::string data;
    std::optional<NWError> error;
};
QuicStreamEnd readToEnd(net::Connection& c) {
    QuicStreamEnd end;
    for (;;) {
        auto f = net::test::receiveAsync(c, 1, 65536);
        if (f.wait_for(kQuicWait) != std::future_status::ready) {
            ADD_FAILURE() << "stream never ended";
            return end;
        }
        auto r = f.get();
        end.data += text(r.data);
        if (r.error) {
            end.error = r.error;
            return end;
        }
        if (r.isComplete) return end;
    }
}

void startStream(net::Connection& stream, StateLog& log) {
    log.attach(stream);
    stream.start(runtime::SerialQueue("com.ravik.Muvelo.test.stream"));
    ASSERT_TRUE(log.waitFor(Kind::ready, kQuicWait));
}

// Extracts a stream and starts it; null (with the failure recorded) when there is none or it never
// became ready.
std::shared_ptr<net::Connection> openStream(QuicConnection& connection, StateLog& log,
                                            QuicConnection::StreamKind kind = QuicConnection::StreamKind::bidirectional) {
    auto stream = connection.extractConnection(kind);
    if (!stream) {
        ADD_FAILURE() << "no stream to extract";
        return nullptr;
    }
    startStream(*stream, log);
    if (::testing::Test::HasFatalFailure()) return nullptr;
    return stream;
}

// Starts a one-stream QUIC connection; its log then holds its states.
void startQuicStream(net::Connection& connection, StateLog& log) {
    log.attach(connection);
    connection.start(runtime::SerialQueue("com.ravik.Muvelo.test.quic-stream"));
}

TEST(QuicConnection, HandshakeReachesReadyWithTheServersProtocolAndLimits) {
    auto options = clientOptions();
    options.tls.applicationProtocols = {"h3", "muvelo-test"};
    QuicLoopback q(options);
    auto& [server, client] = q;
    ASSERT_TRUE(q.startReady());

    auto metadata = client.connection->metadata();
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->negotiatedApplicationProtocol, "muvelo-test");
    EXPECT_EQ(metadata->peerInitialMaxStreamsBidi, 4u);
    EXPECT_EQ(metadata->peerMaxDatagramFrameSize, 1200u);
    EXPECT_EQ(server.negotiatedALPN(), "muvelo-test");
    EXPECT_TRUE(client.connection->isIdle());
    EXPECT_FALSE(client.connection->hasEnded());
    // Before ready nothing is states that should not be there.
    for (const auto& s : client.log.states()) EXPECT_NE(s.kind, Kind::failed);
}

TEST(QuicConnection, StreamsEchoBothWaysAndEndWithFIN) {
    QuicLoopback q;
    auto& [server, client] = q;
    ASSERT_TRUE(q.startReady());

    // Empty (a FIN alone), short, and larger than every flow-control window on the way.
    for (std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{700 * 1024}}) {
        SCOPED_TRACE(size);
        StateLog streamLog;
        auto stream = openStream(*client.connection, streamLog);
        ASSERT_TRUE(stream);
        EXPECT_TRUE(quicStreamID(*stream).has_value());
        std::string payload(size, '\0');
        for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>('a' + i % 23);
        // Two sends: a plain one that keeps the stream open, then the final one with FIN.
        std::size_t half = size / 2;
        auto first = net::test::sendAsync(*stream, bytes(payload.substr(0, half)));
        auto last = net::test::sendAsync(*stream, bytes(payload.substr(half)), ContentContext::finalMessage, true);
        auto echoed = readToEnd(*stream);
        EXPECT_FALSE(echoed.error);
        EXPECT_EQ(echoed.data.size(), payload.size());
        EXPECT_TRUE(echoed.data == payload);
        EXPECT_EQ(get(first, kQuicWait), std::nullopt);
        EXPECT_EQ(get(last, kQuicWait), std::nullopt);
        // After the FIN a send is refused.
        EXPECT_EQ(net::test::send(*stream, bytes("late")), NWError::posix(EPIPE));
        stream->cancel();
    }
}

TEST(QuicConnection, ExtractionAnswersNoneOnceThePeersStreamCreditIsUsed) {
    QuicLoopback q;
    auto& [server, client] = q;
    ASSERT_TRUE(q.startReady());

    std::vector<std::shared_ptr<net::Connection>> streams;
    std::vector<StateLog> logs(4);
    for (int i = 0; i < 4; ++i) {
        auto s = client.connection->extractConnection(QuicConnection::StreamKind::bidirectional);
        ASSERT_TRUE(s) << i;
        streams.push_back(s);
    }
    EXPECT_EQ(client.connection->extractConnection(QuicConnection::StreamKind::bidirectional), nullptr);
    EXPECT_TRUE(client.connection->isSaturated());

    // Every stream of the full set works, each with its own id.
    std::set<int64_t> ids;
    for (int i = 0; i < 4; ++i) {
        startStream(*streams[i], logs[i]);
        ids.insert(*quicStreamID(*streams[i]));
        net::test::sendAsync(*streams[i], bytes("stream " + std::to_string(i)), ContentContext::finalMessage, true);
    }
    EXPECT_EQ(ids.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(readToEnd(*streams[i]).data, "stream " + std::to_string(i));
}

TEST(QuicConnection, DatagramRoundTrip) {
    QuicLoopback q;
    auto& client = q.client;
    auto received = std::make_shared<std::promise<Bytes>>();
    auto future = received->get_future();
    auto once = std::make_shared<std::once_flag>();
    client.connection->setReceiveHandler(1500, [received, once](Bytes d) {
        std::call_once(*once, [&] { received->set_value(std::move(d)); });
    });
    ASSERT_TRUE(q.startReady());
    auto size = client.connection->maximumDatagramSize();
    ASSERT_TRUE(size);
    EXPECT_GT(*size, 1000u);
    EXPECT_LE(*size, 1200u);
    // Datagrams may be lost; send until one comes back.
    std::future_status status = std::future_status::timeout;
    for (int i = 0; i < 60 && status != std::future_status::ready; ++i) {
        client.connection->sendDatagram(bytes("ping"));
        status = future.wait_for(std::chrono::seconds(1));
    }
    ASSERT_EQ(status, std::future_status::ready);
    EXPECT_EQ(text(future.get()), "ping");
}

// Each echo leaves the client owing an acknowledgement, which the next packet carries: a datagram as
// large as the path allows then does not fit beside it, and must go in the packet after, not be lost
// together with the acknowledgement. One at a time on the loopback, none is lost otherwise.
TEST(QuicConnection, FullSizeDatagramsGoOutEvenWhenAnAcknowledgementIsOwed) {
    QuicLoopback q;
    auto& client = q.client;
    struct Received {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Bytes> datagrams;
    };
    auto received = std::make_shared<Received>();
    client.connection->setReceiveHandler(1500, [received](Bytes d) {
        std::lock_guard lock(received->mutex);
        received->datagrams.push_back(std::move(d));
        received->changed.notify_all();
    });
    ASSERT_TRUE(q.startReady());
    auto size = client.connection->maximumDatagramSize();
    ASSERT_TRUE(size);
    for (std::size_t i = 0; i < 20; ++i) {
        Bytes payload(*size, static_cast<uint8_t>('a' + i));
        client.connection->sendDatagram(payload);
        std::unique_lock lock(received->mutex);
        ASSERT_TRUE(received->changed.wait_for(lock, std::chrono::seconds(20),
                                               [&] { return received->datagrams.size() == i + 1; }))
            << "datagram " << i << " never came back";
        EXPECT_EQ(received->datagrams.back(), payload);
    }
}

struct QuicVerificationCase {
    const char* name;
    const char* certificate;
    const char* key;
    std::optional<std::string> serverName;
    int32_t status;
};

TEST(QuicConnection, VerificationFailuresFailWithTheTLSStatus) {
    const QuicVerificationCase cases[] = {
        {"wrong name", "server-chain.pem", "server.key", "wrong.test", tls::status::hostNameMismatch},
        {"unknown root", "stranger.pem", "stranger.key", "localhost", tls::status::noRootCertificate},
        {"self-signed", "self.pem", "self.key", "localhost", tls::status::unknownRoot},
        {"expired", "expired.pem", "expired.key", "localhost", tls::status::certificateExpired},
    };
    test::pkiDirectory();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QuicLoopback q(clientOptions(c.serverName), serverConfig(c.certificate, c.key));
        auto& client = q.client;
        auto state = client.start();
        ASSERT_TRUE(state);
        EXPECT_EQ(state->kind, Kind::failed) << net::stateName(*state);
        EXPECT_EQ(state->error, NWError::tls(c.status)) << net::stateName(*state);
        EXPECT_EQ(client.connection->extractConnection(QuicConnection::StreamKind::bidirectional), nullptr);
    }
}

TEST(QuicConnection, TheVerifyHookDecidesTheChain) {
    test::pkiDirectory();
    for (bool accept : {false, true}) {
        SCOPED_TRACE(accept);
        auto options = clientOptions();
        auto seen = std::make_shared<std::atomic<std::size_t>>(0);
        options.tls.verifyHook = [accept, seen](std::shared_ptr<tls::Trust> trust, std::function<void(bool)> complete) {
            seen->store(trust->certificates().size());
            complete(accept);
        };
        // A chain the system store does not trust: only the hook can let it through.
        QuicLoopback q(options, serverConfig("stranger.pem", "stranger.key"));
        auto state = q.client.start();
        ASSERT_TRUE(state);
        EXPECT_GE(seen->load(), 1u);
        if (accept) {
            EXPECT_EQ(state->kind, Kind::ready) << net::stateName(*state);
        } else {
            EXPECT_EQ(state->kind, Kind::failed);
            EXPECT_EQ(state->error, NWError::tls(tls::status::verifyHookRejected)) << net::stateName(*state);
        }
    }
}

TEST(QuicConnection, AServerThatNeverAnswersTimesOutAndUnreachableOnesWaitUntilThen) {
    for (bool bound : {true, false}) {
        SCOPED_TRACE(bound ? "silent server" : "closed port");
        // Bound: a UDP socket that reads nothing. Closed: the kernel answers port unreachable.
        int peer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(peer, reinterpret_cast<sockaddr*>(&a), &len);
        if (!bound) ::close(peer);

        ManualClock clock;
        auto options = clientOptions();
        options.handshakeTimeout = 1;
        options.clock = &clock;
        QuicClient client(ntohs(a.sin_port), options);
        client.begin();
        // The first Initial is out (so the deadline is set): the silent peer holds it, the closed
        // port answered it with port unreachable.
        if (bound) {
            pollfd readable{peer, POLLIN, 0};
            ASSERT_EQ(::poll(&readable, 1, static_cast<int>(std::chrono::milliseconds(kQuicWait).count())), 1);
        } else {
            ASSERT_TRUE(client.log.waitFor([](const ConnectionState& s) { return s.kind == Kind::waiting; }));
        }
        advance(clock, *client.connection, runtime::Seconds(0.5));
        EXPECT_FALSE(client.connection->hasEnded()) << "ended before its deadline";
        advance(clock, *client.connection, runtime::Seconds(0.5));
        auto state = client.log.settled();
        if (bound) ::close(peer);
        ASSERT_TRUE(state);
        EXPECT_EQ(state->kind, Kind::failed);
        EXPECT_EQ(state->error, NWError::posix(ETIMEDOUT));
        EXPECT_TRUE(client.connection->hasEnded());
        bool waitedRefused = false;
        for (const auto& s : client.log.states())
            waitedRefused = waitedRefused || (s.kind == Kind::waiting && s.error == NWError::posix(ECONNREFUSED));
        EXPECT_EQ(waitedRefused, !bound);
    }
}

TEST(QuicConnection, AConnectionWithoutTrafficEndsAtTheIdleTimeout) {
    ManualClock clock;
    auto options = clientOptions();
    options.idleTimeout = 1;
    options.clock = &clock;
    QuicLoopback q(options);
    auto& client = q.client;
    ASSERT_TRUE(q.startReady());
    // Every packet came at or after the start of the clock: nothing ends before the timeout.
    advance(clock, *client.connection, runtime::Seconds(0.9));
    EXPECT_EQ(client.connection->state().kind, Kind::ready);
    // A late packet of the server's restarts the count; the quiet server sends none after a while.
    // It answers on its own, real time (an acknowledgement of the client's last probe may come
    // after a hundred steps of the clock have run on): the clock goes on a step at a time until
    // the connection ends, each step once the server has read and answered what reached it. Its
    // loop runs posted calls before it reads: the second call returns after a whole round.
    const auto deadline = std::chrono::steady_clock::now() + kQuicWait;
    while (!client.connection->hasEnded() && std::chrono::steady_clock::now() < deadline) {
        advance(clock, *client.connection, runtime::Seconds(0.1));
        q.server.call([] {});
        q.server.call([] {});
    }
    ASSERT_TRUE(client.connection->hasEnded()) << "still open a minute after its idle timeout";
    auto failed = client.log.waitFor([](const ConnectionState& s) { return s.kind == Kind::failed; });
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->error, NWError::posix(ETIMEDOUT));
    EXPECT_EQ(client.connection->extractConnection(QuicConnection::StreamKind::bidirectional), nullptr);
}

TEST(QuicConnection, PeerCloseFailsTheConnectionAndItsStreamsWithReset) {
    QuicLoopback q;
    auto& [server, client] = q;
    ASSERT_TRUE(q.startReady());
    StateLog streamLog;
    auto stream = openStream(*client.connection, streamLog);
    ASSERT_TRUE(stream);
    auto pending = net::test::receiveAsync(*stream, 1, 100);

    server.closeConnection();
    auto failed = client.log.waitFor([](const ConnectionState& s) { return s.kind == Kind::failed; });
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->error, NWError::posix(ECONNRESET));
    auto r = get(pending, kQuicWait);
    EXPECT_EQ(r.error, NWError::posix(ECONNRESET));
    EXPECT_TRUE(streamLog.waitFor(Kind::failed, kQuicWait));
    EXPECT_TRUE(client.connection->hasEnded());
}

TEST(QuicConnection, CancelEndsCancelledAndClosesWithOurReason) {
    QuicLoopback q;
    auto& [server, client] = q;
    ASSERT_TRUE(q.startReady());
    StateLog streamLog;
    auto stream = openStream(*client.connection, streamLog);
    ASSERT_TRUE(stream);

    client.connection->cancel();
    client.connection->cancel();
    auto cancelled = client.log.waitFor([](const ConnectionState& s) { return s.kind == Kind::cancelled; });
    ASSERT_TRUE(cancelled);
    EXPECT_TRUE(streamLog.waitFor(Kind::cancelled, kQuicWait));
    EXPECT_EQ(net::test::send(*stream, bytes("after")), NWError::posix(ECANCELED));

    auto close = eventually([&] { return server.clientClose(); });
    ASSERT_TRUE(close);
    EXPECT_EQ(close->first, "closed by Muvelo");
    EXPECT_TRUE(close->second);
    // Exactly one cancelled state, nothing after it.
    auto states = client.log.states();
    EXPECT_EQ(states.back().kind, Kind::cancelled);
    EXPECT_EQ(std::count_if(states.begin(), states.end(), [](auto& s) { return s.kind == Kind::cancelled; }), 1);
}

TEST(QuicConnection, ExporterMatchesTheServers) {
    QuicLoopback q;
    auto& [server, client] = q;
    ASSERT_TRUE(q.startReady());
    Bytes label = bytes("EXPORTER-muvelo test");
    Bytes context = {0x00, 0x01, 0xff};
    std::promise<std::optional<Bytes>> ours;
    client.connection->exportKeyingMaterial(label, context, 32, [&ours](std::optional<Bytes> b) { ours.set_value(b); });
    auto f = ours.get_future();
    auto mine = get(f, kQuicWait);
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->size(), 32u);
    EXPECT_EQ(mine, server.exporter(label, context, 32));
    // Another context gives other bytes.
    EXPECT_NE(mine, server.exporter(label, Bytes{0x02}, 32));
}

TEST(QuicConnection, PeerOpenedStreamsGoToTheNewConnectionHandler) {
    QuicLoopback q;
    auto& [server, client] = q;
    auto delivered = std::make_shared<std::promise<std::shared_ptr<net::Connection>>>();
    auto future = delivered->get_future();
    client.connection->setNewConnectionHandler(
        [delivered](std::shared_ptr<net::Connection> c) { delivered->set_value(std::move(c)); });
    ASSERT_TRUE(q.startReady());
    ASSERT_TRUE(server.openUniStream("from the server"));
    auto stream = get(future, kQuicWait);
    ASSERT_TRUE(stream);
    StateLog log;
    startStream(*stream, log);
    EXPECT_EQ(quicStreamID(*stream).value_or(-1) & 0x3, 0x3);  // server-initiated, unidirectional
    EXPECT_EQ(readToEnd(*stream).data, "from the server");
    // The peer's one-way stream takes nothing from us.
    EXPECT_EQ(net::test::send(*stream, bytes("x")), NWError::posix(EPIPE));
}

TEST(QuicConnection, AnAlertFromTheServerFailsWithItsStatus) {
    auto options = clientOptions();
    options.tls.applicationProtocols = {"not-offered"};  // the server answers no_application_protocol
    QuicLoopback q(options);
    auto state = q.client.start();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->kind, Kind::failed);
    EXPECT_EQ(state->error, NWError::tls(tls::statusForReceivedAlert(120))) << net::stateName(*state);
}

}  // namespace
}  // namespace muvelo::platform::quic

namespace muvelo::platform::quic {
namespace {

TEST(QuicStreamConnection, CarriesItsBytesOnTheFirstStreamAndEndsWithTheConnection) {
    test::pkiDirectory();
    test::QuicTestServer server(serverConfig());
    auto connection = makeQuicStreamConnection(net::Endpoint::hostPort("127.0.0.1", server.port()), clientOptions());
    // Before the stream is there nothing can be sent.
    EXPECT_EQ(net::test::send(*connection, bytes("early")), NWError::posix(ENOTCONN));
    StateLog log;
    startQuicStream(*connection, log);
    auto ready = log.waitFor(Kind::ready, kQuicWait);
    ASSERT_TRUE(ready);
    EXPECT_EQ(connection->tlsMetadata()->negotiatedApplicationProtocol, "muvelo-test");
    net::test::sendAsync(*connection, bytes("one stream"), ContentContext::finalMessage, true);
    EXPECT_EQ(readToEnd(*connection).data, "one stream");

    connection->cancel();
    ASSERT_TRUE(log.waitFor(Kind::cancelled, kQuicWait));
    auto close = eventually([&] { return server.clientClose(); });
    ASSERT_TRUE(close);
    EXPECT_EQ(close->first, "closed by Muvelo");
}

TEST(QuicStreamConnection, FailsWhenThePeerAllowsNoStreamOrTheHandshakeFails) {
    test::pkiDirectory();
    struct Case {
        const char* name;
        uint64_t peerStreams;
        std::optional<std::string> serverName;
        NWError error;
    };
    const Case cases[] = {
        {"no stream credit", 0, "localhost", NWError::posix(EAGAIN)},
        {"wrong name", 4, "wrong.test", NWError::tls(tls::status::hostNameMismatch)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = serverConfig();
        config.maxStreamsBidi = c.peerStreams;
        test::QuicTestServer server(config);
        auto connection =
            makeQuicStreamConnection(net::Endpoint::hostPort("127.0.0.1", server.port()), clientOptions(c.serverName));
        StateLog log;
        startQuicStream(*connection, log);
        auto failed = log.waitFor(Kind::failed, kQuicWait);
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->error, c.error);
        EXPECT_EQ(log.count(Kind::ready), 0u);
    }
}

}  // namespace
}  // namespace muvelo::platform::quic

namespace muvelo::platform::quic {
namespace {

TEST(QuicConnection, AClientIdentityIsPresentedWhenTheServerAsksForIt) {
    test::pkiDirectory();
    auto identity = tls::Identity::make(test::pkiBytes("client.key.der"), {test::pkiBytes("client.der")});
    ASSERT_TRUE(identity);
    for (bool present : {true, false}) {
        SCOPED_TRACE(present);
        auto config = serverConfig();
        config.requireClientCertificate = true;
        auto options = clientOptions();
        if (present) options.tls.localIdentity = identity;
        QuicLoopback q(options, config);
        auto& [server, client] = q;
        auto state = client.start();
        ASSERT_TRUE(state);
        if (present) {
            ASSERT_EQ(state->kind, Kind::ready) << net::stateName(*state);
            // The client is ready as soon as it has sent its last flight; the server reads it after.
            eventually([&] { return server.handshakeCompleted(); });
            EXPECT_EQ(server.clientCertificates(), 1u);
        } else {
            // TLS 1.3: the client is done before the server has judged it, so the refusal comes after ready.
            auto failed = client.log.waitFor([](const ConnectionState& s) { return s.kind == Kind::failed; });
            ASSERT_TRUE(failed);
            EXPECT_EQ(failed->error, NWError::tls(tls::statusForReceivedAlert(116))) << net::stateName(*failed);
        }
    }
}

}  // namespace
}  // namespace muvelo::platform::quic

namespace muvelo::platform::quic {
namespace {

TEST(QuicConnection, OneWayStreamsCarryOurBytesUpToThePeersLimit) {
    QuicLoopback q;  // the server allows two one-way streams
    auto& [server, client] = q;
    ASSERT_TRUE(q.startReady());
    std::vector<std::shared_ptr<net::Connection>> streams;
    std::vector<StateLog> logs(2);
    for (int i = 0; i < 2; ++i) {
        auto s = client.connection->extractConnection(QuicConnection::StreamKind::unidirectional);
        ASSERT_TRUE(s);
        EXPECT_EQ(*quicStreamID(*s) & 0x3, 0x2);  // client-initiated, unidirectional
        streams.push_back(s);
    }
    EXPECT_EQ(client.connection->extractConnection(QuicConnection::StreamKind::unidirectional), nullptr);
    for (int i = 0; i < 2; ++i) {
        startStream(*streams[i], logs[i]);
        EXPECT_EQ(net::test::send(*streams[i], bytes("one way " + std::to_string(i)), ContentContext::finalMessage, true),
                  std::nullopt);
        // Nothing ever comes back on our own one-way stream.
        auto r = net::test::receive(*streams[i], 1, 10);
        EXPECT_TRUE(r.isComplete);
        EXPECT_FALSE(r.error);
    }
    auto received = eventually([&] {
        auto seen = server.oneWayStreams();
        return seen.size() < 2 ? std::nullopt : std::optional(seen);
    });
    EXPECT_EQ(received.value_or(server.oneWayStreams()), (std::vector<std::string>{"one way 0", "one way 1"}));
}

}  // namespace
}  // namespace muvelo::platform::quic

namespace muvelo::platform::quic {
namespace {

TEST(QuicConnection, APeerResetFailsTheStreamAndLeavesTheConnection) {
    QuicLoopback q;
    auto& [server, client] = q;
    ASSERT_TRUE(q.startReady());
    StateLog log;
    auto stream = openStream(*client.connection, log);
    ASSERT_TRUE(stream);
    EXPECT_EQ(net::test::send(*stream, bytes("open")), std::nullopt);
    EXPECT_EQ(text(net::test::receive(*stream, 4, 4).data), "open");  // the server has the stream now

    server.resetStreams();
    auto failed = log.waitFor(Kind::failed, kQuicWait);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->error, NWError::posix(ECONNRESET));
    EXPECT_EQ(net::test::receive(*stream, 1, 10).error, NWError::posix(ECONNRESET));
    // The connection itself goes on: a new stream still echoes.
    EXPECT_EQ(client.connection->state().kind, Kind::ready);
    StateLog nextLog;
    auto next = openStream(*client.connection, nextLog);
    ASSERT_TRUE(next);
    net::test::sendAsync(*next, bytes("again"), ContentContext::finalMessage, true);
    EXPECT_EQ(readToEnd(*next).data, "again");
}

TEST(QuicConnection, KeepAliveHoldsAQuietConnectionPastItsIdleTimeout) {
    auto options = clientOptions();
    options.idleTimeout = 2;
    ManualClock clock;
    options.clock = &clock;
    auto config = serverConfig();
    config.answerEachPacket = true;
    QuicLoopback q(options, config);
    auto& [server, client] = q;
    auto answers = std::make_shared<std::atomic<uint64_t>>(0);
    client.connection->setReceiveHandler(16, [answers](Bytes) { answers->fetch_add(1); });
    ASSERT_TRUE(q.startReady());
    client.connection->setKeepAlive(0.2);
    uint64_t before = server.packetsReceived();
    // Quiet for well over the idle timeout on the connection's clock: only the keep-alives draw
    // answers from the server, on the real clock. A bare acknowledgement would leave no trace of
    // when the client read it; an answer reaches the handler once read, before the next step's
    // barrier comes back. So the connection's time never runs more than a quarter of the idle
    // timeout past the last answer the client is known to have read.
    uint64_t read = answers->load();
    double sinceRead = 0;
    for (double elapsed = 0; elapsed < 5; elapsed += 0.05) {
        advance(clock, *client.connection, runtime::Seconds(0.05));
        ASSERT_EQ(client.connection->state().kind, Kind::ready) << "after " << elapsed << " s";
        sinceRead += 0.05;
        if (answers->load() > read) {
            read = answers->load();
            sinceRead = 0;
        } else if (sinceRead >= 0.5) {
            // A keep-alive has gone out since the last answer: its answer comes without the clock.
            auto more = eventually([&]() -> std::optional<uint64_t> {
                uint64_t n = answers->load();
                if (n > read || client.connection->hasEnded()) return n;
                return std::nullopt;
            });
            ASSERT_TRUE(more && *more > read) << "no keep-alive drew an answer after " << elapsed << " s";
            read = *more;
            sinceRead = 0;
        }
    }
    EXPECT_GT(server.packetsReceived(), before);
    EXPECT_EQ(client.connection->state().kind, Kind::ready);
}

}  // namespace
}  // namespace muvelo::platform::quic

namespace muvelo::platform::quic {
namespace {

TEST(QuicConnection, AMissingRequiredInterfaceWaitsWithNetworkDownUnlessTheServerIsLocal) {
    // A documentation address (never dialled: the socket is refused before anything is sent).
    net::Interface missing;
    missing.name = "muvelo-none0";
    QuicClient remote(443, clientOptions(), "192.0.2.1", missing);
    // Waiting is not a settled state: the start is not waited for.
    remote.connection->start(runtime::SerialQueue("com.ravik.Muvelo.test.quic"));
    auto waiting = remote.log.waitFor([](const ConnectionState& s) { return s.kind == Kind::waiting; });
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->error, NWError::posix(ENETDOWN));
    remote.connection->cancel();
    EXPECT_TRUE(remote.log.waitFor([](const ConnectionState& s) { return s.kind == Kind::cancelled; }));

    // A local relay on the loopback routes by itself: the interface is not asked of it.
    test::QuicTestServer server(serverConfig());
    QuicClient relayed(server.port(), clientOptions(), "127.0.0.1", missing);
    auto state = relayed.start();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->kind, Kind::ready) << net::stateName(*state);
}

}  // namespace
}  // namespace muvelo::platform::quic

namespace muvelo::platform::quic {
namespace {

TEST(QuicConnection, AHookThatNeverAnswersEndsAtTheHandshakeDeadlineAndOneThatDropsItsAnswerRejects) {
    test::pkiDirectory();
    struct Case {
        const char* name;
        bool keepsCompletion;
        NWError error;
    };
    const Case cases[] = {
        {"kept unanswered", true, NWError::posix(ETIMEDOUT)},
        {"dropped", false, NWError::tls(tls::status::verifyHookRejected)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto kept = std::make_shared<std::vector<std::function<void(bool)>>>();
        auto keptMutex = std::make_shared<std::mutex>();
        ManualClock clock;
        auto options = clientOptions();
        options.handshakeTimeout = 1;
        options.clock = &clock;
        bool keeps = c.keepsCompletion;
        options.tls.verifyHook = [kept, keptMutex, keeps](std::shared_ptr<tls::Trust>, std::function<void(bool)> complete) {
            if (!keeps) return;
            std::lock_guard lock(*keptMutex);
            kept->push_back(std::move(complete));
        };
        QuicLoopback q(options);
        auto& client = q.client;
        client.begin();
        if (keeps) {
            // The hook holds the chain: only the handshake deadline ends the wait.
            ASSERT_TRUE(eventually([&] {
                std::lock_guard lock(*keptMutex);
                return !kept->empty();
            }));
            advance(clock, *client.connection, runtime::Seconds(0.5));
            EXPECT_FALSE(client.connection->hasEnded()) << "ended before its deadline";
            advance(clock, *client.connection, runtime::Seconds(0.5));
        }
        auto state = client.log.settled();
        ASSERT_TRUE(state);
        EXPECT_EQ(state->kind, Kind::failed) << net::stateName(*state);
        EXPECT_EQ(state->error, c.error) << net::stateName(*state);
        // An answer after the end changes nothing.
        std::lock_guard lock(*keptMutex);
        for (auto& complete : *kept) complete(true);
        EXPECT_EQ(client.connection->state().kind, Kind::failed);
    }
}

}  // namespace
}  // namespace muvelo::platform::quic
