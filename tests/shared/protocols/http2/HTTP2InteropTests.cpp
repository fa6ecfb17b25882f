// The session against real HTTP/2 servers from Debian's packages on 127.0.0.1: nghttpd as a plain
// HTTP/2 server, and nghttpx as an HTTP/2 CONNECT proxy in front of a local echo origin.

#include "tests/support/HTTP2TestServer.h"

#include "shared/transport/HTTP2ConnectTunnel.h"

#include "tests/support/HTTP2ProxyPeer.h"
#include "tests/support/TransportTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace muvelo {
namespace {

using http2test::CollectingEndpoint;
using http2test::errorText;
using http2test::Fields;
using http2test::waitFor;
using platform::net::Connection;
using platform::net::ConnectionState;
using testsupport::eventually;
using transporttest::executablePath;
using transporttest::freeTCPPort;
using transporttest::ServerProcess;
using transporttest::TempDir;

// A ready TCP connection to 127.0.0.1:port, started on the session's queue.
std::shared_ptr<Connection> connectTo(uint16_t port, const platform::runtime::SerialQueue& queue,
                                      platform::net::Parameters parameters = platform::net::Parameters::tcp()) {
    auto connection = Connection::make(platform::net::Endpoint::hostPort("127.0.0.1", port), std::move(parameters));
    // The promise is shared with the state handler, which outlives this function for as long as
    // the connection keeps it.
    auto ready = std::make_shared<std::promise<bool>>();
    auto future = ready->get_future();
    // A connection that was ready can still fail later. Setting a promise twice throws, so the
    // flag lets just the first of the two states through.
    auto settled = std::make_shared<std::atomic<bool>>(false);
    connection->setStateUpdateHandler([ready, settled](ConnectionState state) {
        if (state.kind != ConnectionState::Kind::ready && state.kind != ConnectionState::Kind::failed) return;
        if (!settled->exchange(true)) ready->set_value(state.kind == ConnectionState::Kind::ready);
    });
    // The handler is installed before the start, so no state change can be missed.
    connection->start(queue);
    // A failed connection is recorded as a test failure but is still returned, so the caller goes
    // on with it.
    EXPECT_TRUE(waitFor(future));
    return connection;
}

std::shared_ptr<HTTP2Session> openSession(uint16_t port, HTTP2Session::Tuning tuning = {},
                                          platform::net::Parameters parameters = platform::net::Parameters::tcp()) {
    // The connection is started on the same serial queue the session is given, so the callbacks of
    // both run one after another and never at the same time.
    platform::runtime::SerialQueue queue(HTTP2Session::queueLabel);
    auto session = HTTP2Session::make(connectTo(port, queue, std::move(parameters)), tuning, [](std::string) {}, queue);
    // Returns once the peer's SETTINGS have arrived, so streams opened afterwards already work
    // with the peer's limits.
    platform::runtime::testsupport::blockOn(HTTP2Session::startAndAwaitSettings(session, 30));
    return session;
}

// A slot has to be reserved before a stream is opened. With endStream false our side stays open
// until finish or cancel, which leaves time to attach the response callback and the endpoint.
HTTP2Stream openStream(const std::shared_ptr<HTTP2Session>& session, const Fields& fields, bool endStream) {
    EXPECT_TRUE(session->reserveStream());
    return platform::runtime::testsupport::blockOn(HTTP2Session::openStream(session, fields, endStream));
}

using Answer = std::future<std::pair<std::exception_ptr, Fields>>;

// Asked for while our side of the stream is still open, so the stream cannot be done and gone before.
Answer responseOf(const HTTP2Stream& stream) {
    // The callback runs after this function has returned, so it holds a share of the promise. The
    // error and the fields travel together, and the caller looks at the error first.
    auto answer = std::make_shared<std::promise<std::pair<std::exception_ptr, Fields>>>();
    stream.session()->awaitResponse(stream.id(), [answer](std::exception_ptr error, Fields fields) {
        answer->set_value({error, std::move(fields)});
    });
    return answer->get_future();
}

// Gives an empty string when there is no status, which then fails the comparison instead of
// crashing.
std::string statusOf(const Fields& fields) {
    for (const auto& field : fields)
        if (field.name == ":status") return field.value;
    return {};
}

// Repeatable test data. i * 31 alone repeats after 256 bytes, so lost or swapped blocks could go
// unseen; mixing in i >> 11 changes the bytes from one 2 KiB block to the next. With seed 7, index
// 0 gives 7 and index 2048 gives 7 ^ 1 = 6. Different seeds make data that strayed into another
// stream show up.
Bytes pattern(std::size_t size, uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 31 + seed) ^ (i >> 11));
    return bytes;
}

