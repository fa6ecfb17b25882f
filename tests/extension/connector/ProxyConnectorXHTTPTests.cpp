// The connector's XHTTP carriers against the tests' XHTTP server with VLESS behind it: flows over HTTP/1.1,
// HTTP/2 and HTTP/3, pooled HTTP/2 sessions and HTTP/3 connections shared within the XMUX limits, a
// download from a server of its own over HTTP/2 or HTTP/3, and settings refused before any dialling.

#include "extension/connector/ProxyConnector.h"
#include "extension/connector/ProxyConnectorPools.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/runtime/testing/ManualClock.h"
#include "tests/support/AcknowledgedTrickle.h"
#include "tests/support/Eventually.h"
#include "tests/support/NetTestSupport.h"
#include "tests/support/TcpPeer.h"
#include "tests/support/TransportTestSupport.h"
#include "tests/support/XHTTPTestServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace muvelo {
namespace {

namespace net = platform::net;
using Front = xhttptest::XHTTPTestServer::Front;

const char* const xhttpUserID = "5f1c2b3a-9d8e-4f70-8a61-0b2c3d4e5f60";

ProxyProfileDTO vlessOverXHTTP(Front front, uint16_t port, XHTTPMode mode, std::optional<std::string> extra = {}) {
    ProxyProfileDTO profile = xhttptest::xhttpProfile(front, port, mode, std::move(extra));
    profile.password = xhttpUserID;
    profile.vless = VLESSOptions{};
    return profile;
}

EstablishedConnection connected(const ProxyProfileDTO& profile, uint16_t destination, ProxyConnectorPools& pools) {
    TimeoutSettings timeouts;
    timeouts.tcpConnectTimeout = 30;
    return transporttest::blockOn(ProxyConnector::connect(profile, "127.0.0.1", destination, timeouts, pools));
}

// A pool lets go of its connections without closing them; a test that fills its HTTP/3 pool closes them
// before its servers go.
struct HTTP3PoolLeftEmpty {
    explicit HTTP3PoolLeftEmpty(ProxyConnectorPools& pools) : pools(pools) {}
    HTTP3PoolLeftEmpty(const HTTP3PoolLeftEmpty&) = delete;
    HTTP3PoolLeftEmpty& operator=(const HTTP3PoolLeftEmpty&) = delete;
    ~HTTP3PoolLeftEmpty() { pools.http3().closeAll(); }
    ProxyConnectorPools& pools;
};

// Sends the text and reads its echo back through the proxy.
std::string echoed(EstablishedConnection& established, const std::string& text) {
    EXPECT_FALSE(net::test::send(*established.connection, Bytes(text.begin(), text.end())));
    std::string back(established.receivedAhead.begin(), established.receivedAhead.end());
    while (back.size() < text.size()) {
        auto received = net::test::receive(*established.connection, 1, 65536);
        if (!received.data || received.data->empty()) break;
        back.append(received.data->begin(), received.data->end());
    }
    return back;
}

TEST(ProxyConnectorXHTTP, VLESSFlowsOverEachHTTPVersion) {
    ProxyConnectorPools pools;
    const HTTP3PoolLeftEmpty emptied(pools);
    platform::net::test::TcpPeer destination(&platform::net::test::TcpPeer::echo, 6);
    const struct {
        Front front;
        XHTTPMode mode;
        const char* stack;
    } cases[] = {
        {Front::http1, XHTTPMode::auto_, "TCP, XHTTP packet-up"},
        {Front::http1TLS, XHTTPMode::streamUp, "TLS, XHTTP stream-up"},
        {Front::http2TLS, XHTTPMode::streamOne, "TLS, XHTTP stream-one"},
        {Front::http3, XHTTPMode::packetUp, "TLS, XHTTP packet-up"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stack);
        xhttptest::XHTTPTestServer server("/xhttp", {}, xhttptest::XHTTPTestServer::Application::vless, xhttpUserID);
        const ProxyProfileDTO profile = vlessOverXHTTP(c.front, server.addFront(c.front), c.mode);
        platform::log::testing::LogCapture capture("info");
        EstablishedConnection established = connected(profile, destination.port(), pools);
        ASSERT_TRUE(established.connection);
        EXPECT_EQ(echoed(established, "through XHTTP"), "through XHTTP") << server.problem();
        const auto texts = capture.texts();
        EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const std::string& line) {
            return line.find(std::string("(") + c.stack + ", timeout: 30.0s)") != std::string::npos;
        }));
        established.connection->cancel();
        EXPECT_EQ(server.problem(), "(none)");
    }
}

