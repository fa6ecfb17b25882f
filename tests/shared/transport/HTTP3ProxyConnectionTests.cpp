// The HTTP/3 proxy connection against the tests' own HTTP/3 proxy on the QUIC test server: CONNECT
// tunnels to a TCP echo and its refusals, a server that closes, the stream credit used up, MASQUE UDP
// to UDP echoes with its refusals, DATAGRAM capsules, the idle sweep of destinations, and port hopping
// over two local ports.

#include "shared/transport/HTTP3ProxyConnection.h"

#include "platform/runtime/testing/ManualClock.h"
#include "shared/protocols/http2/HPACK.h"
#include "shared/protocols/http2/HTTP2Error.h"
#include "shared/protocols/http3/HTTP3ProxyError.h"
#include "tests/support/HTTP3TestProxy.h"
#include "tests/support/NetTestSupport.h"
#include "tests/support/RuntimeTestSupport.h"
#include "tests/support/TcpPeer.h"
#include "tests/support/TestPKI.h"
#include "tests/support/QUICProxyTestSockets.h"
#include "tests/support/TransportTestSupport.h"
#include "tests/support/UDPPortMerger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

namespace muvelo {
namespace {

namespace net = platform::net;
using platform::runtime::testsupport::waitUntil;

// The QUIC side of the test proxy. The number of request streams is a parameter because one test
// needs a server that allows just one.
test::QuicTestServerConfig h3ServerConfig(uint64_t streams = 16) {
    test::pkiDirectory();
    test::QuicTestServerConfig c;
    c.certificateFile = test::pkiPath("server-chain.pem");
    c.keyFile = test::pkiPath("server.key");
    c.alpn = "h3";
    c.maxStreamsBidi = streams;
    // HTTP/3 needs one-way streams beside the requests: the client's control stream is one of
    // them.
    c.maxStreamsUni = 4;
    c.maxDatagramFrameSize = 65535;
    // 1,048,576 bytes for a stream and 8,388,608 for the connection, so one busy stream cannot use
    // up the whole connection's window.
    c.streamWindow = 1 << 20;
    c.connectionWindow = 8 << 20;
    return c;
}

// The proxy before the server, so that the server's connections are gone before the proxy is.
struct H3Proxy {
    test::HTTP3TestProxy proxy;
    test::QuicTestServer server;
    explicit H3Proxy(test::HTTP3TestProxyConfig config = {}, test::QuicTestServerConfig quic = h3ServerConfig())
        : proxy(std::move(config)), server(std::move(quic), &proxy) {
        // The two refer to each other: the server is built with the proxy's address, and the proxy
        // can be told of the server only once that exists.
        proxy.attach(server);
    }
};

// Log lines, written by the connection and read by the test. The reader gets a copy, so it can go
// through them without holding the lock.
struct H3Lines {
    std::mutex lock;
    std::vector<std::string> lines;
    std::vector<std::string> all() {
        std::lock_guard guard(lock);
        return lines;
    }
};

// Settings for a proxy on the loopback address. The default log is made anew for each call, so
// connections do not share lines unless a test passes its own.
HTTP3ProxyConnection::Settings h3Settings(uint16_t port, std::shared_ptr<H3Lines> log = std::make_shared<H3Lines>()) {
    HTTP3ProxyConnection::Settings s;
    s.host = "127.0.0.1";
    s.port = port;
    // The name used for TLS is set apart from the host that is dialled, which is an address here.
    s.tls.serverName = "localhost";
    s.environment = ProxyCodecEnvironment::system();
    s.log = [log](std::string line) {
        std::lock_guard guard(log->lock);
        log->lines.push_back(std::move(line));
    };
    return s;
}

std::shared_ptr<HTTP3ProxyConnection> openH3(HTTP3ProxyConnection::Settings settings,
                                             QUICProxyConnection::Sockets sockets = QUICProxyConnection::Sockets::platform()) {
    return transporttest::blockOn(HTTP3ProxyConnection::open(std::move(settings), 10, std::move(sockets)));
}

// Opens a stream, then sends CONNECT on it and waits for the answer. A failure of either step is
// thrown to the caller, which the refusal tests rely on.
std::shared_ptr<net::Connection> h3Tunnel(const std::shared_ptr<HTTP3ProxyConnection>& connection, const std::string& host,
                                        uint16_t port) {
    return transporttest::blockOn(connection->openRequestStream(connection->openStream(), host, port, 10, nullptr));
}

// The text of an error. The pointer must hold an exception; one not derived from std::exception
// passes through to the caller.
std::string h3What(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Runs f and gives back what it threw, or null if it threw nothing, so a test can also check that
// a call did not fail.
template <class F>
std::exception_ptr h3Failure(F&& f) {
    try {
        f();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// Sends `bytes` and reads as many back, both at once.
std::string h3RoundTrip(net::Connection& local, const std::string& bytes) {
    // Writing has its own thread because the echo comes back while data is still going out. With
    // one thread, both directions could fill their flow-control windows and wait for each other.
    std::thread writer([&] {
        for (std::size_t at = 0; at < bytes.size(); at += 65536) {
            const std::string piece = bytes.substr(at, 65536);
            EXPECT_EQ(net::test::send(local, Bytes(piece.begin(), piece.end())), std::nullopt);
        }
    });
    std::string back;
    while (back.size() < bytes.size()) {
        auto r = net::test::receive(local, 1, 65536);
        back += net::test::text(r.data);
        // On an early end or an error the shorter text is returned, so the caller's comparison
        // fails instead of the loop waiting for bytes that will not come.
        if (r.error || r.isComplete) break;
    }
    // The writer uses the caller's arguments by reference and so must be done before this function
    // returns.
    writer.join();
    return back;
}

// Checks the control stream's bytes, then one large tunnel, and last a connection that was not
// asked to carry UDP.
TEST(HTTP3ProxyConnection, ConnectTunnelsCarryAMebibyteBothWaysAndTheControlStreamAnnouncesDatagrams) {
    H3Proxy h3;
    net::test::TcpPeer echo([](int fd) { transporttest::echoStream(fd); });
    HTTP3ProxyConnection::Settings settings = h3Settings(h3.server.port());
    settings.carriesUDP = true;
    auto connection = openH3(settings);
    // The argument false also lists streams that have not ended. The default leaves them out,
    // which is how the check below shows that the control stream stays open.
    auto control = [&] {
        const auto streams = h3.server.oneWayStreams(false);
        return streams.empty() ? std::string() : streams.front();
    };
    waitUntil([&] { return !control().empty(); });
    // Stream type 0 for control, frame type 4 for SETTINGS, length 2, then setting 0x33 (HTTP
    // datagrams) with value 1. The explicit length keeps the leading zero byte in the string.
    EXPECT_EQ(control(), std::string("\x00\x04\x02\x33\x01", 5));
    EXPECT_TRUE(h3.server.oneWayStreams().empty()) << "the control stream is never ended";
    EXPECT_TRUE(connection->isIdle()) << "the control stream counts for nothing";

    auto local = h3Tunnel(connection, "127.0.0.1", echo.port());
    EXPECT_FALSE(connection->isIdle());
    std::string mebibyte(1 << 20, '\0');
    // The pattern repeats after 251 bytes, and 65,536 leaves a remainder of 25 when divided by
    // that. Neighbouring 64 KiB pieces therefore start at different points, and swapped or
    // repeated pieces would be noticed.
    for (std::size_t i = 0; i < mebibyte.size(); ++i) mebibyte[i] = static_cast<char>((i * 131) % 251);
    EXPECT_EQ(h3RoundTrip(*local, mebibyte), mebibyte);
    const auto requests = h3.proxy.requests();
    ASSERT_EQ(requests.size(), 1u);
    // A plain CONNECT carries the method and the target, with no scheme or path.
    EXPECT_EQ(requests[0], (test::HTTP3TestProxy::Fields{{":method", "CONNECT"},
                                                         {":authority", "127.0.0.1:" + std::to_string(echo.port())}}));
    // Cancelling the tunnel closes its request stream, after which the connection counts as idle
    // again.
    local->cancel();
    waitUntil([&] { return connection->isIdle(); });
    connection->close("closed by Muvelo");

    // Without UDP the control stream announces nothing.
    H3Proxy plain;
    auto quiet = openH3(h3Settings(plain.server.port()));
    waitUntil([&] { return !plain.server.oneWayStreams(false).empty(); });
    // The same SETTINGS frame with length 0 and no setting in it.
    EXPECT_EQ(plain.server.oneWayStreams(false).front(), std::string("\x00\x04\x00", 3));
    // Opening a UDP session fails at once on this connection, because its settings never turned
    // UDP on.
    EXPECT_EQ(h3What(h3Failure([&] { quiet->openUDPSession(); })),
              "HTTP/3: the server does not relay UDP (no HTTP datagrams or CONNECT-UDP)");
    quiet->close("closed by Muvelo");
}

// Builds request heads without a server. The connection gets a null transport, which is enough as
// long as nothing is opened or sent.
TEST(HTTP3ProxyConnection, RequestHeadsCarryCredentialsTheUserAgentAndExtraHeadersInOrder) {
    HTTP3ProxyConnection::Settings s = h3Settings(443);
    s.host = "proxy.example";
    s.username = "u";
    s.sendsUserAgent = true;
    HTTP2ProxyOptions options;
    // Given with capitals and expected in lower case below, as HTTP/3 requires of field names.
    options.headers = std::vector<WebSocketHeader>{{"X-Pad", "1"}};
    s.options = options;
    HTTP3ProxyConnection connection(s, nullptr);
    const auto head = connection.connectRequest("2001:db8::1", 443);
    ASSERT_EQ(head.size(), 5u);
    EXPECT_EQ(head[0], (HTTP3HeaderField{":method", "CONNECT"}));
    // An IPv6 host is put in brackets, so that its colons cannot be mixed up with the one before
    // the port.
    EXPECT_EQ(head[1], (HTTP3HeaderField{":authority", "[2001:db8::1]:443"}));
    // Base64 of "u:", the user name with an empty password.
    EXPECT_EQ(head[2], (HTTP3HeaderField{"proxy-authorization", "Basic dTo="}));
    EXPECT_EQ(head[3], (HTTP3HeaderField{"user-agent", defaultUserAgent()}));
    EXPECT_EQ(head[4], (HTTP3HeaderField{"x-pad", "1"}));
    // Here the authority is the proxy itself and the target stands in the path. The credentials
    // are sent too, but neither the user agent nor the extra header, although both are set.
    EXPECT_EQ(connection.connectUDPRequest("192.0.2.6", 443),
              (std::vector<HTTP3HeaderField>{{":method", "CONNECT"},
                                             {":protocol", "connect-udp"},
                                             {":scheme", "https"},
                                             {":authority", "proxy.example:443"},
                                             {":path", "/.well-known/masque/udp/192.0.2.6/443/"},
                                             {"capsule-protocol", "?1"},
                                             {"proxy-authorization", "Basic dTo="}}));
    // An empty user name counts as none, so the field is left out altogether.
    s.username = "";
    for (const auto& field : HTTP3ProxyConnection(s, nullptr).connectRequest("a", 1))
        EXPECT_NE(field.name, "proxy-authorization") << "no credentials without a name";
}

// A refused CONNECT gives an error that depends on the status and on whether a user name was sent.
// It ends its own stream and nothing else.
TEST(HTTP3ProxyConnection, RefusedConnectsAreTheirStatusesAndLeaveTheConnection) {
    struct Case {
        const char* name;
        test::HTTP3TestProxyConfig server;
        std::optional<std::string> username;
        HTTP2ConnectError expected;
    };
    // The server accepts alice with the password "right". The client below has the password
    // "wrong" in every case.
    test::HTTP3TestProxyConfig asksForCredentials;
    asksForCredentials.authorization = "Basic " + *basicAuthorizationValue("alice", "right");
    test::HTTP3TestProxyConfig forbids;
    forbids.connectStatus = 403;
    const Case cases[] = {
        {"no credentials", asksForCredentials, std::nullopt, HTTP2ConnectError::authenticationRequired(407)},
        {"wrong credentials", asksForCredentials, "alice", HTTP2ConnectError::authenticationFailed(407)},
        {"a refusal", forbids, std::nullopt, HTTP2ConnectError::refused(403)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        H3Proxy h3(c.server);
        HTTP3ProxyConnection::Settings settings = h3Settings(h3.server.port());
        // In the first case the password is set without a user name. That does not count as
        // credentials, so the error is that they are required, not that they failed.
        settings.username = c.username;
        settings.password = "wrong";
        auto connection = openH3(settings);
        const std::exception_ptr error = h3Failure([&] { h3Tunnel(connection, "echo.invalid", 7); });
        try {
            std::rethrow_exception(error);
        } catch (const HTTP2ConnectError& e) {
            EXPECT_EQ(e, c.expected);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        EXPECT_FALSE(connection->hasEnded());
        waitUntil([&] { return connection->isIdle(); });  // the refused stream was cancelled
        connection->close("closed by Muvelo");
    }
}

// After the server closes, an open tunnel ends, and later requests fail with the error the
// connection recorded.
TEST(HTTP3ProxyConnection, AServerThatClosesEndsItsTunnelsAndLaterRequests) {
    H3Proxy h3;
    auto connection = openH3(h3Settings(h3.server.port()));
    auto local = h3Tunnel(connection, "echo.invalid", 7);
    // Data passes through first, so the end seen below is that of a working tunnel.
    EXPECT_EQ(h3RoundTrip(*local, "ping"), "ping");
    h3.server.closeConnection();
    auto ended = net::test::receive(*local, 1, 100);
    // Either form of ending will do: an error or a finished stream.
    EXPECT_TRUE(ended.error || ended.isComplete);
    waitUntil([&] { return connection->endError() != nullptr; });
    const std::string text = h3What(h3Failure([&] { connection->openStream(); }));
    EXPECT_TRUE(text.starts_with("HTTP/3: the connection to the server ended (")) << text;
    // A later request is given the stored end error itself, not one made up for the request.
    EXPECT_EQ(text, h3What(connection->endError()));
}

// With a credit of one stream, a single tunnel uses it all.
TEST(HTTP3ProxyConnection, AUsedUpStreamCreditLeavesNoStreamToOpen) {
    H3Proxy h3({}, h3ServerConfig(1));
    auto connection = openH3(h3Settings(h3.server.port()));
    auto local = h3Tunnel(connection, "echo.invalid", 7);
    EXPECT_TRUE(connection->isAtStreamLimit());
    // The text speaks of an ended connection, but this one goes on: it opens another tunnel
    // further down.
    EXPECT_EQ(h3What(h3Failure([&] { connection->openStream(); })),
              "HTTP/3: the connection to the server ended (no stream left on the connection)");
    // The server gives the credit back once the stream is closed both ways.
    local->send(std::nullopt, net::ContentContext::finalMessage, true, nullptr);
    // Reads the end that the echo sends back once our side has finished, so the stream is closed
    // in both directions before the handle is dropped.
    net::test::receive(*local, 1, 100);
    local.reset();
    waitUntil([&] { return !connection->isAtStreamLimit(); });
    EXPECT_EQ(h3RoundTrip(*h3Tunnel(connection, "echo.invalid", 7), "again"), "again");
    connection->close("closed by Muvelo");
}

// What a UDP session's receiver was given.
struct H3Received {
    std::mutex lock;
    std::vector<std::string> datagrams;  // "host:port payload"
    // A promise can be set just once, so an end handler called twice would throw instead of
    // passing unnoticed.
    std::promise<std::string> ended;
    std::vector<std::string> all() {
        std::lock_guard guard(lock);
        return datagrams;
    }
};

// Installs both handlers on a session. They share ownership of the record, so it outlives
// whichever of the test and the session goes first.
std::shared_ptr<H3Received> h3Listen(MASQUEUDPSession& session) {
    auto received = std::make_shared<H3Received>();
    session.setReceiver([received](Bytes payload, std::string host, uint16_t port) {
        std::lock_guard guard(received->lock);
        received->datagrams.push_back(host + ":" + std::to_string(port) + " " + std::string(payload.begin(), payload.end()));
    });
    session.setEndHandler([received](std::exception_ptr e) { received->ended.set_value(h3What(e)); });
    return received;
}

Bytes h3Bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// One session, several destinations: two that answer, one that is refused, and one that gets a
// burst while it is opening. The counts awaited are running totals over the whole session.
TEST(HTTP3ProxyConnection, MASQUECarriesDatagramsToSeveralDestinationsAndARefusalStaysWithItsDestination) {
    transporttest::UDPEcho first, second, blocked;
    test::HTTP3TestProxyConfig config;
    // The refusal is tied to one host and port, so the other destinations on the same proxy still
    // get through.
    config.connectUDPStatusFor["127.0.0.1:" + std::to_string(blocked.port())] = 403;
    H3Proxy h3(config);
    auto lines = std::make_shared<H3Lines>();
    HTTP3ProxyConnection::Settings settings = h3Settings(h3.server.port(), lines);
    settings.carriesUDP = true;
    auto connection = openH3(settings);
    auto session = connection->openUDPSession();
    auto received = h3Listen(*session);
    EXPECT_FALSE(connection->isIdle()) << "a UDP session keeps the connection";

    session->send(h3Bytes("to the first"), "127.0.0.1", first.port());
    session->send(h3Bytes("to the second"), "127.0.0.1", second.port());
    session->send(h3Bytes("refused"), "127.0.0.1", blocked.port());
    const std::string one = "127.0.0.1:" + std::to_string(first.port()) + " to the first";
    const std::string two = "127.0.0.1:" + std::to_string(second.port()) + " to the second";
    waitUntil([&] { return received->all().size() >= 2; });
    auto got = received->all();
    // The two destinations have streams of their own, and their answers may come in either order.
    std::sort(got.begin(), got.end());
    std::vector<std::string> expected{one, two};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
    const std::string refusal = "CONNECT-UDP to 127.0.0.1:" + std::to_string(blocked.port()) + " refused: ";
    // The refusal is known by its log line, since the receiver hears nothing of the dropped
    // datagram.
    waitUntil([&] {
        for (const auto& line : lines->all())
            if (line.starts_with(refusal)) return true;
        return false;
    });

    // Ten at once to a new destination: the eight that could wait go out, in order, once it is open. Sent
    // from the connection's queue, they are all there before the server's answer to the opening can be.
    transporttest::UDPEcho third;
    const std::string fromThird = "127.0.0.1:" + std::to_string(third.port());
    connection->quic()->queue().syncOrInline([&] {
        for (int i = 0; i < 10; ++i) session->send(h3Bytes("burst " + std::to_string(i)), "127.0.0.1", third.port());
    });
    // The two answers from before and the eight datagrams that could wait make 10.
    waitUntil([&] { return received->all().size() >= 10; });
    // One more on the open destination's path: the two that could not wait would have come before it.
    session->send(h3Bytes("behind the burst"), "127.0.0.1", third.port());
    waitUntil([&] { return received->all().size() >= 11; });
    got = received->all();
    // Skips the first two answers. What remains is nine entries: burst 0 to burst 7, then the
    // datagram sent behind them.
    std::vector<std::string> burst(got.begin() + 2, got.end());
    std::vector<std::string> first8;
    for (int i = 0; i < 8; ++i) first8.push_back(fromThird + " burst " + std::to_string(i));
    first8.push_back(fromThird + " behind the burst");
    EXPECT_EQ(burst, first8);

    // The size is checked in send, which throws to its caller. The session is not ended by it, as
    // the next send shows.
    EXPECT_EQ(h3What(h3Failure([&] { session->send(Bytes(65528, 0), "127.0.0.1", first.port()); })),
              "HTTP/3: a UDP payload of 65528 bytes is over the 65,527 CONNECT-UDP carries");
    // The session goes on; once closed, sends are dropped quietly and the connection can go idle.
    session->send(h3Bytes("still"), "127.0.0.1", first.port());
    waitUntil([&] { return received->all().size() >= 12; });
    session->close();
    EXPECT_FALSE(h3Failure([&] { session->send(h3Bytes("dropped"), "127.0.0.1", first.port()); }));
    // With its session closed, the connection has nothing left that keeps it from being idle.
    waitUntil([&] { return connection->isIdle(); });
    // Handlers run in the order given: the connection's own, which ends its sessions, before this one.
    auto connectionEnded = std::make_shared<std::promise<void>>();
    connection->onEnd([connectionEnded](std::exception_ptr) { connectionEnded->set_value(); });
    connection->close("closed by Muvelo");
    ASSERT_EQ(connectionEnded->get_future().wait_for(platform::runtime::testsupport::hangGuard), std::future_status::ready);
    // A wait of zero only looks. If the closed session had been ended with the connection, its
    // handler would already have run and the future would be ready.
    EXPECT_EQ(received->ended.get_future().wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "a closed session is not ended";
}

// A 405 tells something about the server, not about one destination. It therefore ends both
// sessions on the connection, though only one of them sent anything.
TEST(HTTP3ProxyConnection, AServerWithoutUDPEndsEverySessionOnce) {
    transporttest::UDPEcho echo;
    test::HTTP3TestProxyConfig config;
    config.connectUDPStatus = 405;
    H3Proxy h3(config);
    auto lines = std::make_shared<H3Lines>();
    HTTP3ProxyConnection::Settings settings = h3Settings(h3.server.port(), lines);
    settings.carriesUDP = true;
    auto connection = openH3(settings);
    auto a = connection->openUDPSession();
    auto b = connection->openUDPSession();
    auto seenA = h3Listen(*a);
    auto seenB = h3Listen(*b);
    a->send(h3Bytes("x"), "127.0.0.1", echo.port());
    const std::string noUDP = "HTTP/3: the server does not relay UDP (no HTTP datagrams or CONNECT-UDP)";
    // A future may be taken after the value was set, so it does no harm if the end arrives before
    // this line.
    auto endA = seenA->ended.get_future();
    auto endB = seenB->ended.get_future();
    ASSERT_EQ(endA.wait_for(platform::runtime::testsupport::hangGuard), std::future_status::ready);
    ASSERT_EQ(endB.wait_for(platform::runtime::testsupport::hangGuard), std::future_status::ready);
    EXPECT_EQ(endA.get(), noUDP);
    EXPECT_EQ(endB.get(), noUDP);
    // One line for the two sessions, with the proxy's port in it and not the echo's.
    EXPECT_EQ(lines->all(), (std::vector<std::string>{"CONNECT-UDP to 127.0.0.1:" + std::to_string(h3.server.port()) +
                                                      ": the server carries no UDP (the proxy refused the request (HTTP 405))"}))
        << "the log names the proxy";
    EXPECT_EQ(h3What(h3Failure([&] { a->send(h3Bytes("y"), "127.0.0.1", echo.port()); })), noUDP);
    // The connection remembers that the server has no UDP: a new session is refused at once with
    // the same error.
    EXPECT_EQ(h3What(h3Failure([&] { connection->openUDPSession(); })), noUDP);
    connection->close("closed by Muvelo");
}

// The proxy answers with capsules on the request stream in place of QUIC datagrams, and the
// receiver must not see a difference. The second half moves the time by hand to test the sweep.
TEST(HTTP3ProxyConnection, DatagramCapsulesOnTheStreamReachTheReceiverAndQuietDestinationsAreSwept) {
    transporttest::UDPEcho echo;
    test::HTTP3TestProxyConfig config;
    config.answersUDPWithCapsules = true;
    H3Proxy h3(config);
    // Atomic and shared, because the connection reads the time on its own queue while the test
    // changes it.
    auto now = std::make_shared<std::atomic<double>>(1000);
    HTTP3ProxyConnection::Settings settings = h3Settings(h3.server.port());
    settings.carriesUDP = true;
    settings.environment.now = [now] { return Date{now->load()}; };
    auto connection = openH3(settings);
    auto session = connection->openUDPSession();
    auto received = h3Listen(*session);
    session->send(h3Bytes("capsule me"), "127.0.0.1", echo.port());
    waitUntil([&] { return received->all().size() == 1; });
    EXPECT_EQ(received->all()[0], "127.0.0.1:" + std::to_string(echo.port()) + " capsule me");
    EXPECT_EQ(h3.proxy.requests().size(), 1u);

    // 59 quiet seconds keep the destination; 60 remove it, and the next datagram opens a new stream.
    auto sweep = [&] { connection->quic()->queue().syncOrInline([&] { connection->sweepDestinations(); }); };
    *now = 1059;
    // The destination was last used at 1000, so 59 seconds have passed and it stays. The request
    // count below remains 1.
    sweep();
    session->send(h3Bytes("kept"), "127.0.0.1", echo.port());
    waitUntil([&] { return received->all().size() == 2; });
    EXPECT_EQ(h3.proxy.requests().size(), 1u);
    *now = 1119;
    // The datagram sent at 1059 counted as use, so the quiet time is 1119 - 1059 = 60 seconds and
    // the destination goes. Measured from 1000, it would have been 119.
    sweep();
    session->send(h3Bytes("anew"), "127.0.0.1", echo.port());
    waitUntil([&] { return received->all().size() == 3; });
    // The second request is the new stream opened for the same destination.
    EXPECT_EQ(h3.proxy.requests().size(), 2u);
    session->close();
    connection->close("closed by Muvelo");
}

// Hops between two ports that lead to the same server. The manual clock decides when a hop is due,
// so no real five seconds are waited for.
TEST(HTTP3ProxyConnection, PortHoppingMovesBetweenTwoLocalPortsWithoutLosingTheConnection) {
    // First, so that it outlives whatever the relay's last timer is held by.
    platform::runtime::testing::ManualClock clock;
    H3Proxy h3;
    // Provides two ports in front of the one server port and counts what each has taken.
    test::UDPPortMerger merger(h3.server.port(), 2);
    HTTP3ProxyConnection::Settings settings = h3Settings(merger.ports()[0]);
    settings.hopping = QUICProxyConnection::Hopping{
        *HopPortSet::parse(std::to_string(merger.ports()[0]) + "," + std::to_string(merger.ports()[1])),
        *HopInterval::parse("5")};
    settings.clock = &clock;
    int draw = 0;
    std::mutex drawLock;
    // A request for 4 bytes gets 0, 0, 0 and a number that rises by one per request, so successive
    // draws differ and the outcome does not hang on chance. Other requests get zeros and leave the
    // counter alone. The lock guards the counter if calls come from different threads.
    settings.environment.randomBytes = [&](int64_t count) {
        std::lock_guard guard(drawLock);
        return Bytes{0, 0, 0, static_cast<uint8_t>(count == 4 ? draw++ : 0)};
    };
    auto connection = openH3(settings, transporttest::quicWaitsOnTheRealClock());
    // The relay is used directly from here on, so the test stops if there is none.
    ASSERT_TRUE(connection->quic()->relay());
    EXPECT_EQ(h3RoundTrip(*h3Tunnel(connection, "echo.invalid", 7), "before the hop"), "before the hop");
    const uint16_t before = *connection->quic()->relay()->currentPort();
    // The hop's timer is armed on the relay's own queue: time moved before it is armed would never fire it.
    waitUntil([&] { return clock.pendingWakes() > 0; });
    // Exactly the interval of 5 set above, so the hop falls due.
    clock.advance(platform::runtime::Seconds(5));
    waitUntil([&] { return connection->quic()->relay()->currentPort() != before; });
    // A new tunnel on the same connection, so opening streams works after the move as well.
    EXPECT_EQ(h3RoundTrip(*h3Tunnel(connection, "echo.invalid", 7), "after the hop"), "after the hop");
    // Both ports have taken traffic while the server counts one connection: the client moved and
    // did not connect anew.
    EXPECT_GT(merger.taken(merger.ports()[0]), 0);
    EXPECT_GT(merger.taken(merger.ports()[1]), 0);
    EXPECT_EQ(h3.server.connectionCount(), 1u);
    EXPECT_FALSE(connection->hasEnded());
    connection->close("closed by Muvelo");
    // The relay stops a second after the close, on its clock.
    waitUntil([&] { return connection->hasEnded(); });
    // Held in a variable of its own, so that its state can be followed after the connection has
    // ended.
    auto relay = connection->quic()->relay();
    // Already armed once the connection reads as ended (the next hop is five seconds away).
    ASSERT_EQ(clock.timeUntilNextWake(), std::optional<std::chrono::nanoseconds>(std::chrono::seconds(1)));
    clock.advance(platform::runtime::Seconds(1));
    // The current port becomes empty when the relay has stopped.
    waitUntil([&] { return !relay->currentPort(); });
}

} // namespace
} // namespace muvelo