// Sends `sent` through the tunnel's local connection and reads as much back from the echo origin.
bool echoedThrough(Connection& client, const Bytes& sent) {
    // send returns an error when it fails, so a true value here means nothing can be echoed.
    if (platform::net::test::send(client, sent)) return false;
    Bytes echoed;
    // A receive may return any part of the data, so the pieces are collected until the expected
    // size is reached. A close or an error ends the loop early, and the final comparison then
    // fails; surplus bytes in the last piece make it fail too.
    while (echoed.size() < sent.size()) {
        auto received = platform::net::test::receive(client, 1, 65536);
        if (!received.data || received.data->empty()) break;
        echoed.insert(echoed.end(), received.data->begin(), received.data->end());
    }
    return echoed == sent;
}

TEST(HTTP2Interop, RequestsAgainstNghttpd) {
    // An empty path means the program was not found; the test is then skipped rather than failed.
    const std::string binary = executablePath({"nghttpd"});
    if (binary.empty()) GTEST_SKIP() << "nghttpd (nghttp2-server) is not installed";
    TempDir dir;
    const Bytes body = pattern(1 << 20, 7);
    dir.write("big.bin", std::string(body.begin(), body.end()));
    const uint16_t port = freeTCPPort();
    ServerProcess server({binary, "--no-tls", "-a", "127.0.0.1", "-d", dir.file(""), std::to_string(port)},
                         dir.file("nghttpd.log"));
    // The process needs time to open its port; connecting earlier could be refused.
    ASSERT_TRUE(server.waitUntilListening(port));

    auto session = openSession(port);
    // A request whose header block needs CONTINUATION frames, answered with 1 MiB: the windows are
    // given back as the endpoint consumes.
    Fields request = {{":method", "GET"},
                      {":scheme", "http"},
                      {":authority", "127.0.0.1:" + std::to_string(port)},
                      {":path", "/big.bin"},
                      {"x-filler", std::string(40000, 'f')}};
    // The filler of 40000 bytes is longer than two frames of 16384, the protocol's default limit.
    // Our side is left open here, and finish comes once the response callback and the endpoint are
    // in place.
    HTTP2Stream stream = openStream(session, request, false);
    auto answer = responseOf(stream);
    auto endpoint = std::make_shared<CollectingEndpoint>();
    session->attachEndpoint(stream.id(), endpoint);
    stream.finish();
    const auto [error, fields] = waitFor(answer);
    ASSERT_EQ(error, nullptr) << errorText(error);
    EXPECT_EQ(statusOf(fields), "200");
    // The response fields arrive before the body, so the test still has to wait for the end of the
    // stream before comparing 1 MiB.
    ASSERT_TRUE(eventually([&] { return endpoint->hasFinished(); }));
    EXPECT_EQ(endpoint->received, body);

    // Several requests at once on the one session.
    std::vector<std::pair<Answer, std::shared_ptr<CollectingEndpoint>>> many;
    // Odd numbers ask for the large file and even ones for a path that does not exist, so long and
    // short answers share the session.
    for (int i = 0; i < 8; ++i) {
        HTTP2Stream next = openStream(session, {{":method", "GET"}, {":scheme", "http"},
                                                {":authority", "127.0.0.1"}, {":path", i % 2 ? "/big.bin" : "/none"}},
                                      false);
        auto collected = std::make_shared<CollectingEndpoint>();
        many.emplace_back(responseOf(next), collected);
        session->attachEndpoint(next.id(), collected);
        next.finish();
    }
    // Results are collected in the order of opening, whatever order the server answers in; the
    // futures and endpoints hold what came early.
    for (int i = 0; i < 8; ++i) {
        const auto [failed, head] = waitFor(many[static_cast<std::size_t>(i)].first);
        ASSERT_EQ(failed, nullptr) << errorText(failed);
        EXPECT_EQ(statusOf(head), i % 2 ? "200" : "404");
        auto& collected = many[static_cast<std::size_t>(i)].second;
        ASSERT_TRUE(eventually([&] { return collected->hasFinished(); }));
        // The body of a 404 is the server's own error page, so it is not compared.
        if (i % 2) {
            EXPECT_EQ(collected->received, body);
        }
    }
    EXPECT_FALSE(session->hasEnded());
    // Closing takes effect on the session's queue, so its end is polled for rather than expected
    // at once.
    session->close();
    ASSERT_TRUE(eventually([&] { return session->hasEnded(); }));
}