TEST(ProxyConnectorXHTTP, PooledCarriersAreSharedWithinTheXMUXLimits) {
    ProxyConnectorPools pools;
    const HTTP3PoolLeftEmpty emptied(pools);
    platform::net::test::TcpPeer destination(&platform::net::test::TcpPeer::echo, 8);
    const struct {
        Front front;
        std::optional<std::string> extra;
        int connections;
    } cases[] = {
        // The default limits let both ride one session or connection; "maxConcurrency" 1 allows one
        // tunnel at a time on each.
        {Front::http2TLS, std::nullopt, 1},
        {Front::http2TLS, R"({"xmux": {"maxConcurrency": 1}})", 2},
        {Front::http3, std::nullopt, 1},
        {Front::http3, R"({"xmux": {"maxConcurrency": 1}})", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.front == Front::http3 ? "HTTP/3, " : "HTTP/2, ") +
                     c.extra.value_or("no limits configured"));
        xhttptest::XHTTPTestServer server("/xhttp", {}, xhttptest::XHTTPTestServer::Application::vless, xhttpUserID);
        const ProxyProfileDTO profile =
            vlessOverXHTTP(c.front, server.addFront(c.front), XHTTPMode::streamOne, c.extra);
        EstablishedConnection first = connected(profile, destination.port(), pools);
        EstablishedConnection second = connected(profile, destination.port(), pools);
        EXPECT_EQ(echoed(first, "one"), "one");
        EXPECT_EQ(echoed(second, "two"), "two");
        EXPECT_EQ(server.connections(), c.connections);
        first.connection->cancel();
        second.connection->cancel();
    }
}

TEST(ProxyConnectorXHTTP, TheDownloadComesFromAServerOfItsOwn) {
    ProxyConnectorPools pools;
    const HTTP3PoolLeftEmpty emptied(pools);
    platform::net::test::TcpPeer destination(&platform::net::test::TcpPeer::echo, 2);
    for (const Front downloadFront : {Front::http2TLS, Front::http3}) {
        const bool overHTTP3 = downloadFront == Front::http3;
        SCOPED_TRACE(overHTTP3 ? "over HTTP/3" : "over HTTP/2");
        xhttptest::XHTTPTestServer server("/xhttp", {}, xhttptest::XHTTPTestServer::Application::vless, xhttpUserID);
        const uint16_t uploads = server.addFront(Front::http1);
        const uint16_t downloads = server.addFront(downloadFront);
        std::string extra = xhttptest::downloadFrom(downloads);
        if (overHTTP3) extra.replace(extra.find(R"("serverName")"), 0, R"("alpn": ["h3"], )");
        platform::log::testing::LogCapture capture("info");
        EstablishedConnection established =
            connected(vlessOverXHTTP(Front::http1, uploads, XHTTPMode::streamUp, extra), destination.port(), pools);
        EXPECT_EQ(echoed(established, "split"), "split") << server.problem();
        const auto texts = capture.texts();
        EXPECT_NE(std::find(texts.begin(), texts.end(), "Lab: XHTTP download from 127.0.0.1:" + std::to_string(downloads)),
                  texts.end());
        for (const auto& request : server.requests()) {
            EXPECT_EQ(overHTTP3 ? request.http3 : request.http2, request.method == "GET") << request.method;
        }
        established.connection->cancel();
    }
}

TEST(ProxyConnectorXHTTP, UnusableSettingsAreRefusedBeforeAnyDialling) {
    ProxyConnectorPools pools;
    const uint16_t nobody = net::test::closedPort();
    try {
        connected(vlessOverXHTTP(Front::http1, nobody, XHTTPMode::packetUp, R"({"scMaxEachPostBytes": 0})"), 1, pools);
        ADD_FAILURE() << "connected";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), R"(XHTTP: the XHTTP settings are not ones Muvelo reads (value("scMaxEachPostBytes")))");
    }
}

enum class XHTTPHostility { silent, resetAtAccept, garbage, trickle };

// Reads up to the end of a request's head; false when the client went first.
bool xhttpHeadRead(int fd) {
    std::string head;
    char c = 0;
    while (head.size() < 65536 && head.find("\r\n\r\n") == std::string::npos) {
        if (::read(fd, &c, 1) != 1) return false;
        head.push_back(c);
    }
    return true;
}

// `trickled` counts the bytes a trickling server got across.
void xhttpHostileServe(XHTTPHostility hostility, int fd, std::atomic<int>& headsRead, std::atomic<int>& trickled) {
    if (hostility == XHTTPHostility::resetAtAccept) {
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        return;
    }
    if (hostility == XHTTPHostility::garbage) platform::net::test::TcpPeer::writeAll(fd, "SSH-2.0-x\r\n");
    if (xhttpHeadRead(fd)) ++headsRead;
    // A good answer, a byte every quarter second: its status line alone takes longer than the steps the
    // test's clock moves between them.
    if (hostility == XHTTPHostility::trickle &&
        !testsupport::acknowledgedTrickle(fd,
                                          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: "
                                          "no-store\r\nTransfer-Encoding: chunked\r\n\r\n",
                                          std::chrono::milliseconds(250), trickled))
        return;
    platform::net::test::TcpPeer::readAll(fd);
}

// A clock of its own for one opening. Each outlives the late wake-ups and completions of its connections.
platform::runtime::testing::ManualClock& xhttpClock() {
    static std::deque<platform::runtime::testing::ManualClock> clocks;
    return clocks.emplace_back();
}

