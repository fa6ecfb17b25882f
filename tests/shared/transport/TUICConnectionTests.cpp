// The TUIC connection against the tests' own TUIC server on the QUIC test server: the exporter-based
// token and its rejection, the end reason read as a rejection only right after the authentication,
// TCP streams to a TCP echo, UDP associations in native mode (fragments both ways) and in quic mode,
// dissociation, the heartbeat on an injected clock, the bounds on the server's streams, port hopping;
// and the parts that need no server: user IDs and association IDs.

#include "shared/transport/TUICConnection.h"

#include "platform/runtime/testing/ManualClock.h"
#include "shared/transport/QUICSessionSupport.h"
#include "shared/transport/TUICError.h"
#include "tests/support/NetTestSupport.h"
#include "tests/support/RuntimeTestSupport.h"
#include "tests/support/TUICTestServer.h"
#include "tests/support/TcpPeer.h"
#include "tests/support/TestPKI.h"
#include "tests/support/QUICProxyTestSockets.h"
#include "tests/support/TransportTestSupport.h"
#include "tests/support/UDPPortMerger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <string>
#include <thread>

namespace muvelo {
namespace {

namespace net = platform::net;
using platform::runtime::testsupport::waitUntil;

// The server allows 16 streams of each kind. A stream window of 1 << 20 is 1048576 bytes, just the
// size of the largest TCP round trip below, and the connection's window of 8 << 20 holds eight of
// those.
test::QuicTestServerConfig tuicServerConfig() {
    test::pkiDirectory();
    test::QuicTestServerConfig c;
    c.certificateFile = test::pkiPath("server-chain.pem");
    c.keyFile = test::pkiPath("server.key");
    c.alpn = "h3";
    c.maxStreamsBidi = 16;
    c.maxStreamsUni = 16;
    c.maxDatagramFrameSize = 65535;
    c.streamWindow = 1 << 20;
    c.connectionWindow = 8 << 20;
    return c;
}

// The application before the server, so that the server's connections are gone before it is.
struct TUICServer {
    test::TUICTestServer tuic;
    test::QuicTestServer server;
    // The server gets a pointer to the application when it is built, so the application must be
    // declared first. The way back, attach, can run only in the body, once both members exist.
    explicit TUICServer(test::TUICTestServerConfig config = {}) : tuic(std::move(config)), server(tuicServerConfig(), &tuic) {
        tuic.attach(server);
    }
};

// The user ID is read from a default server configuration, so it matches any TUICServer built
// without arguments. A test that wants a refusal passes another password; the default one is
// accepted.
TUICConnection::Settings tuicSettings(uint16_t port, std::string password = "tuic password") {
    TUICConnection::Settings s;
    s.host = "127.0.0.1";
    s.port = port;
    s.userID = test::TUICTestServerConfig{}.userID;
    s.password = std::move(password);
    s.tls.serverName = "localhost";
    s.environment = ProxyCodecEnvironment::system();
    return s;
}

std::shared_ptr<TUICConnection> tuicOpen(TUICConnection::Settings settings,
                                         QUICProxyConnection::Sockets sockets = QUICProxyConnection::Sockets::platform()) {
    return transporttest::blockOn(TUICConnection::open(std::move(settings), 10, std::move(sockets)));
}

// Opens a stream and returns it only once the request for the destination has finished. A failure
// in either step is thrown to the caller, which the test with the overlong name relies on.
std::shared_ptr<net::Connection> tuicStream(const std::shared_ptr<TUICConnection>& connection, const std::string& host,
                                          uint16_t port) {
    auto stream = connection->openStream();
    transporttest::blockOn(connection->requestTCP(stream, host, port, 10));
    return stream;
}

// The pointer must not be null, since rethrowing a null exception_ptr is undefined. An exception
// not derived from std::exception passes through uncaught.
std::string tuicWhat(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Runs the call and gives back the message of what it threw. A call that succeeds yields "no
// error", so comparing with an expected message fails visibly instead of passing by accident.
template <class F>
std::string tuicFailure(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

std::string tuicRoundTrip(net::Connection& stream, const std::string& bytes) {
    // Writing happens on its own thread while this one reads. With a single thread, a large text
    // could fill the buffers and windows on the way back, and both ends would wait for each other.
    std::thread writer([&] {
        // Pieces of 65536 bytes: a mebibyte goes out in 16 sends. substr stops at the end of the
        // text, so a 14-byte text is one short piece.
        for (std::size_t at = 0; at < bytes.size(); at += 65536) {
            const std::string piece = bytes.substr(at, 65536);
            EXPECT_EQ(net::test::send(stream, Bytes(piece.begin(), piece.end())), std::nullopt);
        }
    });
    std::string back;
    // The loop counts bytes and does not wait for the stream to end, so the stream stays open for
    // the caller. An error or an early end leaves the loop with a short text, and the caller's
    // comparison then fails.
    while (back.size() < bytes.size()) {
        auto r = net::test::receive(stream, 1, 65536);
        back += net::test::text(r.data);
        if (r.error || r.isComplete) break;
    }
    // The writer uses this function's locals by reference, so it must be finished before they go.
    // Destroying a thread that was not joined would also terminate the program.
    writer.join();
    return back;
}

// Filled by the session's callbacks and polled by the test. The readers return copies made under
// the lock, so a test can inspect a list while more arrives.
struct TUICReceived {
    std::mutex lock;
    std::vector<std::string> datagrams;  // "host:port payload"
    std::vector<std::string> endings;
    std::vector<std::string> all() {
        std::lock_guard guard(lock);
        return datagrams;
    }
    std::vector<std::string> ends() {
        std::lock_guard guard(lock);
        return endings;
    }
};

// Both handlers share ownership of the record, so a late callback still has somewhere to write
// after the test has dropped its own pointer. Call this before the first send, or an early reply
// could arrive with no receiver set.
std::shared_ptr<TUICReceived> tuicListen(TUICUDPSession& session) {
    auto received = std::make_shared<TUICReceived>();
    session.setReceiver([received](Bytes payload, std::string host, uint16_t port) {
        std::lock_guard guard(received->lock);
        received->datagrams.push_back(host + ":" + std::to_string(port) + " " + std::string(payload.begin(), payload.end()));
    });
    session.setEndHandler([received](std::exception_ptr e) {
        std::lock_guard guard(received->lock);
        received->endings.push_back(tuicWhat(e));
    });
    return received;
}

Bytes tuicBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST(TUICConnection, AuthenticatesWithTheExportedTokenAndCarriesAMebibyteBothWays) {
    TUICServer tuic;
    net::test::TcpPeer echo([](int fd) { transporttest::echoStream(fd); });
    auto connection = tuicOpen(tuicSettings(tuic.server.port()));
    // Opening does not wait for the server's verdict, as the test with the wrong password shows,
    // so the server's count has to be polled.
    waitUntil([&] { return tuic.tuic.seen().authenticated == 1; });
    EXPECT_EQ(tuic.tuic.seen().rejected, 0);
    EXPECT_TRUE(connection->isIdle());

    auto stream = tuicStream(connection, "127.0.0.1", echo.port());
    EXPECT_FALSE(connection->isIdle());
    std::string mebibyte(1 << 20, '\0');
    // The pattern repeats after 251 bytes (0, 131, 11, ...). 65536 is not a multiple of 251 but
    // leaves 25, so a lost or swapped piece of that size would change the text.
    for (std::size_t i = 0; i < mebibyte.size(); ++i) mebibyte[i] = static_cast<char>((i * 131) % 251);
    EXPECT_EQ(tuicRoundTrip(*stream, mebibyte), mebibyte);
    EXPECT_EQ(tuic.tuic.seen().connects, (std::vector<std::string>{"127.0.0.1:" + std::to_string(echo.port())}));
    // 256 is the first length that does not fit; the failure concerns this request, and the
    // connection goes on.
    EXPECT_EQ(tuicFailure([&] { tuicStream(connection, std::string(256, 'a'), 80); }),
              "TUIC: the destination's name is over the 255 bytes TUIC can carry");
    // An open stream keeps the connection from being idle, so it is cancelled and released before
    // the wait.
    stream->cancel();
    stream.reset();
    waitUntil([&] { return connection->isIdle(); });
    connection->close("closed by Muvelo");
}

TEST(TUICConnection, AWrongPasswordOpensButEndsAsARejectionOfTheCredentials) {
    TUICServer tuic;
    TUICConnection::Settings settings = tuicSettings(tuic.server.port(), "wrong");
    // The server's close counts as a rejection only within a few seconds of the authentication, which a
    // loaded machine may take longer than to deliver: the clock stands still here.
    settings.environment.now = [] { return Date{1000}; };
    // This must succeed even though the password is wrong: the refusal arrives later, as the end
    // of the connection.
    auto connection = tuicOpen(settings);
    // A promise takes one value, and a second set_value would throw, so the handler counts on
    // being called once. It is shared because the handler may outlive this scope.
    auto ended = std::make_shared<std::promise<std::string>>();
    connection->onEnd([ended](std::exception_ptr e) { ended->set_value(tuicWhat(e)); });
    auto reason = ended->get_future();
    // An assertion, not an expectation: get() on a promise that is never filled would block the
    // test for good.
    ASSERT_EQ(reason.wait_for(platform::runtime::testsupport::hangGuard), std::future_status::ready);
    const std::string rejected = TUICError::authenticationRejected().what();
    EXPECT_EQ(reason.get(), rejected) << "the pool hears the TUIC reason";
    // The same reason must be found in the stored error and in the failure of a later openStream,
    // not just in the callback.
    EXPECT_EQ(tuicWhat(connection->endError()), rejected);
    EXPECT_EQ(tuicFailure([&] { connection->openStream(); }), rejected);
    EXPECT_EQ(tuic.tuic.seen().rejected, 1);
}

TEST(TUICConnection, ACloseReadsAsARejectionOnlyRightAfterTheAuthenticationAndBeforeAnythingCame) {
    transporttest::UDPEcho echo;
    struct Case {
        const char* name;
        double secondsLater;
        bool heardFirst;
        bool closedByUs;
        bool rejected;
    };
    // The clock starts at 1000. A server close at 1001 with nothing received reads as a rejection;
    // at 1004 it does not. At 1001 it also does not if a datagram came first or if the close was
    // the program's own.
    const Case cases[] = {
        {"a second later", 1, false, false, true},
        {"four seconds later", 4, false, false, false},
        {"after a datagram came", 1, true, false, false},
        {"closed by the program", 1, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TUICServer tuic;
        // The connection may read the time from another thread while the test moves it, hence the
        // atomic; the clock function shares ownership of it.
        auto offset = std::make_shared<std::atomic<double>>(0);
        TUICConnection::Settings settings = tuicSettings(tuic.server.port());
        settings.environment.now = [offset] { return Date{1000 + offset->load()}; };
        auto connection = tuicOpen(settings);
        // The server must have accepted the token before the clock moves or the connection closes;
        // otherwise the case would test an unfinished authentication.
        waitUntil([&] { return tuic.tuic.seen().authenticated == 1; });
        auto session = connection->openUDPSession();
        auto seen = tuicListen(*session);
        if (c.heardFirst) {
            // The echoed datagram is what makes the connection count as having heard from the
            // server.
            session->send(tuicBytes("hello"), "127.0.0.1", echo.port());
            waitUntil([&] { return seen->all().size() == 1; });
        }
        *offset = c.secondsLater;
        if (c.closedByUs) connection->close("closed by Muvelo");
        else tuic.server.closeConnection();
        waitUntil([&] { return !seen->ends().empty(); });
        const std::string reason = seen->ends().front();
        if (c.rejected) EXPECT_EQ(reason, TUICError::authenticationRejected().what());
        else EXPECT_TRUE(reason.starts_with("TUIC: the connection to the server ended (")) << reason;
        EXPECT_EQ(seen->ends().size(), 1u);
        // A send after the end fails with the very reason the end handler was given.
        EXPECT_EQ(tuicFailure([&] { session->send(tuicBytes("late"), "127.0.0.1", echo.port()); }), reason);
    }
}

TEST(TUICConnection, NativeUDPTravelsInFragmentsBothWaysAndAClosedAssociationIsDissociated) {
    transporttest::UDPEcho first, second;
    TUICServer tuic;
    auto connection = tuicOpen(tuicSettings(tuic.server.port()));
    auto a = connection->openUDPSession();
    auto b = connection->openUDPSession();
    EXPECT_EQ(a->id(), 1);
    EXPECT_EQ(b->id(), 2);
    EXPECT_FALSE(connection->isIdle());
    auto seenA = tuicListen(*a);
    auto seenB = tuicListen(*b);
    std::string large(3000, '\0');
    // The alphabet repeats every 26 bytes, so fragments joined in the wrong order would generally
    // show up in the comparison.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
    a->send(tuicBytes(large), "127.0.0.1", first.port());
    b->send(tuicBytes("from b"), "127.0.0.1", second.port());
    waitUntil([&] { return seenA->all().size() == 1 && seenB->all().size() == 1; });
    EXPECT_EQ(seenA->all()[0], "127.0.0.1:" + std::to_string(first.port()) + " " + large);
    EXPECT_EQ(seenB->all()[0], "127.0.0.1:" + std::to_string(second.port()) + " from b");
    // The 3000 bytes from a needed joining, while the short text from b travelled whole, so the
    // count is one and not two.
    EXPECT_EQ(tuic.tuic.seen().joinedPackets, 1) << "the client's fragments, joined by the server";
    EXPECT_EQ(tuicFailure([&] { a->send(tuicBytes("x"), std::string(256, 'n'), 53); }),
              "TUIC: the destination's name is over the 255 bytes TUIC can carry");

    b->close();
    waitUntil([&] { return !tuic.tuic.seen().dissociated.empty(); });
    EXPECT_EQ(tuic.tuic.seen().dissociated, (std::vector<uint16_t>{2}));
    // ID 2 has just been freed, yet the next session gets 3.
    auto c = connection->openUDPSession();
    EXPECT_EQ(c->id(), 3) << "the search goes on from the last one";
    a->close();
    c->close();
    waitUntil([&] { return connection->isIdle(); });
    connection->close("closed by Muvelo");
    EXPECT_TRUE(seenA->ends().empty()) << "closed sessions are not ended";
}

TEST(TUICConnection, QuicModeUDPTravelsOnePacketPerStreamBothWays) {
    transporttest::UDPEcho echo;
    TUICServer tuic;
    TUICConnection::Settings settings = tuicSettings(tuic.server.port());
    // The two empty options leave port hopping out; just the relay mode is chosen.
    settings.options = TUICOptions{TUICOptions::UDPRelayMode::quic, std::nullopt, std::nullopt};
    auto connection = tuicOpen(settings);
    auto session = connection->openUDPSession();
    auto seen = tuicListen(*session);
    const std::string large(5000, 'q');
    session->send(tuicBytes("short"), "127.0.0.1", echo.port());
    session->send(tuicBytes(large), "127.0.0.1", echo.port());
    waitUntil([&] { return seen->all().size() == 2; });
    const auto all = seen->all();
    // Packets on separate streams may arrive in either order, so they are compared without regard
    // to it.
    std::multiset<std::string> got(all.begin(), all.end());
    const std::string from = "127.0.0.1:" + std::to_string(echo.port()) + " ";
    EXPECT_EQ(got, (std::multiset<std::string>{from + "short", from + large}));
    EXPECT_EQ(tuic.tuic.seen().streamPackets, 2);
    EXPECT_EQ(tuic.tuic.seen().joinedPackets, 0);
    session->close();
    connection->close("closed by Muvelo");
}

TEST(TUICConnection, TheHeartbeatBeatsOnItsClockOnlyWhileTheConnectionCarriesSomething) {
    // Before everything that may still wake on it.
    platform::runtime::testing::ManualClock clock;
    transporttest::UDPEcho echo;
    TUICServer tuic;
    TUICConnection::Settings settings = tuicSettings(tuic.server.port());
    settings.clock = &clock;
    auto connection = tuicOpen(settings, transporttest::quicWaitsOnTheRealClock());
    // Time may move only after the timer is armed. Advancing earlier would wake nothing, and the
    // timer would then count its wait from the later time.
    waitUntil([&] { return clock.pendingWakes() > 0; });
    clock.advance(platform::runtime::Seconds(3));
    // The tick runs on the connection's queue: once the queue has run what came before, it is over.
    for (int i = 0; i < 2; ++i) connection->quic()->queue().syncOrInline([] {});
    // A round trip behind the idle tick: anything it had sent would have come first.
    auto session = connection->openUDPSession();
    auto seen = tuicListen(*session);
    session->send(tuicBytes("behind the tick"), "127.0.0.1", echo.port());
    waitUntil([&] { return seen->all().size() == 1; });
    EXPECT_EQ(tuic.tuic.seen().heartbeats, 0) << "an idle connection sends no heartbeat";
    for (int beat = 1; beat <= 2; ++beat) {
        // The tick arms the next one only after it sent: time moved before that would skip a tick.
        waitUntil([&] { return clock.pendingWakes() > 0; });
        clock.advance(platform::runtime::Seconds(3));
        waitUntil([&] { return tuic.tuic.seen().heartbeats == beat; });
    }
    session->close();
    connection->close("closed by Muvelo");
    // The end is awaited while the clock is still alive. The error is set for the program's own
    // close too.
    waitUntil([&] { return connection->endError() != nullptr; });
}

TEST(TUICConnection, ServerStreamsAreBoundedInSizeAndInNumber) {
    transporttest::UDPEcho echo;
    TUICServer tuic;
    auto connection = tuicOpen(tuicSettings(tuic.server.port()));
    auto session = connection->openUDPSession();
    auto seen = tuicListen(*session);
    waitUntil([&] { return tuic.tuic.seen().authenticated == 1; });

    // Bytes that never make a Packet are read up to the largest Packet, then the stream is given up.
    EXPECT_TRUE(tuic.server.openUniStream(std::string(TUICConnection::largestPacket + 1000, '\x06'), false));
    waitUntil([&] { return tuic.tuic.seen().serverStreamsClosed == 1; });

    // A Packet is read until it parses, delivered once, and its stream ends.
    TUICPacket packet{session->id(), 9, 1, 0, TUICEndpoint{"192.0.2.1", 53}, tuicBytes("by stream")};
    const Bytes bytes = *packet.encode();
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_TRUE(tuic.server.openUniStream(text, true));
    waitUntil([&] { return seen->all().size() == 1 && tuic.tuic.seen().serverStreamsClosed == 2; });
    EXPECT_EQ(seen->all()[0], "192.0.2.1:53 by stream");

    // While as many unfinished streams as it reads at once are open, one more is refused unread.
    for (std::size_t i = 0; i < TUICConnection::maximumServerStreams; ++i) EXPECT_TRUE(tuic.server.openUniStream("\x05", false));
    EXPECT_TRUE(tuic.server.openUniStream(text, true));
    waitUntil([&] { return tuic.tuic.seen().serverStreamsClosed == 3; });
    // A round trip behind it: had the Packet been read, it would have come first.
    session->send(tuicBytes("behind"), "127.0.0.1", echo.port());
    // At least two, not exactly two: if the refused packet were delivered after all, the wait
    // would still finish and the comparison below would show it.
    waitUntil([&] { return seen->all().size() >= 2; });
    EXPECT_EQ(seen->all(), (std::vector<std::string>{"192.0.2.1:53 by stream",
                                                     "127.0.0.1:" + std::to_string(echo.port()) + " behind"}));
    EXPECT_FALSE(connection->hasEnded());
    session->close();
    connection->close("closed by Muvelo");
}

TEST(TUICConnection, PortHoppingMovesBetweenTwoLocalPortsWithoutLosingTheConnection) {
    platform::runtime::testing::ManualClock clock;
    TUICServer tuic;
    // Two local ports lead to the one server port, so the client can change ports while the server
    // keeps seeing the same peer.
    test::UDPPortMerger merger(tuic.server.port(), 2);
    TUICConnection::Settings settings = tuicSettings(merger.ports()[0]);
    settings.options = TUICOptions{std::nullopt,
                                   *HopPortSet::parse(std::to_string(merger.ports()[0]) + "," + std::to_string(merger.ports()[1])),
                                   *HopInterval::parse("5")};
    settings.clock = &clock;
    int draw = 0;
    std::mutex drawLock;
    // Requests for four bytes get 0 0 0 0, then 0 0 0 1, then 0 0 0 2, so successive draws differ
    // and the hop is repeatable. Other sizes are all zeros. The counter and its lock are captured
    // by reference, so they are declared before the connection.
    settings.environment.randomBytes = [&](int64_t count) {
        std::lock_guard guard(drawLock);
        Bytes out(static_cast<std::size_t>(count), 0);
        if (count == 4) out[3] = static_cast<uint8_t>(draw++);
        return out;
    };
    auto connection = tuicOpen(settings, transporttest::quicWaitsOnTheRealClock());
    // An assertion, because the relay is dereferenced from here on.
    ASSERT_TRUE(connection->quic()->relay());
    // No TCP peer runs in this test; the test server has to answer this destination itself.
    EXPECT_EQ(tuicRoundTrip(*tuicStream(connection, "echo.invalid", 7), "before the hop"), "before the hop");
    const uint16_t before = *connection->quic()->relay()->currentPort();
    // The heartbeat's timer shares the clock: both wake on it.
    clock.advance(platform::runtime::Seconds(5));
    waitUntil([&] { return connection->quic()->relay()->currentPort() != before; });
    EXPECT_EQ(tuicRoundTrip(*tuicStream(connection, "echo.invalid", 7), "after the hop"), "after the hop");
    EXPECT_GT(merger.taken(merger.ports()[0]), 0);
    EXPECT_GT(merger.taken(merger.ports()[1]), 0);
    // A hop must keep the connection: a second one here would mean the client had reconnected.
    EXPECT_EQ(tuic.server.connectionCount(), 1u);
    connection->close("closed by Muvelo");
    waitUntil([&] { return connection->hasEnded(); });
    // The relay may hold its port for a while after the connection has ended. A wake has to be
    // pending before the clock moves, and after one more second the port is gone.
    auto relay = connection->quic()->relay();
    waitUntil([&] { return clock.pendingWakes() > 0; });
    clock.advance(platform::runtime::Seconds(1));
    waitUntil([&] { return !relay->currentPort(); });
}

TEST(TUICConnection, UserIDsAreUUIDTextsAndTheSettingsAreCheckedBeforeAnythingIsDialled) {
    EXPECT_TRUE(TUICConnection::parseUserID(" \t6ba7b810-9dad-11d1-80b4-00c04fd430c8 "));
    EXPECT_FALSE(TUICConnection::parseUserID("6ba7b8109dad11d180b400c04fd430c8")) << "without hyphens";
    EXPECT_FALSE(TUICConnection::parseUserID("   "));
    TUICConnection::Settings settings = tuicSettings(443, "");
    EXPECT_EQ(tuicFailure([&] { TUICConnection::make(settings, QUICProxyConnection::Sockets::platform()); }), "TUIC: the proxy has no password");
    // The password is still empty here, so both settings are bad, and the message tells which
    // check comes first.
    settings.userID = "not a uuid";
    EXPECT_EQ(tuicFailure([&] { TUICConnection::make(settings, QUICProxyConnection::Sockets::platform()); }), "TUIC: the proxy's UUID is not a UUID")
        << "the user ID is checked first";
    settings = tuicSettings(443);
    // make builds the connection without dialling, so valid settings raise no error until a
    // session is asked for.
    EXPECT_EQ(tuicFailure([&] { TUICConnection::make(settings, QUICProxyConnection::Sockets::platform())->openUDPSession(); }),
              "TUIC: the connection to the server ended (not connected)");
}

TEST(QUICSessionIdentifiers, SkipZeroAndIdentifiersInUseWrapAndEndAfterOneCycle) {
    std::set<uint32_t> used32{1};
    // Starting from the largest value: it is handed out, the counter wraps to 0, 0 and 1 are
    // passed over, 2 is returned and 3 is left for the next call.
    uint32_t next32 = 0xFFFFFFFFu;
    auto inUse32 = [&](uint32_t id) { return used32.count(id) > 0; };
    EXPECT_EQ(takeSessionIdentifier(next32, inUse32), 0xFFFFFFFFu);
    EXPECT_EQ(takeSessionIdentifier(next32, inUse32), 2u) << "0 and the one in use are skipped";
    EXPECT_EQ(next32, 3u);

    std::set<uint16_t> used{1, 2};
    uint16_t next = 65535;
    auto inUse = [&](uint16_t id) { return used.count(id) > 0; };
    EXPECT_EQ(takeSessionIdentifier(next, inUse), 65535);
    EXPECT_EQ(takeSessionIdentifier(next, inUse), 3);
    // The loop variable is 32 bits wide, since a 16-bit one could never exceed 65535 and the loop
    // would not end.
    for (uint32_t id = 1; id <= 65535; ++id) used.insert(static_cast<uint16_t>(id));
    EXPECT_EQ(takeSessionIdentifier(next, inUse), std::nullopt) << "every identifier taken";
    // A failed search must leave the counter usable: once one identifier is freed, the next call
    // finds it wherever the counter stands.
    used.erase(40000);
    EXPECT_EQ(takeSessionIdentifier(next, inUse), 40000);
}

} // namespace
} // namespace muvelo