using ConnectProxy = transporttest::NghttpxConnectProxy;

// A CONNECT request names its target in :authority and has neither :scheme nor :path. The password
// is ignored when credentials is false.
Fields connectRequest(uint16_t target, bool credentials, const std::string& password = "s3cret") {
    Fields fields = {{":method", "CONNECT"}, {":authority", authorityText("127.0.0.1", target)},
                     {"user-agent", defaultUserAgent()}};
    // basicAuthorizationValue gives nothing for an empty user name; with "alice" there is a value,
    // so it can be dereferenced directly. The scheme word is added here.
    if (credentials)
        fields.push_back({"proxy-authorization", "Basic " + *basicAuthorizationValue(std::string("alice"), password)});
    return fields;
}

TEST(HTTP2Interop, ConnectTunnelsThroughNghttpx) {
    ConnectProxy proxy;
    if (!proxy.running) GTEST_SKIP() << proxy.problem;
    platform::net::test::TcpPeer origin(platform::net::test::TcpPeer::echo, 16);

    HTTP2Session::Tuning tuning;
    // The last check of this test counts on this number.
    tuning.maxStreams = 16;
    auto session = openSession(proxy.port, tuning);

    // Without credentials, and with wrong ones, the proxy refuses with 407.
    for (const bool withCredentials : {false, true}) {
        HTTP2Stream refused = openStream(session, connectRequest(origin.port(), withCredentials, "wrong"), false);
        auto answer = responseOf(refused);
        const auto [error, fields] = waitFor(answer);
        ASSERT_EQ(error, nullptr) << errorText(error);
        // The request itself succeeds at the HTTP/2 level, and it is checkConnectResponse that
        // turns the status into an error. It is told whether credentials were sent, which
        // separates "required" from "failed".
        try {
            checkConnectResponse(fields, withCredentials);
            ADD_FAILURE() << "accepted " << statusOf(fields);
        } catch (const HTTP2ConnectError& failure) {
            // tinyproxy answers wrong credentials with 401, missing ones with 407.
            EXPECT_EQ(failure, withCredentials ? HTTP2ConnectError::authenticationFailed(401)
                                               : HTTP2ConnectError::authenticationRequired(407))
                << failure.what();
        }
        // Our side of the stream is still open, so without this it would go on holding one of the
        // 16 slots.
        session->cancel(refused.id());
    }

    // Tunnels at once on the one session: 1 MiB both ways on one, 128 KiB on each of the others.
    struct Tunnel {
        // Optional because the vector is sized before any stream has been opened.
        std::optional<HTTP2Stream> stream;
        // The initializer runs for each element of the vector, so tunnels do not share an
        // endpoint.
        std::shared_ptr<CollectingEndpoint> endpoint = std::make_shared<CollectingEndpoint>();
        Bytes sent;
    };
    std::vector<Tunnel> tunnels(6);
    for (std::size_t i = 0; i < tunnels.size(); ++i) {
        auto& tunnel = tunnels[i];
        tunnel.stream = openStream(session, connectRequest(origin.port(), true), false);
        auto answer = responseOf(*tunnel.stream);
        const auto [error, fields] = waitFor(answer);
        ASSERT_EQ(error, nullptr) << errorText(error);
        EXPECT_NO_THROW(checkConnectResponse(fields, true)) << statusOf(fields);
        session->attachEndpoint(tunnel.stream->id(), tunnel.endpoint);
        // The index serves as the seed, so bytes delivered to the wrong tunnel would not match.
        tunnel.sent = pattern(i == 0 ? (1 << 20) : (128 << 10), static_cast<uint8_t>(i));
    }
    // Atomic because the send callbacks run on the session's queue while this thread reads the
    // count.
    std::atomic<int> written = 0;
    for (auto& tunnel : tunnels) {
        // In pieces, as a bridge hands them on.
        for (std::size_t offset = 0; offset < tunnel.sent.size(); offset += 50000) {
            // The last piece is shorter: after twenty pieces of 50000, 48576 bytes of the 1 MiB
            // remain.
            const auto end = std::min(tunnel.sent.size(), offset + 50000);
            tunnel.stream->send(Bytes(tunnel.sent.begin() + static_cast<long>(offset),
                                      tunnel.sent.begin() + static_cast<long>(end)),
                                [&written](std::exception_ptr error) {
                                    EXPECT_EQ(error, nullptr) << errorText(error);
                                    ++written;
                                });
        }
        // Ends our side behind the pieces already queued above.
        tunnel.stream->finish();
    }
    // tinyproxy does not pass our half-close on to the origin, so the echo is complete when all of it
    // has come back; then the tunnel is cancelled.
    for (auto& tunnel : tunnels) {
        // An abort ends the wait as well, so a broken tunnel is reported with its error by the
        // next line and not as a timeout.
        ASSERT_TRUE(eventually([&] {
            return tunnel.endpoint->size() >= tunnel.sent.size() || tunnel.endpoint->wasAborted();
        }));
        EXPECT_FALSE(tunnel.endpoint->wasAborted()) << errorText(tunnel.endpoint->aborted);
        // The stream is not finished yet, so the session could still be writing to this buffer
        // while it is compared.
        std::lock_guard guard(tunnel.endpoint->lock);
        EXPECT_TRUE(tunnel.endpoint->received == tunnel.sent);
    }
    // 1048576 bytes in pieces of 50000 make 21 sends, and 131072 bytes make 3 on each of the other
    // five tunnels: 36 callbacks in all.
    EXPECT_TRUE(eventually([&] { return written == 21 + 5 * 3; }));
    for (auto& tunnel : tunnels) session->cancel(tunnel.stream->id());
    EXPECT_FALSE(session->hasEnded());
    // Every stream gave its slot back once both sides ended: all 16 can be taken again.
    ASSERT_TRUE(eventually([&] {
        // Trying for 17 also catches a session that hands out too many slots. Whatever was taken
        // is given back before the result is judged, so a repeated attempt starts from the same
        // state.
        int taken = 0;
        while (taken < 17 && session->reserveStream()) ++taken;
        for (int i = 0; i < taken; ++i) session->releaseStream();
        return taken == 16;
    }));
}


