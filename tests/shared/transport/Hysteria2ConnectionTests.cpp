// The Hysteria2 connection against the tests' own Hysteria 2 server on the QUIC test server: the
// authentication and its refusals, TCP streams to a TCP echo and their refusals, UDP sessions to UDP
// echoes with fragments both ways, a server without UDP, salamander obfuscation through the local relay
// and port hopping; and the TCP response reader on a scripted stream.

#include "shared/transport/Hysteria2Connection.h"

#include "platform/net/testing/FakeConnection.h"
#include "platform/runtime/testing/ManualClock.h"
#include "shared/protocols/crypto/BLAKE2b.h"
#include "shared/protocols/hysteria2/Hysteria2Error.h"
#include "tests/support/Hysteria2TestServer.h"
#include "tests/support/NetTestSupport.h"
#include "tests/support/RuntimeTestSupport.h"
#include "tests/support/TcpPeer.h"
#include "tests/support/TestPKI.h"
#include "tests/support/QUICProxyTestSockets.h"
#include "tests/support/TransportTestSupport.h"
#include "tests/support/UDPPortMerger.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

namespace muvelo {
namespace {

namespace net = platform::net;
using platform::runtime::testsupport::waitUntil;

// Server settings for the tests in this file. `pkiDirectory()` is called for its effect, before
// any path is asked for, and its result is dropped. `streams` limits how many two-way streams the
// client may have open at once.
test::QuicTestServerConfig hy2ServerConfig(uint64_t streams = 16) {
    test::pkiDirectory();
    test::QuicTestServerConfig c;
    c.certificateFile = test::pkiPath("server-chain.pem");
    c.keyFile = test::pkiPath("server.key");
    c.alpn = "h3";
    c.maxStreamsBidi = streams;
    c.maxStreamsUni = 4;
    // QUIC datagrams carry the UDP sessions, and a peer may send them only if this limit is
    // announced above zero.
    c.maxDatagramFrameSize = 65535;
    // 1 MiB of unread data per stream and 8 MiB for the whole connection. One stream's window is
    // exactly the size of `hy2Mebibyte()`.
    c.streamWindow = 1 << 20;
    c.connectionWindow = 8 << 20;
    return c;
}

// The application before the server, so that the server's connections are gone before it is.
struct Hy2Server {
    test::Hysteria2TestServer hysteria2;
    test::QuicTestServer server;
    // The two members refer to each other: `server` takes the address of `hysteria2` while it is
    // built, and `attach` closes the loop once both exist. Swapping the declarations would hand
    // `server` a pointer to an application that is not built yet.
    explicit Hy2Server(test::Hysteria2TestServerConfig config = {}) : hysteria2(std::move(config)), server(hy2ServerConfig(), &hysteria2) {
        hysteria2.attach(server);
    }
};

Hysteria2Connection::Settings hy2Settings(uint16_t port, std::string password = "correct horse") {
    Hysteria2Connection::Settings s;
    s.host = "127.0.0.1";
    s.port = port;
    s.password = std::move(password);
    s.tls.serverName = "localhost";
    s.environment = ProxyCodecEnvironment::system();
    return s;
}

// Blocks until the handshake and the authentication are over, and throws what made them fail, so a
// test can wrap the call in `hy2Failure`. `timeout` is in seconds and runs on the clock in
// `settings`, which matters for the tests that give a manual one.
std::shared_ptr<Hysteria2Connection> hy2Open(Hysteria2Connection::Settings settings, double timeout = 10,
                                             QUICProxyConnection::Sockets sockets = QUICProxyConnection::Sockets::platform()) {
    return transporttest::blockOn(Hysteria2Connection::open(std::move(settings), timeout, std::move(sockets)));
}

// Opens a stream and returns it once the server has accepted the destination, so the caller can
// send its payload at once. A refusal leaves by exception and the stream is dropped here; the
// connection stays usable.
std::shared_ptr<net::Connection> hy2Stream(const std::shared_ptr<Hysteria2Connection>& connection, const std::string& host,
                                         uint16_t port) {
    auto stream = connection->openStream();
    transporttest::blockOn(connection->requestTCP(stream, host, port, 10));
    return stream;
}

// `error` must not be null: rethrowing a null pointer is undefined behaviour. Callers that may
// have no error test for it first, as the response reader's callback does.
std::string hy2What(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Runs `f` and gives the text of what it threw. When `f` returns normally the result is "no
// error", so a failure that did not happen shows up as a plain mismatch in the caller's
// `EXPECT_EQ`.
template <class F>
std::string hy2Failure(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

// Sends `bytes` and reads as many back, both at once.
std::string hy2RoundTrip(net::Connection& stream, const std::string& bytes) {
    // Sending needs a thread of its own because the peer echoes while it reads. If nothing were
    // read until all was sent, the windows and buffers of the way back could fill, the echo would
    // stop reading, and the send would never finish.
    std::thread writer([&] {
        for (std::size_t at = 0; at < bytes.size(); at += 65536) {
            const std::string piece = bytes.substr(at, 65536);
            EXPECT_EQ(net::test::send(stream, Bytes(piece.begin(), piece.end())), std::nullopt);
        }
    });
    std::string back;
    while (back.size() < bytes.size()) {
        // Returns as soon as one byte is there, so the pieces read need not match the pieces sent;
        // only the joined text counts.
        auto r = net::test::receive(stream, 1, 65536);
        back += net::test::text(r.data);
        // On an error or an early end the loop gives up and the short result fails the caller's
        // comparison, instead of waiting for bytes that cannot come.
        if (r.error || r.isComplete) break;
    }
    // The writer uses `stream` and `bytes` by reference, so it has to finish before this function
    // returns.
    writer.join();
    return back;
}

// 1,048,576 bytes in a pattern that repeats every 251. As 251 is prime and does not divide the
// 65,536 byte pieces of `hy2RoundTrip`, neighbouring pieces start at different points of the
// pattern (65,536 % 251 = 25), so a lost or swapped piece changes the text.
std::string hy2Mebibyte() {
    std::string bytes(1 << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) % 251);
    return bytes;
}

TEST(Hysteria2Connection, AuthenticatesOnceAndCarriesAMebibyteBothWaysOnAStreamOfItsOwn) {
    Hy2Server hy2;
    net::test::TcpPeer echo([](int fd) { transporttest::echoStream(fd); });
    Hysteria2Connection::Settings settings = hy2Settings(hy2.server.port());
    // The last option is a rate in megabits per second. It is announced in bytes per second: 100 *
    // 1,000,000 / 8 = 12,500,000, the value of `hysteria-cc-rx` expected below.
    settings.options = Hysteria2Options{std::nullopt, std::nullopt, std::nullopt, 100};
    auto connection = hy2Open(settings);

    const auto requests = hy2.hysteria2.authRequests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& head = requests[0];
    ASSERT_EQ(head.size(), 7u);
    // The first six fields have fixed values and a fixed order. The seventh is padding of random
    // length, so just its name and its bounds are checked.
    const std::vector<std::pair<std::string, std::string>> fixed(head.begin(), head.begin() + 6);
    EXPECT_EQ(fixed, (test::Hysteria2TestServer::Fields{{":method", "POST"},
                                                        {":scheme", "https"},
                                                        {":authority", "hysteria"},
                                                        {":path", "/auth"},
                                                        {"hysteria-auth", "correct horse"},
                                                        {"hysteria-cc-rx", "12500000"}}));
    EXPECT_EQ(head[6].first, "hysteria-padding");
    EXPECT_GE(head[6].second.size(), 256u);
    EXPECT_LT(head[6].second.size(), 2048u);
    EXPECT_EQ(connection->authReply(), (Hysteria2Auth::Reply{233, true, Hysteria2Auth::Auto{}}));
    // The control stream is independent of the auth exchange, so it may reach the server after the
    // opening has already succeeded.
    waitUntil([&] { return !hy2.server.oneWayStreams(false).empty(); });
    // The length is given because the bytes include zeros, where a plain C string would stop. They
    // are the control stream's type 0x00, then a SETTINGS frame (0x04) of length 0.
    EXPECT_EQ(hy2.server.oneWayStreams(false).front(), std::string("\x00\x04\x00", 3)) << "no setting is announced";
    EXPECT_TRUE(connection->isIdle()) << "neither the control stream nor the auth request counts";

    auto stream = hy2Stream(connection, "127.0.0.1", echo.port());
    EXPECT_FALSE(connection->isIdle());
    const std::string mebibyte = hy2Mebibyte();
    EXPECT_EQ(hy2RoundTrip(*stream, mebibyte), mebibyte);
    EXPECT_EQ(hy2.hysteria2.tcpAddresses(), (std::vector<std::string>{"127.0.0.1:" + std::to_string(echo.port())}));
    // Cancelling and letting go of the stream gives its place back, but not necessarily at once,
    // hence the wait for `isIdle`.
    stream->cancel();
    stream.reset();
    waitUntil([&] { return connection->isIdle(); });
    EXPECT_EQ(hy2.hysteria2.authRequests().size(), 1u) << "the connection authenticates once";
    connection->close("closed by Muvelo");
}

TEST(Hysteria2Connection, AWrongPasswordFailsTheOpeningAndAnEmptyOneDialsNothing) {
    Hy2Server hy2;
    const std::string wrong = hy2Failure([&] { hy2Open(hy2Settings(hy2.server.port(), "wrong")); });
    EXPECT_EQ(wrong, "Hysteria2: the server answered the password with status 404");
    // The refusal reaches the test before the client's close has to reach the server, so the close
    // is waited for.
    waitUntil([&] { return hy2.server.clientClose().has_value(); });
    EXPECT_EQ(hy2.server.clientClose()->first, "closed by Muvelo");
    // `make` itself throws here, with nothing to wait for: the settings are checked before there
    // is any connection.
    EXPECT_EQ(hy2Failure([&] { Hysteria2Connection::make(hy2Settings(hy2.server.port(), ""), QUICProxyConnection::Sockets::platform()); }),
              "Hysteria2: the proxy has no password");

    // A server that streams frames and never its head is given up after 64 KiB, long before the deadline.
    test::Hysteria2TestServerConfig endless;
    // About three times the 64 KiB limit (65,536 bytes), so the limit is reached well before the
    // junk runs out.
    endless.authJunk = 200000;
    Hy2Server junk(endless);
    const std::string given = hy2Failure([&] { hy2Open(hy2Settings(junk.server.port()), 60); });
    EXPECT_TRUE(given.starts_with("Hysteria2: the server's reply is not Hysteria 2 (an auth reply of ")) << given;
    EXPECT_TRUE(given.ends_with(" bytes without its head)")) << given;
}

TEST(Hysteria2Connection, RefusedDestinationsFailTheirStreamOnlyAndAServerWithoutUDPRefusesSessions) {
    test::Hysteria2TestServerConfig config;
    config.relaysUDP = false;
    // An empty rate makes the client's reply read `Unstated`, where the default configuration gave
    // `Auto`.
    config.receiveRate = "";
    Hy2Server hy2(config);
    auto connection = hy2Open(hy2Settings(hy2.server.port()));
    EXPECT_EQ(connection->authReply(), (Hysteria2Auth::Reply{233, false, Hysteria2Auth::Unstated{}}));
    EXPECT_EQ(hy2Failure([&] { connection->openUDPSession(); }), "Hysteria2: the server does not relay UDP");

    // Nothing listens on the port of a peer that has gone.
    uint16_t closed;
    {
        net::test::TcpPeer gone([](int) {});
        // The port is read while the peer still holds it; the end of the block then destroys the
        // peer and frees the port.
        closed = gone.port();
    }
    EXPECT_EQ(hy2Failure([&] { hy2Stream(connection, "127.0.0.1", closed); }),
              "Hysteria2: the server could not reach the destination (connection refused)");
    EXPECT_FALSE(connection->hasEnded());
    // No echo peer runs in this test: the test server answers for this name itself. The temporary
    // stream lives until the whole expression ends, which covers the round trip. Its success shows
    // that the refusal above cost the connection nothing.
    EXPECT_EQ(hy2RoundTrip(*hy2Stream(connection, "echo.invalid", 7), "still there"), "still there");
    // The limit applies to host and port together: 2,050 letters plus ":80" make the 2,053 bytes
    // named in the error.
    const std::string tooLong(2050, 'a');
    EXPECT_EQ(hy2Failure([&] { hy2Stream(connection, tooLong, 80); }),
              "malformed(\"an address of 2053 bytes\")");
    connection->close("closed by Muvelo");
}

// What a UDP session's receiver was given.
struct Hy2Received {
    std::mutex lock;
    std::vector<std::string> datagrams;  // "host:port payload"
    std::promise<std::string> ended;
    int endings = 0;
    // Returns a copy taken under the lock, so a test can poll while the receiver goes on adding
    // from another thread.
    std::vector<std::string> all() {
        std::lock_guard guard(lock);
        return datagrams;
    }
};

// Both handlers share ownership of the record, so it outlives whichever of the session and the
// test's own pointer goes first. Call it before the first send, so that an answer finds its
// receiver.
std::shared_ptr<Hy2Received> hy2Listen(Hysteria2UDPSession& session) {
    auto received = std::make_shared<Hy2Received>();
    session.setReceiver([received](Bytes payload, std::string host, uint16_t port) {
        std::lock_guard guard(received->lock);
        received->datagrams.push_back(host + ":" + std::to_string(port) + " " + std::string(payload.begin(), payload.end()));
    });
    session.setEndHandler([received](std::exception_ptr e) {
        std::lock_guard guard(received->lock);
        // A promise can be set once and throws the second time. Further endings are therefore just
        // counted, and a test can check the count.
        if (++received->endings == 1) received->ended.set_value(hy2What(e));
    });
    return received;
}

Bytes hy2Bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST(Hysteria2Connection, UDPSessionsReachEchoesInFragmentsBothWaysAndEndWithTheirConnection) {
    transporttest::UDPEcho first, second;
    Hy2Server hy2;
    auto connection = hy2Open(hy2Settings(hy2.server.port()));
    auto a = connection->openUDPSession();
    auto b = connection->openUDPSession();
    EXPECT_EQ(a->id(), 1u);
    EXPECT_EQ(b->id(), 2u);
    EXPECT_FALSE(connection->isIdle()) << "a UDP session keeps the connection";
    auto seenA = hy2Listen(*a);
    auto seenB = hy2Listen(*b);

    // Too long for one datagram, so it has to be split. The repeating alphabet makes fragments
    // joined in the wrong order visible, since a fragment boundary seldom falls on a multiple of
    // 26.
    std::string large(3000, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
    a->send(hy2Bytes("small"), "127.0.0.1", first.port());
    a->send(hy2Bytes(large), "127.0.0.1", second.port());
    b->send(hy2Bytes("from b"), "127.0.0.1", first.port());
    waitUntil([&] { return seenA->all().size() == 2 && seenB->all().size() == 1; });
    auto got = seenA->all();
    // The two echoes answer independently and the port numbers differ from run to run, so both
    // lists are sorted before they are compared.
    std::sort(got.begin(), got.end());
    std::vector<std::string> expected{"127.0.0.1:" + std::to_string(first.port()) + " small",
                                      "127.0.0.1:" + std::to_string(second.port()) + " " + large};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected) << "the server joined the client's fragments and the client the server's";
    EXPECT_EQ(seenB->all(), (std::vector<std::string>{"127.0.0.1:" + std::to_string(first.port()) + " from b"}));
    // Of the three messages sent, the 3,000 byte one alone needed joining at the server.
    EXPECT_EQ(hy2.hysteria2.joinedMessages(), 1);

    // A message of 4,097 bytes is refused before anything leaves.
    const std::string host = "127.0.0.1";
    // The header contains the address as text, so its length depends on how many digits the port
    // has. Asking the message type for it makes header and payload add up to exactly 4,097, one
    // byte over the limit.
    const int64_t header = Hysteria2UDPMessage{1, 0, 0, 1, hysteria2Address(host, first.port()), {}}.headerSize();
    EXPECT_EQ(hy2Failure([&] { a->send(Bytes(static_cast<std::size_t>(4097 - header), 0), host, first.port()); }),
              "Hysteria2: a UDP message of 4097 bytes is over the 4,096 a server takes");

    // A closed session leaves the connection and hears nothing more; the other ends with the connection.
    b->close();
    hy2.server.closeConnection();
    auto ended = seenA->ended.get_future();
    // An assertion, because `get()` below would block for good if the ending never came.
    ASSERT_EQ(ended.wait_for(platform::runtime::testsupport::hangGuard), std::future_status::ready);
    const std::string reason = ended.get();
    EXPECT_TRUE(reason.starts_with("Hysteria2: the connection to the server ended (")) << reason;
    // An ended session keeps its reason: a later send throws the same text that the end handler
    // was given.
    EXPECT_EQ(hy2Failure([&] { a->send(hy2Bytes("late"), host, first.port()); }), reason);
    std::string later;
    a->setEndHandler([&](std::exception_ptr e) { later = hy2What(e); });
    EXPECT_EQ(later, reason) << "a handler given after the end is called at once";
    EXPECT_EQ(seenA->endings, 1);
    EXPECT_EQ(seenB->endings, 0) << "a closed session is not ended";
}

// Salamander as the server side would speak it: BLAKE2b-256 of the key and the datagram's salt, XORed.
std::optional<std::vector<uint8_t>> hy2Salamander(const std::string& key, std::vector<uint8_t> datagram, bool sealing) {
    // Sealing puts eight salt bytes in front and masks the rest, so 5 bytes become 13; opening
    // takes the salt off and applies the same mask, which undoes it, as XOR is its own inverse.
    std::vector<uint8_t> salt;
    if (sealing) {
        for (int i = 0; i < 8; ++i) salt.push_back(static_cast<uint8_t>(std::rand()));
    } else {
        // A datagram of eight bytes or fewer has no payload behind its salt and gives no result;
        // nine is the shortest that opens.
        if (datagram.size() <= 8) return std::nullopt;
        salt.assign(datagram.begin(), datagram.begin() + 8);
        datagram.erase(datagram.begin(), datagram.begin() + 8);
    }
    // Key first, then salt: the hash depends on the order, and both ends must use the same one.
    std::vector<uint8_t> keyed(key.begin(), key.end());
    keyed.insert(keyed.end(), salt.begin(), salt.end());
    const auto mask = blake2b256(keyed);
    // The 32 byte mask repeats, so byte 32 is masked with `mask[0]` again.
    for (std::size_t i = 0; i < datagram.size(); ++i) datagram[i] ^= mask[i % 32];
    if (!sealing) return datagram;
    salt.insert(salt.end(), datagram.begin(), datagram.end());
    return salt;
}

TEST(Hysteria2Connection, SalamanderThroughTheLocalRelayCarriesStreamsAndDatagramsAndAWrongKeyNeverConnects) {
    // The wrong key's connection waits on it; before everything that may still wake on it.
    platform::runtime::testing::ManualClock clock;
    transporttest::UDPEcho echo;
    Hy2Server hy2;
    const std::string key = "obfuscation key";
    // The server behind `front` speaks plain QUIC. The first function opens what comes from the
    // client, the second seals what goes back to it.
    test::UDPPortMerger front(
        hy2.server.port(), 1, [key](std::vector<uint8_t> d) { return hy2Salamander(key, std::move(d), false); },
        [key](std::vector<uint8_t> d) { return hy2Salamander(key, std::move(d), true); });
    Hysteria2Connection::Settings settings = hy2Settings(front.ports()[0]);
    Hysteria2Obfuscation salamander;
    salamander.password = key;
    settings.options = Hysteria2Options{std::nullopt, std::nullopt, salamander, std::nullopt};
    auto connection = hy2Open(settings);
    ASSERT_TRUE(connection->quic()->relay());
    EXPECT_LT(hy2.hysteria2.authRequests().at(0).back().second.size(), 768u) << "shorter padding under salamander";
    EXPECT_EQ(hy2RoundTrip(*hy2Stream(connection, "echo.invalid", 7), hy2Mebibyte()), hy2Mebibyte());
    auto session = connection->openUDPSession();
    auto seen = hy2Listen(*session);
    const std::string large(2000, 'z');
    session->send(hy2Bytes(large), "127.0.0.1", echo.port());
    waitUntil([&] { return seen->all().size() == 1; });
    EXPECT_EQ(seen->all()[0], "127.0.0.1:" + std::to_string(echo.port()) + " " + large);
    session->close();
    connection->close("closed by Muvelo");

    // A wrong key: the server never understands the client, and only the start's deadline ends the
    // wait, on the connection's clock.
    Hysteria2Connection::Settings wrong = settings;
    // `wrong` is a copy, so `settings` keeps the right key and the default clock.
    wrong.options->obfuscation->password = "another key";
    wrong.clock = &clock;
    auto made = std::make_shared<std::promise<std::shared_ptr<platform::quic::QuicConnection>>>();
    auto sockets = QUICProxyConnection::Sockets::platform();
    // The capture copies the original factory before the assignment replaces it, so the wrapper
    // calls the original and not itself. The wrapper's purpose is to get hold of the QUIC
    // connection, which a failed opening never returns. The promise is shared because a promise
    // cannot be copied, while the lambda holding it may be.
    sockets.quic = [made, make = sockets.quic](net::Endpoint e, platform::quic::QuicOptions o,
                                               std::optional<net::Interface> i) {
        auto quic = make(std::move(e), std::move(o), std::move(i));
        made->set_value(quic);
        return quic;
    };
    // The opening blocks its thread until the deadline, and the deadline comes only when this
    // thread advances the clock, so the two cannot share a thread.
    auto failure = std::async(std::launch::async, [&] {
        return hy2Failure([&] { transporttest::blockOn(Hysteria2Connection::open(wrong, 2, sockets)); });
    });
    auto quic = made->get_future().get();
    // Armed on the clock: the connection's handshake deadline and its loss timer (the server never
    // answers, so neither moves), and the start's deadline, armed last.
    waitUntil([&] { return clock.pendingWakes() >= 3; });
    clock.advance(platform::runtime::Seconds(2));
    EXPECT_EQ(failure.get(),
              "Hysteria2: the QUIC handshake did not complete (server down, UDP blocked, or a wrong obfuscation password)");
    // The relay lets the close out for a second after the end, then stops.
    waitUntil([&] { return quic->hasEnded(); });
    clock.advance(platform::runtime::Seconds(1));
    salamander.password = "abc";
    // The options hold their own copy of `salamander`, so the changed password has to be assigned
    // again.
    settings.options->obfuscation = salamander;
    EXPECT_EQ(hy2Failure([&] { Hysteria2Connection::make(settings, QUICProxyConnection::Sockets::platform()); }),
              "Hysteria2: the connection to the server ended (the obfuscation settings are not usable)");
}

TEST(Hysteria2Connection, PortHoppingMovesBetweenTwoLocalPortsWithoutLosingTheConnection) {
    // Before everything that may still wake on it.
    platform::runtime::testing::ManualClock clock;
    Hy2Server hy2;
    test::UDPPortMerger merger(hy2.server.port(), 2);
    Hysteria2Connection::Settings settings = hy2Settings(merger.ports()[0]);
    // Both local ports, written as a list such as "40001,40002", with a hop every five seconds.
    // The merger passes both on to the one server.
    settings.options = Hysteria2Options{
        *HopPortSet::parse(std::to_string(merger.ports()[0]) + "," + std::to_string(merger.ports()[1])),
        *HopInterval::parse("5"), std::nullopt, std::nullopt};
    settings.clock = &clock;
    int draw = 0;
    std::mutex drawLock;
    // Replaces randomness so that the test does not depend on chance: all bytes are zero, except
    // that four byte draws count up in their last byte (0, 1, 2 and so on), so successive draws
    // differ. The lock is there because draws may come from different threads. `draw` and
    // `drawLock` are captured by reference and are declared before the connection so that they
    // outlive it.
    settings.environment.randomBytes = [&](int64_t count) {
        std::lock_guard guard(drawLock);
        Bytes out(static_cast<std::size_t>(count), 0);
        if (count == 4) out[3] = static_cast<uint8_t>(draw++);
        return out;
    };
    auto connection = hy2Open(settings, 10, transporttest::quicWaitsOnTheRealClock());
    ASSERT_TRUE(connection->quic()->relay());
    EXPECT_EQ(hy2RoundTrip(*hy2Stream(connection, "echo.invalid", 7), "before the hop"), "before the hop");
    const uint16_t before = *connection->quic()->relay()->currentPort();
    // Exactly the hop interval. The hop itself happens on another thread, so the new port is
    // waited for.
    clock.advance(platform::runtime::Seconds(5));
    waitUntil([&] { return connection->quic()->relay()->currentPort() != before; });
    EXPECT_EQ(hy2RoundTrip(*hy2Stream(connection, "echo.invalid", 7), "after the hop"), "after the hop");
    EXPECT_GT(merger.taken(merger.ports()[0]), 0);
    EXPECT_GT(merger.taken(merger.ports()[1]), 0);
    // Both ports carried packets and the server still counts one connection, so the client moved
    // and did not dial again.
    EXPECT_EQ(hy2.server.connectionCount(), 1u);
    connection->close("closed by Muvelo");
    // The relay stops a second after the close, on its clock.
    waitUntil([&] { return connection->hasEnded(); });
    // Taken into a variable so that the relay can still be asked for its port while it stops.
    auto relay = connection->quic()->relay();
    // Already armed once the connection reads as ended (the next hop is five seconds away).
    ASSERT_EQ(clock.timeUntilNextWake(), std::optional<std::chrono::nanoseconds>(std::chrono::seconds(1)));
    clock.advance(platform::runtime::Seconds(1));
    waitUntil([&] { return !relay->currentPort(); });
}

// The reader on a scripted stream: exactly the response's bytes are taken, however they arrive.
TEST(Hysteria2Connection, TheTCPResponseReaderTakesExactlyTheResponseInAnyPieces) {
    // Made but never opened: no server runs in this test, and the connection serves only to call
    // its reader on streams of the test's own.
    auto connection = Hysteria2Connection::make(hy2Settings(443), QUICProxyConnection::Sockets::platform());
    // Status 0, message length 2, "ok", padding length 3, "pad": 1 + 1 + 2 + 1 + 3 = 8 bytes, the
    // 8 in the expected `Parsed`.
    const Bytes response{0x00, 0x02, 'o', 'k', 0x03, 'p', 'a', 'd'};
    const Bytes flow{'f', 'l', 'o', 'w'};
    using Parsed = Hysteria2TCPResponse::Parsed;
    auto read = [&](const std::shared_ptr<net::testing::FakeConnection>& stream) {
        auto done = std::make_shared<std::promise<std::pair<std::string, std::optional<Parsed>>>>();
        connection->readTCPResponse(stream, {}, [done](std::exception_ptr error, std::optional<Parsed> parsed) {
            done->set_value({error ? hy2What(error) : std::string(), std::move(parsed)});
        });
        // The callback may already have run by now; the promise keeps its value until the future
        // is asked for it.
        return done->get_future();
    };
    auto whole = std::make_shared<net::testing::FakeConnection>();
    whole->start(platform::runtime::SerialQueue("hy2.test.whole"));
    Bytes all = response;
    all.insert(all.end(), flow.begin(), flow.end());
    whole->deliver(all);
    const auto atOnce = read(whole).get();
    EXPECT_EQ(atOnce.second, (Parsed{0, "ok", 8}));
    EXPECT_EQ(whole->unreadBytes(), flow.size()) << "no byte of the flow is read";

    auto pieces = std::make_shared<net::testing::FakeConnection>();
    pieces->start(platform::runtime::SerialQueue("hy2.test.pieces"));
    auto piecewise = read(pieces);
    for (uint8_t byte : response) {
        // The next byte is held back until the reader asks again, so each one arrives in a receive
        // of its own. Delivered without the wait, several could be read together.
        waitUntil([&] { return pieces->waitingReceives() > 0; });
        pieces->deliver(Bytes{byte});
    }
    EXPECT_EQ(piecewise.get().second, atOnce.second);

    struct Case {
        const char* name;
        Bytes bytes;
        bool ends;
        const char* error;
    };
    // The second case is a two byte QUIC integer: the top bits of 0x48 are 01, which leaves 0x0801
    // = 2,049. Its stream stays open and no message follows, so the reader has to refuse on the
    // length alone; waiting for the message would hang the test. The first case promises two
    // bytes, brings one, and ends.
    const Case cases[] = {
        {"cut short", {0x00, 0x02, 'o'}, true, "Hysteria2: the connection to the server ended (the server ended the stream before its response)"},
        {"a message over 2,048 bytes", {0x00, 0x48, 0x01}, false,
         "Hysteria2: the server's reply is not Hysteria 2 (the TCP response: malformed(\"a length of 2049, over 2048\"))"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto stream = std::make_shared<net::testing::FakeConnection>();
        stream->start(platform::runtime::SerialQueue("hy2.test.case"));
        stream->deliver(c.bytes);
        if (c.ends) stream->deliverEndOfStream();
        EXPECT_EQ(read(stream).get().first, c.error);
    }
}

} // namespace
} // namespace muvelo
