// XHTTP tunnels against the tests' own XHTTP server over HTTP/1.1 (plain and TLS), HTTP/2 and HTTP/3:
// every mode carries a MiB both ways, and a server that answers a post with 204, resets a post, cuts the
// download, serves the download from another front or never answers ends the tunnel with its reason.

#include "platform/runtime/testing/ManualClock.h"
#include "shared/protocols/xhttp/XHTTPError.h"
#include "shared/transport/HTTP2SessionOpening.h"
#include "shared/transport/XHTTPHTTP1Requester.h"
#include "shared/transport/XHTTPHTTP2Requester.h"
#include "shared/transport/XHTTPHTTP3Requester.h"
#include "shared/transport/XHTTPOpening.h"

#include "tests/support/Eventually.h"
#include "tests/support/HTTP2TestServer.h"
#include "tests/support/NetTestSupport.h"
#include "tests/support/RuntimeTestSupport.h"
#include "tests/support/XHTTPTestServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

namespace muvelo {
namespace {

namespace net = platform::net;
using platform::runtime::testsupport::blockOn;
using Front = xhttptest::XHTTPTestServer::Front;
using Behaviour = xhttptest::XHTTPTestServer::Behaviour;
using xhttptest::xhttpProfile;

std::string frontName(Front front) {
    switch (front) {
    case Front::http1: return "HTTP/1.1";
    case Front::http1TLS: return "HTTP/1.1 over TLS";
    case Front::http2TLS: return "HTTP/2";
    case Front::http3: return "HTTP/3";
    }
    return "";
}

std::shared_ptr<XHTTPRequester> requesterFor(const ProxyTransportEndpoint& endpoint, double timeout) {
    switch (chooseXHTTPHTTPVersion(endpoint)) {
    case XHTTPHTTPVersion::http1_1: return std::make_shared<XHTTPHTTP1Requester>(endpoint, timeout, FrontProxyDialer(), nullptr);
    case XHTTPHTTPVersion::http3: {
        HTTP3ProxyConnection::Settings settings;
        settings.host = endpoint.host;
        settings.port = static_cast<uint16_t>(endpoint.port);
        settings.tls = endpoint.tls;
        settings.environment = ProxyCodecEnvironment::system();
        auto connection = blockOn(HTTP3ProxyConnection::open(std::move(settings), timeout, QUICProxyConnection::Sockets::platform()));
        // Not pooled: the connection goes with the tunnel's last stream.
        return std::make_shared<XHTTPHTTP3Requester>(connection, timeout, nullptr, nullptr, true);
    }
    case XHTTPHTTPVersion::http2: break;
    }
    auto session = blockOn(openHTTP2TransportSession(endpoint, [](std::string) {}, timeout, {}, nullptr));
    EXPECT_TRUE(session->reserveStream());
    return std::make_shared<XHTTPHTTP2Requester>(session, nullptr);
}

struct OpenedTunnel {
    std::shared_ptr<net::Connection> local;
    std::shared_ptr<ProxyLayerRecord> record = std::make_shared<ProxyLayerRecord>();
    std::shared_ptr<std::atomic<int>> ends = std::make_shared<std::atomic<int>>(0);

    std::string failure() const { return http2test::errorText(record->storedFailure()); }
};

OpenedTunnel openTunnel(const ProxyProfileDTO& profile, double timeout = 20,
                  std::optional<XHTTPDownloadRoute> route = std::nullopt) {
    const ProxyTransportEndpoint endpoint(profile);
    OpenedTunnel tunnel;
    auto ends = tunnel.ends;
    tunnel.local = blockOn(openXHTTPTunnel(requesterFor(endpoint, timeout), [ends] { ++*ends; }, {}, tunnel.record,
                                           endpoint, timeout, std::move(route)));
    return tunnel;
}

Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 131 + i / 251) & 0xff);
    return bytes;
}

// Writes everything while another thread reads back up to `expected` bytes (or to the end).
Bytes exchange(net::Connection& local, const Bytes& out, std::size_t expected) {
    Bytes in;
    std::thread reader([&] {
        while (in.size() < expected) {
            auto received = net::test::receive(local, 1, 65536);
            if (received.data) in.insert(in.end(), received.data->begin(), received.data->end());
            if (received.error || (received.isComplete && (!received.data || received.data->empty()))) break;
        }
    });
    for (std::size_t at = 0; at < out.size(); at += 65536) {
        const std::size_t size = std::min<std::size_t>(65536, out.size() - at);
        if (net::test::send(local, Bytes(out.begin() + long(at), out.begin() + long(at + size)))) break;
    }
    reader.join();
    return in;
}

// Until the local connection reports its end.
bool endsLocally(net::Connection& local) {
    for (int i = 0; i < 1000; ++i) {
        auto received = net::test::receive(local, 1, 65536);
        if (received.error || received.isComplete) return true;
    }
    return false;
}

class XHTTPTunnelModes : public ::testing::TestWithParam<std::tuple<Front, XHTTPMode>> {};