TEST(HTTP2Interop, ConnectTunnelHandsTheStreamToALocalConnection) {
    ConnectProxy proxy;
    if (!proxy.running) GTEST_SKIP() << proxy.problem;
    platform::net::test::TcpPeer origin(platform::net::test::TcpPeer::echo, 4);
    auto session = openSession(proxy.port);
    auto record = std::make_shared<ProxyLayerRecord>();

    // openHTTP2ConnectTunnel is handed a slot that was reserved beforehand, as openStream is
    // above.
    EXPECT_TRUE(session->reserveStream());
    try {
        platform::runtime::testsupport::blockOn(
            openHTTP2ConnectTunnel(session, connectRequest(origin.port(), false), false, record, 20));
        ADD_FAILURE() << "the proxy let us through without credentials";
    } catch (const HTTP2ConnectError& error) {
        EXPECT_EQ(error, HTTP2ConnectError::authenticationRequired(407));
    }

    // The same session is used again, which shows that a refused tunnel ends its own stream and
    // leaves the session usable.
    EXPECT_TRUE(session->reserveStream());
    auto client = platform::runtime::testsupport::blockOn(
        openHTTP2ConnectTunnel(session, connectRequest(origin.port(), true), true, record, 20));
    // The client is dereferenced below, so the test has to stop here if there is none.
    ASSERT_TRUE(client);
    const Bytes sent = pattern(300000, 3);
    EXPECT_TRUE(echoedThrough(*client, sent));
    client->cancel();
    // tinyproxy keeps a half-closed tunnel open; ending the session lets the origin go at once.
    session->close();
}

