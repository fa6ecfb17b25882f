// AnyTLS through the connector against a small AnyTLS server behind stunnel on 127.0.0.1: flows reach the
// server's echo through a local hand-over, the second flow of the proxy reuses the first one's session,
// and a profile without a password, a destination AnyTLS cannot name or a hand-over with no time fail
// before any stream is opened, leaving the session to the next flow.

#include "extension/connector/ProxyConnector.h"
#include "extension/connector/ProxyConnectorPools.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/runtime/testing/ManualClock.h"
#include "shared/protocols/anytls/AnyTLSError.h"
#include "tests/support/AnyTLSTestServer.h"
#include "tests/support/Caught.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <optional>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <thread>
#include <string>
#include <vector>

namespace muvelo {
namespace {

using platform::log::testing::LogCapture;
using transporttest::AnyTLSServerSide;
using transporttest::AnyTLSTestServer;
using transporttest::blockOn;
using transporttest::InteropPKI;
using transporttest::TempDir;
using platform::runtime::testing::ManualClock;

// A clock that outlives the test: the pooled sessions made on it may still run after the test body.
ManualClock& lastingClock() {
    static std::deque<ManualClock> clocks;
    return clocks.emplace_back();
}

TimeoutSettings anytlsTimeouts() {
    TimeoutSettings timeouts;
    timeouts.tcpConnectTimeout = 20;
    timeouts.socks5HandshakeTimeout = 20;
    return timeouts;
}

void expectEcho(platform::net::Connection& connection, const std::string& line) {
    ASSERT_FALSE(platform::net::test::send(connection, testsupport::ascii(line)));
    std::string got;
    while (got.size() < line.size()) {
        auto r = platform::net::test::receive(connection, 1, 4096);
        ASSERT_FALSE(r.error);
        ASSERT_TRUE(r.data && !r.data->empty()) << "ended after " << got.size() << " bytes";
        got.append(r.data->begin(), r.data->end());
    }
    EXPECT_EQ(got, line);
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(ProxyConnectorAnyTLS, FlowsShareOneSessionInTurn) {
    ProxyConnectorPools pools;
    TempDir dir;
    InteropPKI pki(dir);
    ASSERT_TRUE(pki.ok) << "openssl could not make the test certificates";
    AnyTLSTestServer server(dir, pki, "pw-connector", transporttest::anytlsEchoScript);
    if (!server.hasStunnel()) GTEST_SKIP() << "stunnel4 is not installed (scripts/setup installs it)";
    ASSERT_TRUE(server.running()) << "stunnel did not start";
    const ProxyProfileDTO profile = server.profile("pw-connector");
    const std::string port = std::to_string(profile.port);

    LogCapture capture("proxy=info");
    {
        auto opening = ProxyConnector::connect(profile, "example.com", 80, anytlsTimeouts(), pools);
        auto first = blockOn(std::move(opening));
        expectEcho(*first.connection, "first flow\n");
        first.connection->cancel();
    }
    // The first flow's end gives its session back before the second flow asks.
    ASSERT_TRUE(testsupport::eventually([&] { return pools.anyTLS().idleCount() >= 1; }));
    {
        auto opening = ProxyConnector::connect(profile, "10.1.2.3", 443, anytlsTimeouts(), pools);
        auto second = blockOn(std::move(opening));
        expectEcho(*second.connection, "second flow\n");
        second.connection->cancel();
    }
    EXPECT_EQ(server.authenticated(), 1);
    const auto lines = capture.texts();
    EXPECT_TRUE(contains(lines, "Opening AnyTLS session 1 to 127.0.0.1:" + port + " for anytls-test (timeout: 20.0s)"));
    EXPECT_TRUE(contains(lines, "AnyTLS session 1 to 127.0.0.1:" + port + " ready"));
    EXPECT_TRUE(contains(lines, "AnyTLS stream established to example.com:80 via anytls-test"));
    EXPECT_TRUE(contains(lines, "AnyTLS session 1 of anytls-test reused"));
    EXPECT_TRUE(contains(lines, "AnyTLS stream established to 10.1.2.3:443 via anytls-test"));
    pools.anyTLS().closeAll();
}

TEST(ProxyConnectorAnyTLS, RefusalsBeforeAnyStream) {
    ProxyConnectorPools pools;
    TempDir dir;
    InteropPKI pki(dir);
    ASSERT_TRUE(pki.ok) << "openssl could not make the test certificates";
    AnyTLSTestServer server(dir, pki, "pw-connector", transporttest::anytlsEchoScript);
    if (!server.hasStunnel()) GTEST_SKIP() << "stunnel4 is not installed (scripts/setup installs it)";
    ASSERT_TRUE(server.running()) << "stunnel did not start";

    ProxyProfileDTO withoutPassword = server.profile("");
    auto missing = testsupport::caught<AnyTLSError>(
        [&] { blockOn(ProxyConnector::connect(withoutPassword, "example.com", 80, anytlsTimeouts(), pools)); });
    EXPECT_EQ(missing, AnyTLSError::passwordMissing());
    EXPECT_EQ(std::string(missing.what()), "AnyTLS: the proxy has no password");

    const ProxyProfileDTO profile = server.profile("pw-connector");
    auto tooLong = testsupport::caught<AnyTLSError>(
        [&] { blockOn(ProxyConnector::connect(profile, std::string(256, 'n'), 80, anytlsTimeouts(), pools)); });
    EXPECT_EQ(tooLong, AnyTLSError::destinationNameTooLong());
    ASSERT_TRUE(testsupport::eventually([&] { return pools.anyTLS().idleCount() == 1; }));
    TimeoutSettings noHandOver = anytlsTimeouts();
    noHandOver.socks5HandshakeTimeout = 0;
    // A zero deadline fires at once, but only after the hand-over has started: on a loaded machine the
    // hand-over can still win that race, so it is tried until the deadline wins.
    std::optional<AnyTLSError> handOver;
    for (int attempt = 0; attempt < 20 && !handOver; ++attempt) {
        try {
            auto won = blockOn(ProxyConnector::connect(profile, "example.com", 80, noHandOver, pools));
            won.connection->cancel();
            ASSERT_TRUE(testsupport::eventually([&] { return pools.anyTLS().idleCount() == 1; }));
        } catch (const AnyTLSError& e) {
            handOver = e;
        }
    }
    ASSERT_TRUE(handOver) << "the hand-over always beat a zero deadline";
    EXPECT_EQ(*handOver, AnyTLSError::bridgeFailed("the local hand-over did not connect in time"));
    // The session went back to the pool and carries the next flow.
    ASSERT_TRUE(testsupport::eventually([&] { return pools.anyTLS().idleCount() == 1; }));
    auto opening = ProxyConnector::connect(profile, "example.com", 80, anytlsTimeouts(), pools);
    auto flow = blockOn(std::move(opening));
    expectEcho(*flow.connection, "after a refusal\n");
    flow.connection->cancel();
    EXPECT_EQ(server.authenticated(), 1);
    EXPECT_EQ(server.rejected(), 0);
    pools.anyTLS().closeAll();
}

enum class AnyTLSHostility { silent, resetAtAccept, garbage, trickle };

void anytlsHostileServe(AnyTLSHostility hostility, int fd) {
    // The start of a first record announcing a ServerHello of 16,380 bytes, a byte every 100 ms.
    const std::string helloStart("\x16\x03\x03\x40\x00\x02\x00\x3f\xfc\x03\x03", 11);
    if (hostility == AnyTLSHostility::trickle &&
        !transporttest::TcpPeer::trickle(fd, helloStart + std::string(200, '\0'), std::chrono::milliseconds(100)))
        return;
    if (hostility == AnyTLSHostility::resetAtAccept) {
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        return;
    }
    if (hostility == AnyTLSHostility::garbage) transporttest::TcpPeer::writeAll(fd, "SSH-2.0-x\r\n");
    transporttest::TcpPeer::readAll(fd);
}

// The TLS handshake is the first answer of an AnyTLS server: a server that stays silent, resets at
// accept or babbles gets the app a failure reply, the silent one once the opening's wait has passed, as
// does one that trickles its answer, a byte well within that wait each time. The wait passes on the
// connector's clock, moved past it only for the servers that give no answer.
TEST(ProxyConnectorAnyTLS, HostileServersGetNoGrant) {
    ProxyConnectorPools pools;
    const struct {
        const char* name;
        AnyTLSHostility hostility;
    } rows[] = {
        {"silent", AnyTLSHostility::silent},
        {"reset at accept", AnyTLSHostility::resetAtAccept},
        {"garbage", AnyTLSHostility::garbage},
        {"a TLS answer trickled", AnyTLSHostility::trickle},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        transporttest::TcpPeer server([hostility = row.hostility](int fd) { anytlsHostileServe(hostility, fd); }, 4);
        ProxyProfileDTO profile;
        profile.id = UUID::random();
        profile.name = "hostile";
        profile.type = ProxyType::anytls;
        profile.host = "127.0.0.1";
        profile.port = server.port();
        profile.password = "pw";
        profile.tls.serverName = "proxy.test";
        TimeoutSettings timeouts;
        timeouts.tcpConnectTimeout = 2;
        timeouts.socks5HandshakeTimeout = 2;
        const bool waits = row.hostility == AnyTLSHostility::silent || row.hostility == AnyTLSHostility::trickle;
        ManualClock& clock = lastingClock();
        auto connecting = platform::runtime::Task<EstablishedConnection>::spawn(
            platform::runtime::Executor::shared().executor(),
            ProxyConnector::connect(profile, "example.com", 80, timeouts, pools, clock));
        if (waits) {
            ASSERT_TRUE(testsupport::eventually([&] { return clock.pendingWakes() == 1; }));
            clock.advance(platform::runtime::Seconds(2));
        }
        std::string refusal;
        try {
            auto granted = blockOn(connecting.value());
            granted.connection->cancel();
        } catch (const std::exception& e) {
            refusal = e.what();
        }
        EXPECT_NE(refusal, "") << "granted";
        if (row.hostility == AnyTLSHostility::silent || row.hostility == AnyTLSHostility::trickle)
            EXPECT_NE(refusal.find("timed out"), std::string::npos) << refusal;
    }
    pools.anyTLS().closeAll();
}

// The server's bytes after it took the stream, each a fault of its protocol: the app's connection fails
// (never ends cleanly, never hangs) and the proxy's log says what the server did. The silent and the
// trickling servers send no whole frame: the first one is due within the opening's wait of the app's
// first data, however many bytes come meanwhile.
TEST(ProxyConnectorAnyTLS, HostileFramesFailTheFlow) {
    ProxyConnectorPools pools;
    using Send = std::function<void(AnyTLSServerSide&, std::uint32_t)>;
    const auto confirmed = [](Send then) {
        return [then](AnyTLSServerSide& side, std::uint32_t id) {
            side.write(10, 0, std::string("v=2"));
            side.write(7, id);
            // After the app's first data. The server's close is its half-close, and it reads on until the
            // client goes: a close with the client's bytes unread would be a reset, and stunnel in front
            // of it would drop what was still on its way to the client.
            for (auto frame = side.next(); !frame || frame->command != 2 || frame->streamID != id; frame = side.next()) {
                if (!frame) return;
            }
            then(side, id);
            ::shutdown(side.fd(), SHUT_WR);
            transporttest::TcpPeer::readAll(side.fd());
        };
    };
    const auto header = [](std::uint8_t command, std::uint32_t id, std::size_t length) {
        return std::string{static_cast<char>(command), static_cast<char>(id >> 24), static_cast<char>(id >> 16),
                           static_cast<char>(id >> 8), static_cast<char>(id), static_cast<char>(length >> 8),
                           static_cast<char>(length)};
    };
    const struct {
        const char* name;
        Send send;
        std::string line;  // after "AnyTLS proxy \"anytls-test\": AnyTLS: "
        bool waits = false;  // the first answer's wait, on the connector's clock, passes
    } rows[] = {
        {"an unknown command", confirmed([](AnyTLSServerSide& s, std::uint32_t id) { s.write(11, id); }),
         "the server sent what is not an AnyTLS frame (command 11)"},
        {"a frame for a stream never opened",
         confirmed([](AnyTLSServerSide& s, std::uint32_t id) { s.write(2, id + 4, std::string("stray")); }),
         "the server sent what is not an AnyTLS frame (command 2 for stream 5, which was never opened)"},
        {"garbage after the confirmation",
         confirmed([](AnyTLSServerSide& s, std::uint32_t) {
             transporttest::TcpPeer::writeAll(s.fd(), "SSH-2.0-x\r\n");
             // Held open: the bytes alone must end the flow, not the close.
             transporttest::TcpPeer::readAll(s.fd());
         }),
         "the server sent what is not an AnyTLS frame (command 83)"},
        {"a length past the bytes that follow",
         confirmed([header](AnyTLSServerSide& s, std::uint32_t id) {
             transporttest::TcpPeer::writeAll(s.fd(), header(2, id, 65535) + std::string(100, 'x'));
         }),
         "the connection to the server ended (closed by the server inside a frame)"},
        {"a frame cut by the close",
         confirmed([header](AnyTLSServerSide& s, std::uint32_t id) {
             transporttest::TcpPeer::writeAll(s.fd(), header(2, id, 5) + "he");
         }),
         "the connection to the server ended (closed by the server inside a frame)"},
        {"silent", [](AnyTLSServerSide& s, std::uint32_t) { transporttest::TcpPeer::readAll(s.fd()); },
         "the server did not answer within 2 s", true},
        {"a frame trickled a byte at a time",
         [header](AnyTLSServerSide& s, std::uint32_t) {
             const std::string frame = header(10, 0, 200) + "v=2\n" + std::string(196, 'x');
             for (char c : frame) {
                 if (::send(s.fd(), &c, 1, MSG_NOSIGNAL) != 1) return;
                 std::this_thread::sleep_for(std::chrono::milliseconds(200));
             }
             transporttest::TcpPeer::readAll(s.fd());
         },
         "the server did not answer within 2 s", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        InteropPKI pki(dir);
        ASSERT_TRUE(pki.ok) << "openssl could not make the test certificates";
        const Send send = row.send;
        AnyTLSTestServer server(dir, pki, "pw-connector", [send](AnyTLSServerSide& side) {
            auto opening = side.acceptStream();
            if (opening) send(side, opening->streamID);
        });
        if (!server.hasStunnel()) GTEST_SKIP() << "stunnel4 is not installed (scripts/setup installs it)";
        ASSERT_TRUE(server.running()) << "stunnel did not start";
        TimeoutSettings timeouts = anytlsTimeouts();
        timeouts.socks5HandshakeTimeout = 2;
        LogCapture capture("info");
        ManualClock& clock = lastingClock();
        std::string failure;
        try {
            auto flow =
                blockOn(ProxyConnector::connect(
                        server.profile("pw-connector"), "example.com", 80, timeouts, pools, clock));
            // The server's frames may end the flow before the app has written.
            if (auto sent = platform::net::test::send(*flow.connection, testsupport::ascii("GET / HTTP/1.1\r\n\r\n")))
                failure = sent->readableText();
            if (row.waits) {
                // The stream's confirmation and the session's first answer, both due in 2 s.
                ASSERT_TRUE(testsupport::eventually([&] { return clock.pendingWakes() == 2; }));
                clock.advance(platform::runtime::Seconds(2));
            }
            while (failure.empty()) {
                auto r = platform::net::test::receive(*flow.connection, 1, 65536);
                if (r.error) {
                    failure = r.error->readableText();
                    break;
                }
                ASSERT_FALSE(r.isComplete || !r.data || r.data->empty()) << "ended cleanly";
            }
            flow.connection->cancel();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        EXPECT_NE(failure, "");
        const std::string line = "AnyTLS proxy \"anytls-test\": AnyTLS: " + row.line;
        EXPECT_TRUE(testsupport::eventually([&] { return contains(capture.texts(), line); })) << [&] {
            std::string all = line + "\nlogged:";
            for (const auto& text : capture.texts()) all += "\n" + text;
            return all;
        }();
        pools.anyTLS().closeAll();
    }
}

} // namespace
} // namespace muvelo