// The server answers the download before any data: no grant before that answer. A server that resets at
// accept, babbles or stays silent gets a failure reply; the silent one once the answer's deadline passed.
TEST(ProxyConnectorXHTTP, HostileServersGetNoGrant) {
    ProxyConnectorPools pools;
    const struct {
        const char* name;
        XHTTPMode mode;
        XHTTPHostility hostility;
        int heads;  // the requests the client sends before it waits for the answer
    } rows[] = {
        {"packet-up, silent", XHTTPMode::packetUp, XHTTPHostility::silent, 1},
        {"packet-up, reset at accept", XHTTPMode::packetUp, XHTTPHostility::resetAtAccept, 0},
        {"packet-up, garbage", XHTTPMode::packetUp, XHTTPHostility::garbage, 1},
        {"stream-up, silent", XHTTPMode::streamUp, XHTTPHostility::silent, 2},
        {"stream-up, garbage", XHTTPMode::streamUp, XHTTPHostility::garbage, 2},
        {"packet-up, trickle", XHTTPMode::packetUp, XHTTPHostility::trickle, 1},
    };
    // The rows run side by side.
    std::vector<std::unique_ptr<platform::net::test::TcpPeer>> servers;
    std::vector<std::unique_ptr<std::atomic<int>>> headsRead;
    // Each row's server's trickled bytes; shared with the server, whose thread may outlive the row.
    std::vector<std::shared_ptr<std::atomic<int>>> trickled;
    std::vector<std::future<std::string>> refusals;
    std::vector<platform::runtime::testing::ManualClock*> clocks;
    for (const auto& row : rows) {
        auto& heads = *headsRead.emplace_back(std::make_unique<std::atomic<int>>(0));
        auto across = trickled.emplace_back(std::make_shared<std::atomic<int>>(0));
        servers.push_back(std::make_unique<platform::net::test::TcpPeer>(
            [hostility = row.hostility, &heads, across](int fd) { xhttpHostileServe(hostility, fd, heads, *across); }, 8));
        const ProxyProfileDTO profile = vlessOverXHTTP(Front::http1, servers.back()->port(), row.mode);
        auto& clock = *clocks.emplace_back(&xhttpClock());
        refusals.push_back(std::async(std::launch::async, [profile, &clock, &pools] {
            TimeoutSettings timeouts;
            timeouts.tcpConnectTimeout = 2;
            try {
                EstablishedConnection granted =
                    transporttest::blockOn(ProxyConnector::connect(profile, "example.com", 80, timeouts, pools, clock));
                granted.connection->cancel();
            } catch (const std::exception& e) {
                return std::string(e.what());
            }
            return std::string();
        }));
    }
    // Once the server has read every request the client sends first, the answer's deadline is the one
    // wake-up left; the clocks of the rows that may hear nothing to end them then move to it. The trickling row's clock moves in steps
    // shorter than the deadline, with bytes arriving between them: a deadline that each byte renewed
    // would never pass, one that passed early would end the row before 2 s. A babbling server's clock
    // never moves: what it says must end its row, and moving its clock would race the client's read.
    const auto ready = [&](std::size_t i) { return refusals[i].wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    std::vector<std::size_t> trickling;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        if (rows[i].heads == 0 || rows[i].hostility == XHTTPHostility::garbage) continue;
        ASSERT_TRUE(testsupport::eventually([&] {
            return ready(i) || (*headsRead[i] == rows[i].heads && clocks[i]->pendingWakes() == 1);
        })) << rows[i].name << ": " << clocks[i]->pendingWakes() << " wake-ups armed";
        if (rows[i].hostility == XHTTPHostility::trickle) trickling.push_back(i);
        else clocks[i]->advance(platform::runtime::Seconds(2));
    }
    // Before each step every trickling server has got one more byte across (or its row is over).
    const auto oneMoreByteEach = [&] {
        for (std::size_t i : trickling) {
            const int before = trickled[i]->load();
            ASSERT_TRUE(testsupport::eventually([&] { return trickled[i]->load() > before || ready(i); })) << rows[i].name;
        }
    };
    for (int step = 0; step < 3; ++step) {
        oneMoreByteEach();
        for (std::size_t i : trickling) clocks[i]->advance(platform::runtime::Seconds(0.5));
    }
    oneMoreByteEach();
    for (std::size_t i : trickling) {
        EXPECT_FALSE(ready(i)) << rows[i].name << ": ended before the answer's deadline";
        clocks[i]->advance(platform::runtime::Seconds(1));
    }
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& row = rows[i];
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(testsupport::eventually([&] { return ready(i); })) << "still opening";
        const std::string refusal = refusals[i].get();
        EXPECT_NE(refusal, "") << "granted";
        if (row.hostility == XHTTPHostility::silent || row.hostility == XHTTPHostility::trickle) {
            EXPECT_NE(refusal.find("did not answer the download in time"), std::string::npos) << refusal;
        }
        // A babbling server is refused by what it says, not at the deadline.
        if (row.hostility == XHTTPHostility::garbage)
            EXPECT_NE(refusal.find("a response that is not HTTP/1.1"), std::string::npos) << refusal;
    }
}

} // namespace
} // namespace muvelo