TEST(HTTP2Interop, ConnectTunnelWithoutAnswerTimesOutAndCancelsItsStream) {
    // The harness puts a scripted peer on the other side. It completes the handshake and then
    // never answers the request, so the timeout is what ends the wait.
    http2test::Harness h;
    h.handshake();
    EXPECT_TRUE(h.session->reserveStream());
    try {
        platform::runtime::testsupport::blockOn(openHTTP2ConnectTunnel(
            h.session, connectRequest(443, false), false, std::make_shared<ProxyLayerRecord>(), 0.5));
        ADD_FAILURE() << "no timeout";
    } catch (const HTTP2ConnectError& error) {
        EXPECT_EQ(error, HTTP2ConnectError::timedOut());
    }
    // The peer reads frames in the order they were sent: first the request, then the reset. Stream
    // 1 is the first number a client uses. The reset matters because the peer would otherwise keep
    // the abandoned stream open.
    EXPECT_EQ(h.peer->frame().type, HTTP2Frame::headers);
    EXPECT_EQ(h.peer->frame(), HTTP2Frame::rstStream(1, HTTP2ErrorCode::cancel));
}

TEST(HTTP2Interop, TunnelOverTLSWithH2) {
    ConnectProxy proxy(true);
    if (!proxy.running) GTEST_SKIP() << proxy.problem;
    platform::net::test::TcpPeer origin(platform::net::test::TcpPeer::echo, 4);
    auto options = std::make_shared<platform::tls::Options>();
    options->serverName = "proxy.test";
    options->applicationProtocols = {"h2"};
    // The certificate is copied into the hook, which runs later, during the handshake.
    options->verifyHook = [anchor = proxy.pki->serverDER](std::shared_ptr<platform::tls::Trust> trust,
                                                           std::function<void(bool)> complete) {
        trust->setAnchorCertificates({anchor});
        // Without this the system's own roots would count as well; the proxy's certificate has to
        // be the one that is matched.
        trust->setAnchorCertificatesOnly(true);
        trust->setSSLServerPolicy(std::string("proxy.test"));
        // evaluate returns an error if there is one, so an empty result is what accepts the
        // server.
        complete(!trust->evaluate().has_value());
    };
    // These are the steps of openSession written out, because the negotiated protocol has to be
    // looked at on the connection before the session takes it over.
    platform::runtime::SerialQueue queue(HTTP2Session::queueLabel);
    auto connection = connectTo(proxy.port, queue, platform::net::Parameters::tls(options));
    // The next line dereferences the metadata, so the test stops here when there is none.
    ASSERT_TRUE(connection->tlsMetadata().has_value());
    EXPECT_EQ(connection->tlsMetadata()->negotiatedApplicationProtocol, "h2");
    auto session = HTTP2Session::make(connection, {}, [](std::string) {}, queue);
    platform::runtime::testsupport::blockOn(HTTP2Session::startAndAwaitSettings(session, 30));

    EXPECT_TRUE(session->reserveStream());
    auto client = platform::runtime::testsupport::blockOn(openHTTP2ConnectTunnel(
        session, connectRequest(origin.port(), true), true, std::make_shared<ProxyLayerRecord>(), 20));
    const Bytes sent = pattern(1 << 20, 9);
    EXPECT_TRUE(echoedThrough(*client, sent));
    client->cancel();
    session->close();
}

} // namespace
} // namespace muvelo
