// The XHTTP requesters against scripted peers: HTTP/1.1 pipelining on the kept-alive connection, its
// resets and closes, chunked uploads, a late handler that still learns an early failure; HTTP/2 streams
// on the stream place the pool reserved, and HTTP/3 request streams on the stream opened in advance: their
// header lists, statuses, bodies and XMUX request counts.

#include "shared/protocols/http2/HTTP2Error.h"
#include "shared/protocols/xhttp/XHTTPError.h"
#include "shared/transport/XHTTPHTTP1Requester.h"
#include "shared/transport/XHTTPHTTP2Requester.h"
#include "shared/transport/XHTTPHTTP3Requester.h"

#include "tests/support/Eventually.h"
#include "tests/support/HTTP2TestServer.h"
#include "tests/support/HTTP3TestProxy.h"
#include "tests/support/RuntimeTestSupport.h"
#include "tests/support/TcpPeer.h"
#include "tests/support/TestPKI.h"

#include <gtest/gtest.h>

#include <future>
#include <sys/socket.h>

namespace muvelo {
namespace {

using platform::runtime::testsupport::blockOn;
using testsupport::eventually;

// What a stream's response did, as text: "200", "body:...", "end", "abort:<text>".
class Observer : public SessionStreamEndpoint {
public:
    XHTTPStream::ResponseHandler handler() {
        return [this](std::exception_ptr failure, int64_t status) {
            add(failure ? "failed:" + http2test::errorText(failure) : std::to_string(status));
        };
    }
    void deliver(Bytes bytes, std::function<void()> completion) override {
        add("body:" + std::string(bytes.begin(), bytes.end()));
        completion();
    }
    void finish() override { add("end"); }
    void abort(std::exception_ptr error) override { add("abort:" + http2test::errorText(error)); }
    std::vector<std::string> seen() {
        std::lock_guard guard(lock_);
        return events_;
    }
    bool saw(const std::string& event) {
        auto all = seen();
        return std::find(all.begin(), all.end(), event) != all.end();
    }

private:
    void add(std::string event) {
        std::lock_guard guard(lock_);
        events_.push_back(std::move(event));
    }
    std::mutex lock_;
    std::vector<std::string> events_;
};

ProxyTransportEndpoint plainEndpoint(uint16_t port) {
    ProxyProfileDTO profile;
    profile.type = ProxyType::vless;
    profile.host = "127.0.0.1";
    profile.port = port;
    ProxyStreamOptions stream;
    stream.transport = ProxyStreamOptions::Transport::xhttp;
    profile.stream = stream;
    return ProxyTransportEndpoint(profile);
}

XHTTPRequestHead headOf(std::string method, std::optional<int64_t> length) {
    return XHTTPRequestHead{std::move(method), "/x/S", "http", "cdn.test", {{"X-A", "1"}}, length};
}

// Reads until `count` occurrences of `marker` have come (or the client closes); returns what came.
std::string readUntil(int fd, const std::string& marker, int count) {
    std::string all;
    char buffer[4096];
    while (true) {
        int seen = 0;
        for (std::size_t at = all.find(marker); at != std::string::npos; at = all.find(marker, at + 1)) ++seen;
        if (seen >= count) return all;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return all;
        all.append(buffer, std::size_t(n));
    }
}

std::shared_ptr<XHTTPStream> opened(XHTTPRequester& requester, XHTTPRequestHead head, bool endStream,
                                    Observer& observer) {
    auto stream = blockOn(requester.request(std::move(head), endStream));
    stream->onResponse(observer.handler());
    stream->attach(std::shared_ptr<SessionStreamEndpoint>(&observer, [](SessionStreamEndpoint*) {}));
    return stream;
}

TEST(XHTTPHTTP1Requester, UploadsOfAKnownLengthArePipelinedOnOneConnection) {
    std::promise<std::string> written;
    platform::net::test::TcpPeer peer([&](int fd) {
        // Both requests, bodies included, come before any answer leaves.
        const std::string both = readUntil(fd, "body", 2);
        written.set_value(both);
        platform::net::test::TcpPeer::writeAll(
            fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope");
        readUntil(fd, "never", 1);
    });
    XHTTPHTTP1Requester requester(plainEndpoint(peer.port()), 10, {}, nullptr);
    Observer first, second;
    auto a = opened(requester, headOf("POST", 4), false, first);
    a->send(Bytes{'b', 'o', 'd', 'y'}, [](std::exception_ptr) {});
    auto b = opened(requester, headOf("POST", 4), false, second);
    b->send(Bytes{'b', 'o', 'd', 'y'}, [](std::exception_ptr) {});
    auto future = written.get_future();
    ASSERT_EQ(future.wait_for(testsupport::eventuallyLimit), std::future_status::ready);
    const std::string one = "POST /x/S HTTP/1.1\r\nHost: cdn.test\r\nX-A: 1\r\nContent-Length: 4\r\n\r\nbody";
    EXPECT_EQ(future.get(), one + one);
    EXPECT_TRUE(eventually([&] { return second.saw("end"); }));
    EXPECT_EQ(first.seen(), (std::vector<std::string>{"200", "end"}));
    EXPECT_EQ(second.seen(), (std::vector<std::string>{"404", "body:nope", "end"}));
}

TEST(XHTTPHTTP1Requester, CancellingOnePipelinedUploadFailsBoth) {
    platform::net::test::TcpPeer peer([](int fd) { readUntil(fd, "never", 1); });
    XHTTPHTTP1Requester requester(plainEndpoint(peer.port()), 10, {}, nullptr);
    Observer first, second;
    auto a = opened(requester, headOf("POST", 0), true, first);
    auto b = opened(requester, headOf("POST", 0), true, second);
    b->cancel();
    const std::string reset = "failed:XHTTP: the connection to the server ended (reset)";
    EXPECT_TRUE(eventually([&] { return first.saw(reset) && second.saw(reset); }));
    EXPECT_TRUE(first.saw("abort:XHTTP: the connection to the server ended (reset)"));
}

TEST(XHTTPHTTP1Requester, AGetClosesItsConnectionAfterItsResponse) {
    std::promise<std::string> afterResponse;
    platform::net::test::TcpPeer peer([&](int fd) {
        const std::string head = readUntil(fd, "\r\n\r\n", 1);
        platform::net::test::TcpPeer::writeAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n");
        // The client closes once the response has ended.
        afterResponse.set_value(head + "|" + platform::net::test::TcpPeer::readAll(fd));
    });
    XHTTPHTTP1Requester requester(plainEndpoint(peer.port()), 10, {}, nullptr);
    Observer observer;
    auto stream = opened(requester, headOf("GET", std::nullopt), true, observer);
    auto future = afterResponse.get_future();
    ASSERT_EQ(future.wait_for(testsupport::eventuallyLimit), std::future_status::ready);
    EXPECT_EQ(future.get(), "GET /x/S HTTP/1.1\r\nHost: cdn.test\r\nX-A: 1\r\nConnection: close\r\n\r\n|");
    EXPECT_EQ(observer.seen(), (std::vector<std::string>{"200", "body:hi", "end"}));
}

TEST(XHTTPHTTP1Requester, AnUploadOfUnknownLengthIsChunkedOnItsOwnConnection) {
    std::promise<std::string> written;
    platform::net::test::TcpPeer peer([&](int fd) {
        const std::string all = readUntil(fd, "0\r\n\r\n", 1);
        platform::net::test::TcpPeer::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        written.set_value(all);
    });
    XHTTPHTTP1Requester requester(plainEndpoint(peer.port()), 10, {}, nullptr);
    Observer observer;
    auto stream = opened(requester, headOf("POST", std::nullopt), false, observer);
    std::promise<std::exception_ptr> sent;
    stream->send(Bytes(26, 'z'), [&](std::exception_ptr error) { sent.set_value(error); });
    EXPECT_EQ(sent.get_future().get(), nullptr);
    stream->finish();
    auto future = written.get_future();
    ASSERT_EQ(future.wait_for(testsupport::eventuallyLimit), std::future_status::ready);
    EXPECT_EQ(future.get(), "POST /x/S HTTP/1.1\r\nHost: cdn.test\r\nX-A: 1\r\nTransfer-Encoding: chunked\r\n"
                            "Connection: close\r\n\r\n1a\r\n" + std::string(26, 'z') + "\r\n0\r\n\r\n");
    EXPECT_TRUE(eventually([&] { return observer.saw("end"); }));
}

TEST(XHTTPHTTP1Requester, AFailureBeforeTheHandlerStillReachesIt) {
    // Takes the request and closes.
    platform::net::test::TcpPeer peer([](int fd) { readUntil(fd, "\r\n\r\n", 1); });
    XHTTPHTTP1Requester requester(plainEndpoint(peer.port()), 10, {}, nullptr);
    Observer observer;
    auto stream = blockOn(requester.request(headOf("GET", std::nullopt), true));
    stream->attach(std::shared_ptr<SessionStreamEndpoint>(&observer, [](SessionStreamEndpoint*) {}));
    const std::string closed = "XHTTP: the connection to the server ended (the server closed the HTTP/1.1 connection)";
    EXPECT_TRUE(eventually([&] { return observer.saw("abort:" + closed); }));
    stream->onResponse(observer.handler());
    EXPECT_TRUE(observer.saw("failed:" + closed));
}

TEST(XHTTPHTTP1Requester, AKeptAliveConnectionTheServerClosedIsNotUsedAgain) {
    std::atomic<int> closedByTheClient{0};
    platform::net::test::TcpPeer peer(
        [&](int fd) {
            readUntil(fd, "\r\n\r\n", 1);
            platform::net::test::TcpPeer::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
            // The server ends the idle connection; the client, reading while idle, closes its side.
            ::shutdown(fd, SHUT_WR);
            platform::net::test::TcpPeer::readAll(fd);
            ++closedByTheClient;
        },
        2);
    XHTTPHTTP1Requester requester(plainEndpoint(peer.port()), 10, {}, nullptr);
    Observer first;
    opened(requester, headOf("POST", 0), true, first);
    EXPECT_TRUE(eventually([&] { return closedByTheClient.load() == 1; }));
    EXPECT_EQ(first.seen(), (std::vector<std::string>{"200", "end"}));
    Observer second;
    opened(requester, headOf("POST", 0), true, second);
    EXPECT_TRUE(eventually([&] { return second.saw("end"); }));
    EXPECT_EQ(second.seen(), (std::vector<std::string>{"200", "end"}));
}

// ---- HTTP/2 ----

TEST(XHTTPHTTP2Requester, TheFirstRequestTakesTheReservedPlace) {
    http2test::Harness h;
    h.handshake({{HTTP2PeerSettings::maxConcurrentStreamsID, 1}});
    ASSERT_TRUE(eventually([&] { return h.session->streamLimit() == 1; }));
    ASSERT_TRUE(h.session->reserveStream());  // the pool's place for the requester
    auto use = std::make_shared<XMUXConnectionUse>(XMUXLimits{}, Date::now(), [](std::size_t n) { return Bytes(n); });
    auto ticket = XMUXConnectionUse::take(use, Date::now(), false);
    XHTTPHTTP2Requester requester(h.session, ticket);
    const XHTTPRequestHead head{"POST", "/x/S/0", "https", "cdn.test",
                                {{"Keep-Alive", "1"}, {"upgrade", "h2c"}, {"X-Pad", "A"}}, 3};
    Observer observer;
    auto stream = opened(requester, head, false, observer);
    const HTTP2Frame headers = h.peer->frameSkippingWindowUpdates();
    EXPECT_EQ(headers.flags & HTTP2Frame::endStream, 0);
    EXPECT_EQ(h.peer->decode(headers), (http2test::Fields{{":method", "POST"},
                                                          {":scheme", "https"},
                                                          {":path", "/x/S/0"},
                                                          {":authority", "cdn.test"},
                                                          {"x-pad", "A"},
                                                          {"content-length", "3"}}));
    // At the limit, the second request finds no place; giving back the reserved place now changes nothing.
    try {
        blockOn(requester.request(head, true));
        ADD_FAILURE() << "a second stream opened";
    } catch (const HTTP2Error& e) {
        EXPECT_EQ(e.kind(), HTTP2Error::Case::noStreamAvailable);
    }
    requester.releaseReserved();
    EXPECT_EQ(h.session->streamsInUse(), 1);
    {
        std::lock_guard guard(use->lock);
        EXPECT_EQ(use->requests, 1);  // the refused one is not counted
    }

    // A response without a status reads as 0; the body reaches the endpoint.
    h.peer->sendHeaders(headers.streamID, {{"x", "1"}}, false);
    h.peer->send(HTTP2Frame{HTTP2Frame::data, HTTP2Frame::endStream, headers.streamID, Bytes{'o', 'k'}});
    EXPECT_TRUE(eventually([&] { return observer.saw("end"); }));
    EXPECT_EQ(observer.seen(), (std::vector<std::string>{"0", "body:ok", "end"}));
}

TEST(XHTTPHTTP2Requester, AnUnusedReservedPlaceGoesBackOnce) {
    http2test::Harness h;
    h.handshake();
    ASSERT_TRUE(h.session->reserveStream());
    XHTTPHTTP2Requester requester(h.session, nullptr);
    requester.releaseReserved();
    requester.releaseReserved();
    EXPECT_EQ(h.session->streamsInUse(), 0);
    // A request now reserves its own place, and an answer that comes with the end of the stream is kept.
    Observer observer;
    auto stream = opened(requester, headOf("GET", std::nullopt), true, observer);
    const HTTP2Frame headers = h.peer->frameSkippingWindowUpdates();
    EXPECT_EQ(headers.flags & HTTP2Frame::endStream, HTTP2Frame::endStream);
    h.peer->sendHeaders(headers.streamID, {{":status", "200"}}, true);
    EXPECT_TRUE(eventually([&] { return observer.saw("end"); }));
    EXPECT_EQ(observer.seen(), (std::vector<std::string>{"200", "end"}));
}

// ---- HTTP/3 ----

// Keeps what the client writes on each request stream: the head, the DATA payload, whether FIN came.
class ScriptedH3Peer final : public test::QuicTestApplication {
public:
    struct Seen {
        std::optional<test::h3wire::Fields> head;
        std::string body;
        bool fin = false;
    };

    void streamData(test::QuicTestLink& link, int64_t id, const uint8_t* data, std::size_t size, bool fin) override {
        link.consumed(id, size);
        std::lock_guard guard(lock_);
        serial_ = link.serial();
        Stream& stream = streams_[id];
        stream.frames.feed(
            data, size, [&](const Bytes& block) { stream.seen.head = test::h3wire::decodeHead(block); },
            [&](const uint8_t* bytes, std::size_t count) { stream.seen.body.append(bytes, bytes + count); });
        stream.seen.fin = stream.seen.fin || fin;
    }
    void datagram(test::QuicTestLink&, const uint8_t*, std::size_t) override {}

    // The client's request streams in the order they were opened.
    std::vector<std::pair<int64_t, Seen>> seen() {
        std::lock_guard guard(lock_);
        std::vector<std::pair<int64_t, Seen>> all;
        for (const auto& [id, stream] : streams_) all.emplace_back(id, stream.seen);
        return all;
    }
    uint64_t serial() {
        std::lock_guard guard(lock_);
        return serial_;
    }

private:
    struct Stream {
        test::h3wire::FrameReader frames;
        Seen seen;
    };
    std::mutex lock_;
    std::map<int64_t, Stream> streams_;
    uint64_t serial_ = 0;
};

// The peer before its server, the connection after: each goes before what it uses.
struct H3Harness {
    ScriptedH3Peer peer;
    test::QuicTestServer server{config(), &peer};
    std::shared_ptr<HTTP3ProxyConnection> connection = open(server.port());

    static test::QuicTestServerConfig config() {
        test::pkiDirectory();
        return test::http3ServerConfig(8);
    }
    static std::shared_ptr<HTTP3ProxyConnection> open(uint16_t port) {
        HTTP3ProxyConnection::Settings settings;
        settings.host = "127.0.0.1";
        settings.port = port;
        settings.tls.serverName = "localhost";
        settings.environment = ProxyCodecEnvironment::system();
        return blockOn(HTTP3ProxyConnection::open(std::move(settings), 10, QUICProxyConnection::Sockets::platform()));
    }
    // The client's request streams once `count` of them have come, each with its head.
    std::vector<std::pair<int64_t, ScriptedH3Peer::Seen>> requests(std::size_t count) {
        std::vector<std::pair<int64_t, ScriptedH3Peer::Seen>> all;
        eventually([&] {
            all = peer.seen();
            return all.size() >= count && std::all_of(all.begin(), all.end(), [](const auto& s) { return s.second.head; });
        });
        return all;
    }
    void answer(int64_t id, Bytes bytes, bool fin) {
        server.postTo(peer.serial(), [id, bytes = std::move(bytes), fin](test::QuicTestLink& link) mutable {
            link.write(id, std::move(bytes), fin);
        });
    }
};

TEST(XHTTPHTTP3Requester, RequestsTakeTheStreamOpenedInAdvanceFirstAndEndOnce) {
    H3Harness h;
    auto use = std::make_shared<XMUXConnectionUse>(XMUXLimits{}, Date::now(), [](std::size_t n) { return Bytes(n); });
    auto ticket = XMUXConnectionUse::take(use, Date::now(), false);
    auto requester = std::make_shared<XHTTPHTTP3Requester>(h.connection, 10, ticket, h.connection->openStream());
    const XHTTPRequestHead post{"POST", "/x/S/0", "https", "cdn.test",
                                {{"Keep-Alive", "1"}, {"UPGRADE", "h2c"}, {"X-Pad", "A"}}, 3};
    Observer first, second;
    auto a = opened(*requester, post, false, first);
    a->send(Bytes{'a', 'b', 'c'}, [](std::exception_ptr) {});
    auto b = opened(*requester, headOf("GET", std::nullopt), true, second);
    EXPECT_EQ(requester->openStreams(), 2);
    {
        std::lock_guard guard(use->lock);
        EXPECT_EQ(use->requests, 2);
    }

    const auto requests = h.requests(2);
    ASSERT_EQ(requests.size(), 2u);
    // The stream opened in advance is the connection's first request stream.
    EXPECT_EQ(requests[0].first, 0);
    EXPECT_EQ(*requests[0].second.head, (test::h3wire::Fields{{":method", "POST"},
                                                              {":scheme", "https"},
                                                              {":authority", "cdn.test"},
                                                              {":path", "/x/S/0"},
                                                              {"x-pad", "A"},
                                                              {"content-length", "3"}}));
    EXPECT_TRUE(eventually([&] { return h.peer.seen()[0].second.body == "abc"; }));
    EXPECT_FALSE(h.peer.seen()[0].second.fin);
    // A request without a body: its head and the stream's end, nothing else.
    EXPECT_EQ(*requests[1].second.head, (test::h3wire::Fields{{":method", "GET"},
                                                              {":scheme", "http"},
                                                              {":authority", "cdn.test"},
                                                              {":path", "/x/S"},
                                                              {"x-a", "1"}}));
    EXPECT_TRUE(eventually([&] { return h.peer.seen()[1].second.fin; }));
    EXPECT_EQ(h.peer.seen()[1].second.body, "");

    // Cancelled twice, counted down once.
    b->cancel();
    b->cancel();
    EXPECT_EQ(requester->openStreams(), 1);
    // A head without a status reads as 0; the body and the end reach the endpoint, and the stream ends.
    Bytes answer = test::h3wire::frame(0x01, Bytes{0x00, 0x00, 0x21, 'x', 0x01, '1'});
    const Bytes body = test::h3wire::frame(0x00, Bytes{'o', 'k'});
    answer.insert(answer.end(), body.begin(), body.end());
    h.answer(requests[0].first, answer, true);
    EXPECT_TRUE(eventually([&] { return first.saw("end"); }));
    EXPECT_EQ(first.seen(), (std::vector<std::string>{"0", "body:ok", "end"}));
    // The stream is counted down just after its end reaches the endpoint, on the stream's own thread.
    EXPECT_TRUE(eventually([&] { return requester->openStreams() == 0; }));
}

TEST(XHTTPHTTP3Requester, AnUnusedStreamGoesBackAndAnAnswerBeforeTheEndpointIsKept) {
    H3Harness h;
    auto requester = std::make_shared<XHTTPHTTP3Requester>(h.connection, 10, nullptr, h.connection->openStream());
    EXPECT_EQ(h.connection->quic()->activeStreamCount(), 1u);
    requester->releaseReserved();
    requester->releaseReserved();
    EXPECT_TRUE(eventually([&] { return h.connection->quic()->activeStreamCount() == 0; }));

    auto stream = blockOn(requester->request(headOf("GET", std::nullopt), true));
    Observer observer;
    stream->onResponse(observer.handler());
    const auto requests = h.requests(1);
    ASSERT_EQ(requests.size(), 1u);
    Bytes answer = test::h3wire::statusHead(200);
    const Bytes body = test::h3wire::frame(0x00, Bytes{'h', 'i'});
    answer.insert(answer.end(), body.begin(), body.end());
    h.answer(requests[0].first, answer, true);
    EXPECT_TRUE(eventually([&] { return observer.saw("200"); }));
    // The body waited for the endpoint.
    stream->attach(std::shared_ptr<SessionStreamEndpoint>(&observer, [](SessionStreamEndpoint*) {}));
    EXPECT_TRUE(eventually([&] { return observer.saw("end"); }));
    EXPECT_EQ(observer.seen(), (std::vector<std::string>{"200", "body:hi", "end"}));
}

} // namespace
} // namespace muvelo