TEST_P(XHTTPTunnelModes, CarryAMebibyteBothWaysAndEndOnce) {
    const auto [front, mode] = GetParam();
    xhttptest::XHTTPTestServer server;
    const uint16_t port = server.addFront(front);
    OpenedTunnel tunnel = openTunnel(xhttpProfile(front, port, mode));
    const Bytes out = pattern(1 << 20);
    EXPECT_EQ(exchange(*tunnel.local, out, out.size()), out) << tunnel.failure();
    // The local side ends its output: stream modes end when the echo's download ends, packet-up at once.
    EXPECT_FALSE(net::test::send(*tunnel.local, std::nullopt, net::ContentContext::finalMessage, true));
    EXPECT_TRUE(endsLocally(*tunnel.local));
    EXPECT_TRUE(testsupport::eventually([&] { return tunnel.ends->load() == 1; }));
    EXPECT_EQ(tunnel.failure(), "(none)");
    EXPECT_EQ(server.problem(), "(none)");

    const auto requests = server.requests();
    const auto downloads = std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.method == "GET"; });
    EXPECT_EQ(downloads, mode == XHTTPMode::streamOne ? 0 : 1);
    for (const auto& request : requests) {
        EXPECT_EQ(request.http2, front == Front::http2TLS);
        EXPECT_EQ(request.http3, front == Front::http3);
        EXPECT_NE(request.headers.at("referer").find("/xhttp/?x_padding=X"), std::string::npos);
        if (request.method == "POST" && mode != XHTTPMode::packetUp) {
            EXPECT_EQ(request.headers.at("content-type"), "application/grpc");
        }
    }
    if (mode == XHTTPMode::packetUp) {
        // One MiB in posts of at most 1000000 bytes, numbered from 0 on the path after the session.
        const auto posts = std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.method == "POST"; });
        EXPECT_GE(posts, 2);
        EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const auto& r) { return r.target.ends_with("/1"); }));
    }
}

INSTANTIATE_TEST_SUITE_P(EveryFrontAndMode, XHTTPTunnelModes,
                         ::testing::Combine(::testing::Values(Front::http1, Front::http1TLS, Front::http2TLS,
                                                              Front::http3),
                                            ::testing::Values(XHTTPMode::packetUp, XHTTPMode::streamUp,
                                                              XHTTPMode::streamOne)),
                         [](const auto& info) {
                             std::string name = frontName(std::get<0>(info.param)) + "_" +
                                                std::string(rawValue(std::get<1>(info.param)));
                             std::erase_if(name, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); });
                             return name;
                         });

// What a misbehaving server makes of a tunnel: the failure the tunnel keeps first, once it has ended.
struct Misbehaviour {
    const char* name;
    Front front;
    XHTTPMode mode;
    Behaviour behaviour;
    std::string failure;  // a part of the recorded failure's text
};

TEST(XHTTPTunnel, AMisbehavingServerEndsTheTunnelWithItsReason) {
    Behaviour noContent;
    noContent.postStatus = 204;
    Behaviour resetPost;
    resetPost.resetPost = 0;
    Behaviour cutDownload;
    cutDownload.closeDownloadAfter = 1000;
    const std::vector<Misbehaviour> cases = {
        {"a 204 on a post", Front::http1, XHTTPMode::packetUp, noContent,
         "XHTTP: the server answered the upload 0 with 204"},
        // The posts run at once, each a stream of one HTTP/2 connection that takes its answer once its
        // own post is under way: on a busy machine a later post's answer may be taken first.
        {"a 204 on a post over HTTP/2", Front::http2TLS, XHTTPMode::packetUp, noContent, " with 204"},
        // Reset before its status: the post's bytes are lost, so the tunnel cannot go on.
        {"a post reset over HTTP/2", Front::http2TLS, XHTTPMode::packetUp, resetPost, "HTTP/2"},
        {"a post reset over HTTP/3", Front::http3, XHTTPMode::packetUp, resetPost,
         "HTTP/3: the connection to the server ended (the request stream: "},
        // Each post has a QUIC stream of its own: the answer to a later one may be read first.
        {"a 204 on a post over HTTP/3", Front::http3, XHTTPMode::packetUp, noContent, " with 204"},
        {"a post whose connection closes", Front::http1, XHTTPMode::packetUp, resetPost, "HTTP/1.1 connection"},
        // Its TLS stream ends without the server's close_notify: the download was cut, not ended.
        {"a download cut over HTTP/1.1", Front::http1TLS, XHTTPMode::packetUp, cutDownload,
         "XHTTP: the connection to the server ended (the HTTP/1.1 connection: TLS error -9816 (the server's TLS "
         "stream ended without its close_notify))"},
        {"a stream-one response cut over HTTP/2", Front::http2TLS, XHTTPMode::streamOne, cutDownload, "HTTP/2"},
    };
    for (const Misbehaviour& c : cases) {
        SCOPED_TRACE(c.name);
        xhttptest::XHTTPTestServer server("/xhttp", c.behaviour);
        OpenedTunnel tunnel = openTunnel(xhttpProfile(c.front, server.addFront(c.front), c.mode));
        const Bytes in = exchange(*tunnel.local, pattern(100000), 100000);
        EXPECT_LT(in.size(), 100000u);
        EXPECT_TRUE(testsupport::eventually([&] { return tunnel.ends->load() == 1; }));
        EXPECT_NE(tunnel.failure().find(c.failure), std::string::npos) << tunnel.failure();
    }
}

// The deadline runs on the tunnel's clock, moved past it once the tunnel waits for the answer. The same
// timeout bounds the real-time steps before that wait (the hand-over, dialling the server), so it is one
// that only a hang outlasts.
TEST(XHTTPTunnel, AServerThatNeverAnswersEndsTheTunnelAtItsDeadline) {
    constexpr double timeout = 60;
    // Outlive whatever of a tunnel still runs after the test.
    static std::deque<platform::runtime::testing::ManualClock> clocks;
    for (const Front front : {Front::http1, Front::http2TLS, Front::http3}) {
        SCOPED_TRACE(frontName(front));
        auto& clock = clocks.emplace_back();
        Behaviour stall;
        stall.stall = true;
        xhttptest::XHTTPTestServer server("/xhttp", stall);
        // The tunnel is granted only on the answer: the deadline fails the opening itself.
        const ProxyTransportEndpoint endpoint(xhttpProfile(front, server.addFront(front), XHTTPMode::streamUp));
        OpenedTunnel tunnel;
        auto ends = tunnel.ends;
        std::string refusal;
        auto opening = platform::runtime::Task<std::shared_ptr<net::Connection>>::spawn(
            platform::runtime::Executor::shared().executor(),
            openXHTTPTunnel(requesterFor(endpoint, timeout), [ends] { ++*ends; }, {}, tunnel.record, endpoint, timeout,
                            std::nullopt, clock));
        ASSERT_TRUE(testsupport::eventually([&] { return clock.pendingWakes() == 1; }));
        clock.advance(platform::runtime::Seconds(timeout));
        try {
            tunnel.local = blockOn(opening.value());
        } catch (const std::exception& e) {
            refusal = e.what();
        }
        EXPECT_FALSE(tunnel.local) << "granted";
        const std::string text =
            "XHTTP: the connection to the server ended (the server did not answer the download in time)";
        EXPECT_EQ(refusal, text);
        EXPECT_TRUE(testsupport::eventually([&] { return tunnel.ends->load() == 1; }));
        EXPECT_EQ(tunnel.failure(), text);
    }
}

TEST(XHTTPTunnel, TheDownloadComesFromItsOwnServer) {
    xhttptest::XHTTPTestServer server;
    const uint16_t uploads = server.addFront(Front::http1);
    const uint16_t downloads = server.addFront(Front::http2TLS);
    const std::string extra = xhttptest::downloadFrom(downloads);
    const ProxyProfileDTO profile = xhttpProfile(Front::http1, uploads, XHTTPMode::streamUp, extra);
    const auto downloadEndpoint = ProxyTransportEndpoint(profile).xhttpDownloadEndpoint();
    ASSERT_TRUE(downloadEndpoint);
    auto requester = requesterFor(*downloadEndpoint, 20);
    auto routeEnds = std::make_shared<std::atomic<int>>(0);
    XHTTPDownloadRoute route{requester, requester->queue(), XHTTPRequests::makeContext(*downloadEndpoint),
                             [routeEnds] { ++*routeEnds; }};
    OpenedTunnel tunnel = openTunnel(profile, 20, route);
    const Bytes out = pattern(300000);
    EXPECT_EQ(exchange(*tunnel.local, out, out.size()), out) << tunnel.failure();
    EXPECT_FALSE(net::test::send(*tunnel.local, std::nullopt, net::ContentContext::finalMessage, true));
    EXPECT_TRUE(endsLocally(*tunnel.local));
    EXPECT_TRUE(testsupport::eventually([&] { return tunnel.ends->load() == 1 && routeEnds->load() == 1; }));
    for (const auto& request : server.requests()) EXPECT_EQ(request.http2, request.method == "GET") << request.method;
}

TEST(XHTTPTunnel, UnusableSettingsFailBeforeAnyRequest) {
    xhttptest::XHTTPTestServer server;
    const uint16_t port = server.addFront(Front::http1);
    const struct {
        std::optional<std::string> extra;
        XHTTPMode mode;
        std::string text;
    } cases[] = {
        {R"({"xPaddingBytes": 0})", XHTTPMode::packetUp,
         R"(XHTTP: the XHTTP settings are not ones Muvelo reads (value("xPaddingBytes")))"},
        {"[1]", XHTTPMode::packetUp, "XHTTP: the XHTTP settings are not ones Muvelo reads (notJSON)"},
        {R"({"downloadSettings": {"network": "xhttp", "address": "d.test", "port": 443}})", XHTTPMode::streamOne,
         "XHTTP: the XHTTP settings are not ones Muvelo reads (downloadSettings in stream-one mode)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            openTunnel(xhttpProfile(Front::http1, port, c.mode, c.extra));
            ADD_FAILURE() << "the tunnel opened";
        } catch (const XHTTPError& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
        }
    }
    EXPECT_TRUE(server.requests().empty());
}

} // namespace
} // namespace muvelo
