// The connector's entry: the credential check, the dispatch by kind, and the SOCKS5 and HTTP CONNECT
// paths against dante, tinyproxy and stunnel in front of tinyproxy, and against small scripted peers.

#include "extension/connector/ProxyConnectFailure.h"
#include "extension/connector/ProxyConnector.h"
#include "extension/connector/ProxyConnectorPools.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/runtime/testing/ManualClock.h"
#include "shared/model/FrontProxyError.h"
#include "shared/model/ProxyCredentialError.h"
#include "shared/model/ProxyProfileDTO.h"
#include "shared/transport/HTTPProxyClient.h"
#include "shared/transport/ProxyTransportConnectionError.h"
#include "shared/transport/SOCKS5.h"
#include "shared/transport/TLSPeerVerification.h"
#include "tests/support/Caught.h"
#include "tests/support/Eventually.h"
#include "tests/support/ProxyServerPeers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace muvelo {
namespace {

namespace net = platform::net;
using platform::log::testing::LogCapture;
using transporttest::blockOn;
using transporttest::TcpPeer;
using transporttest::TempDir;

TimeoutSettings entryTimeouts(double handshake = 20) {
    TimeoutSettings t;
    t.tcpConnectTimeout = 20;
    t.socks5HandshakeTimeout = handshake;
    return t;
}

ProxyProfileDTO entryProfile(ProxyType type, uint16_t port) {
    ProxyProfileDTO p;
    p.id = UUID::random();
    p.name = "Office";
    p.type = type;
    p.host = "127.0.0.1";
    p.port = port;
    return p;
}

std::exception_ptr entryFailure(const std::function<void()>& body) {
    try {
        body();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

EstablishedConnection entryConnect(ProxyProfileDTO profile, uint16_t port, TimeoutSettings timeouts = entryTimeouts()) {
    ProxyConnectorPools pools;
    return blockOn(ProxyConnector::connect(std::move(profile), "127.0.0.1", port, timeouts, pools));
}

// A line through the tunnel comes back from the echo server behind it.
void expectEntryEcho(const EstablishedConnection& established) {
    const std::string line = "through the connector\n";
    ASSERT_FALSE(net::test::send(*established.connection, net::test::bytes(line)));
    std::string got(established.receivedAhead.begin(), established.receivedAhead.end());
    while (got.size() < line.size()) {
        auto r = net::test::receive(*established.connection, 1, 4096);
        ASSERT_FALSE(r.error);
        ASSERT_TRUE(r.data && !r.data->empty()) << "stream ended after " << got.size() << " bytes";
        got += net::test::text(r.data);
    }
    EXPECT_EQ(got, line);
}

bool entryLogHas(const LogCapture& capture, const std::string& text) {
    for (const auto& t : capture.texts())
        if (t == text) return true;
    return false;
}

bool entryLogHasPrefix(const LogCapture& capture, const std::string& prefix) {
    for (const auto& t : capture.texts())
        if (t.rfind(prefix, 0) == 0) return true;
    return false;
}

// Reads until the client goes; reports that it went.
struct EntrySilentPeer {
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
    TcpPeer peer{[ended = ended](int fd) {
        char buffer[512];
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
        ended->store(true);
    }};
};

#define MUVELO_REQUIRE_SERVER(server, name)                                                                     \
    if (!(server).process) GTEST_SKIP() << name " is not installed (scripts/setup installs it)";               \
    ASSERT_TRUE((server).running) << name " did not start"

TEST(ProxyConnectorEntry, UnreadablePasswordRefusedForEveryKindBeforeAnyWork) {
    for (ProxyType type : proxyTypeAllCases()) {
        SCOPED_TRACE(std::string(rawValue(type)));
        LogCapture capture("debug");
        ProxyProfileDTO profile = entryProfile(type, 1);
        profile.storedPasswordUnreadable = true;
        auto failure = entryFailure([&] { entryConnect(profile, 443); });
        EXPECT_EQ(classifyConnectError(failure), ProxyConnectFailureKind::passwordUnreadable);
        EXPECT_TRUE(capture.texts().empty());
    }
}

// Every kind has its opening now: the last two to get one fail on their missing credentials, never as a
// kind this build cannot open.
TEST(ProxyConnectorEntry, NoKindFailsAsUnavailable) {
    EntrySilentPeer silent;
    for (ProxyType type : {ProxyType::hysteria2, ProxyType::tuic}) {
        SCOPED_TRACE(std::string(rawValue(type)));
        auto failure = entryFailure([&] { entryConnect(entryProfile(type, silent.peer.port()), 443); });
        ASSERT_TRUE(failure);
        try {
            std::rethrow_exception(failure);
        } catch (const ProxyConnectorError& e) {
            EXPECT_NE(e.errorCase(), ProxyConnectorError::Case::kindUnavailable) << e.what();
        } catch (const std::exception& e) {
            const std::string text = e.what();
            EXPECT_TRUE(text.find("password") != std::string::npos || text.find("UUID") != std::string::npos) << text;
        }
    }
}

TEST(ProxyConnectorEntry, SOCKS5ThroughDante) {
    TempDir dir;
    transporttest::DanteServer dante(dir, false);
    MUVELO_REQUIRE_SERVER(dante, "dante-server");
    TcpPeer echo(transporttest::echoStream, 2);
    {
        LogCapture capture("info");
        auto established = entryConnect(entryProfile(ProxyType::socks5, dante.port), echo.port());
        EXPECT_TRUE(established.receivedAhead.empty());
        expectEntryEcho(established);
        established.connection->cancel();
        EXPECT_TRUE(entryLogHas(capture, "Connecting to SOCKS5 proxy 127.0.0.1:" + std::to_string(dante.port) +
                                             " (timeout: 20.0s)"));
        EXPECT_TRUE(entryLogHas(capture, "SOCKS5 tunnel established to 127.0.0.1:" + std::to_string(echo.port())));
    }
    // A destination dante cannot reach is the server's refusal: not the proxy's fault.
    auto refused = entryFailure([&] {
        entryConnect(entryProfile(ProxyType::socks5, dante.port), net::test::closedPort());
    });
    EXPECT_EQ(classifyConnectError(refused), ProxyConnectFailureKind::destinationRefused);
}

TEST(ProxyConnectorEntry, SOCKS5WithCredentialsThroughDante) {
    if (const std::string& why = transporttest::privateAccountsUnavailable(); !why.empty()) GTEST_SKIP() << why;
    TempDir dir;
    transporttest::DanteServer dante(dir, true);
    MUVELO_REQUIRE_SERVER(dante, "dante-server");
    TcpPeer echo(transporttest::echoStream);

    ProxyProfileDTO profile = entryProfile(ProxyType::socks5, dante.port);
    profile.username = transporttest::interopUser;
    profile.password = transporttest::interopPassword;
    auto established = entryConnect(profile, echo.port());
    expectEntryEcho(established);
    established.connection->cancel();

    struct Row {
        const char* name;
        std::optional<std::string> user, password;
        ProxyConnectFailureKind expected;
    };
    const Row rows[] = {
        {"wrong password", std::string(transporttest::interopUser), std::string("nope"),
         ProxyConnectFailureKind::authenticationFailed},
        {"no credentials", std::nullopt, std::nullopt, ProxyConnectFailureKind::authenticationRequired},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ProxyProfileDTO p = entryProfile(ProxyType::socks5, dante.port);
        p.username = r.user;
        p.password = r.password;
        EXPECT_EQ(classifyConnectError(entryFailure([&] { entryConnect(p, echo.port()); })), r.expected);
    }
}

TEST(ProxyConnectorEntry, HTTPConnectThroughTinyproxy) {
    TempDir dir;
    transporttest::TinyproxyServer proxy(dir);
    MUVELO_REQUIRE_SERVER(proxy, "tinyproxy");
    TcpPeer echo(transporttest::echoStream);

    ProxyProfileDTO profile = entryProfile(ProxyType::http, proxy.port);
    profile.username = "alice";
    profile.password = "s3cret";
    {
        LogCapture capture("info");
        auto established = entryConnect(profile, echo.port());
        expectEntryEcho(established);
        established.connection->cancel();
        EXPECT_TRUE(entryLogHas(capture, "Connecting to HTTP proxy 127.0.0.1:" + std::to_string(proxy.port) +
                                             " (timeout: 20.0s)"));
        EXPECT_TRUE(entryLogHas(capture, "HTTP tunnel established to 127.0.0.1:" + std::to_string(echo.port())));
    }
    struct Row {
        const char* name;
        std::optional<std::string> user, password;
        ProxyConnectFailureKind expected;
    };
    const Row rows[] = {
        {"wrong password", std::string("alice"), std::string("wrong"), ProxyConnectFailureKind::authenticationFailed},
        {"no credentials", std::nullopt, std::nullopt, ProxyConnectFailureKind::authenticationRequired},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ProxyProfileDTO p = entryProfile(ProxyType::http, proxy.port);
        p.username = r.user;
        p.password = r.password;
        EXPECT_EQ(classifyConnectError(entryFailure([&] { entryConnect(p, echo.port()); })), r.expected);
    }
}

TEST(ProxyConnectorEntry, HTTPSProxyThroughStunnel) {
    TempDir dir;
    transporttest::InteropPKI pki(dir);
    ASSERT_TRUE(pki.ok) << "openssl could not make the test certificates";
    transporttest::TinyproxyServer proxy(dir);
    MUVELO_REQUIRE_SERVER(proxy, "tinyproxy");
    transporttest::StunnelServer tls(dir, proxy.port, false);
    MUVELO_REQUIRE_SERVER(tls, "stunnel4");
    TcpPeer echo(transporttest::echoStream);

    ProxyProfileDTO profile = entryProfile(ProxyType::https, tls.port);
    profile.username = "alice";
    profile.password = "s3cret";
    profile.tls.serverName = "proxy.test";
    profile.tls.certificateSHA256 = TLSPeerVerification::certificateFingerprint(pki.serverDER);
    LogCapture capture("info");
    auto established = entryConnect(profile, echo.port());
    expectEntryEcho(established);
    established.connection->cancel();
    EXPECT_TRUE(entryLogHasPrefix(capture, "Connecting to HTTPS proxy 127.0.0.1:" + std::to_string(tls.port)));
    EXPECT_TRUE(entryLogHas(capture, "HTTPS tunnel established to 127.0.0.1:" + std::to_string(echo.port())));

    // Without the pin the self-signed server is refused by the transport, before any handshake.
    ProxyProfileDTO unpinned = profile;
    unpinned.tls.certificateSHA256.reset();
    auto e = entryFailure([&] { entryConnect(unpinned, echo.port()); });
    EXPECT_NO_THROW(testsupport::caught<ProxyTransportConnectionError>([&] { std::rethrow_exception(e); }));
}

// socks5TLS shares the SOCKS5 path and its lines; only the transport differs.
TEST(ProxyConnectorEntry, SOCKS5OverTLSThroughStunnelAndDante) {
    TempDir dir;
    transporttest::InteropPKI pki(dir);
    ASSERT_TRUE(pki.ok) << "openssl could not make the test certificates";
    transporttest::DanteServer dante(dir, false);
    MUVELO_REQUIRE_SERVER(dante, "dante-server");
    transporttest::StunnelServer tls(dir, dante.port, false);
    MUVELO_REQUIRE_SERVER(tls, "stunnel4");
    TcpPeer echo(transporttest::echoStream);

    ProxyProfileDTO profile = entryProfile(ProxyType::socks5TLS, tls.port);
    profile.tls.serverName = "proxy.test";
    profile.tls.certificateSHA256 = TLSPeerVerification::certificateFingerprint(pki.serverDER);
    LogCapture capture("info");
    auto established = entryConnect(profile, echo.port());
    EXPECT_TRUE(established.receivedAhead.empty());
    expectEntryEcho(established);
    established.connection->cancel();
    EXPECT_TRUE(entryLogHas(capture, "Connecting to SOCKS5 proxy 127.0.0.1:" + std::to_string(tls.port) +
                                         " (timeout: 20.0s)"));
    EXPECT_TRUE(entryLogHas(capture, "SOCKS5 tunnel established to 127.0.0.1:" + std::to_string(echo.port())));
}

#undef MUVELO_REQUIRE_SERVER

// Sends `answer` a byte each time the test calls sendNext(), whatever the client says, then reads until
// the client goes; stops once the client has gone.
struct EntryTricklePeer {
    struct Pace {
        std::mutex lock;
        std::condition_variable changed;
        std::size_t allowed = 0;
        bool stopped = false;
    };
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<Pace> pace = std::make_shared<Pace>();
    TcpPeer peer;
    explicit EntryTricklePeer(std::string answer)
        : peer([ended = ended, pace = pace, answer](int fd) {
              for (std::size_t i = 0; i < answer.size(); ++i) {
                  {
                      std::unique_lock guard(pace->lock);
                      pace->changed.wait(guard, [&] { return pace->allowed > i || pace->stopped; });
                      if (pace->allowed <= i) break;
                  }
                  if (::send(fd, &answer[i], 1, MSG_NOSIGNAL) != 1) break;
              }
              char buffer[512];
              while (::read(fd, buffer, sizeof buffer) > 0) {
              }
              ended->store(true);
          }) {}
    ~EntryTricklePeer() { stop(); }
    void sendNext() {
        {
            std::lock_guard guard(pace->lock);
            ++pace->allowed;
        }
        pace->changed.notify_all();
    }
    void stop() {
        {
            std::lock_guard guard(pace->lock);
            pace->stopped = true;
        }
        pace->changed.notify_all();
    }
};

TEST(ProxyConnectorEntry, HandshakeDeadlineCancelsTheConnection) {
    ProxyConnectorPools pools;
    namespace rt = platform::runtime;
    struct Row {
        const char* name;
        ProxyType type;
        double handshake;
        std::optional<std::string> trickled;  // the server's whole answer, a byte at a time; silent without
        std::optional<ProxyType> behind = std::nullopt;  // opened through the server as its front proxy
    };
    // A silent server: a handshake of 0 s fails at once, a short one when it passes. A server that
    // trickles a good answer a byte each quarter of the deadline fails too: the deadline is the whole
    // handshake's, not renewed by each byte. A proxy whose front is the silent server (its pool opens the
    // connection) fails at the front hop's handshake, within the opening's own timeouts and on its clock.
    // The clock moves only when the row moves it.
    const Row rows[] = {
        {"socks5, no time", ProxyType::socks5, 0, std::nullopt},
        {"socks5, negative", ProxyType::socks5, -1, std::nullopt},
        {"socks5, silent server", ProxyType::socks5, 0.2, std::nullopt},
        {"socks5, trickle", ProxyType::socks5, 1, std::string("\x05\x00\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38", 12)},
        {"http, no time", ProxyType::http, 0, std::nullopt},
        {"http, silent server", ProxyType::http, 0.2, std::nullopt},
        {"http, trickle", ProxyType::http, 1, std::string("HTTP/1.1 200 Connection established\r\n\r\n")},
        {"ssh behind a silent socks5 front", ProxyType::socks5, 0.2, std::nullopt, ProxyType::ssh},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::optional<EntrySilentPeer> quiet;
        std::optional<EntryTricklePeer> trickle;
        if (r.trickled) trickle.emplace(*r.trickled);
        else quiet.emplace();
        struct {
            TcpPeer& peer;
            std::shared_ptr<std::atomic<bool>> ended;
        } silent{trickle ? trickle->peer : quiet->peer, trickle ? trickle->ended : quiet->ended};
        ProxyProfileDTO profile = entryProfile(r.type, silent.peer.port());
        if (r.behind) {
            ProxyProfileDTO behind = entryProfile(*r.behind, 1);
            behind.name = "Behind";
            behind.username = "user";
            behind.password = "secret";
            behind.frontProxyID = profile.id;
            behind.front = ProxyFront(ProxyFront::Proxy{profile, {}});
            profile = std::move(behind);
        }
        LogCapture capture("info");
        rt::testing::ManualClock clock;
        auto ended = std::make_shared<std::atomic<bool>>(false);
        auto task = rt::Task<>::spawn(
            rt::Executor::shared().executor(),
            [&, ended, profile, timeouts = entryTimeouts(r.handshake)]()
                -> asio::awaitable<void> {
                struct MarkEnd {
                    std::shared_ptr<std::atomic<bool>> ended;
                    ~MarkEnd() { ended->store(true); }
                } mark{ended};
                co_await ProxyConnector::connect(profile, "127.0.0.1", 443, timeouts, pools, clock);
            });
        if (r.handshake > 0) {
            ASSERT_TRUE(testsupport::eventually([&] { return clock.pendingWakes() > 0; }));
            // The deadline's quarters, a byte of the answer before each when the server trickles.
            for (int quarter = 0; quarter < 4; ++quarter) {
                if (trickle) trickle->sendNext();
                clock.advance(rt::Seconds(r.handshake / 4));
            }
        }
        const bool endedInTime = testsupport::eventually([&] { return ended->load(); });
        if (trickle) trickle->stop();
        if (!endedInTime) task.cancel();
        EXPECT_TRUE(endedInTime) << "the handshake outlived its deadline";
        auto failure = entryFailure([&] { blockOn(task.value()); });
        EXPECT_EQ(classifyConnectError(failure),
                  r.behind ? ProxyConnectFailureKind::frontProxyFailed : ProxyConnectFailureKind::timedOut);
        if (r.behind) {
            const auto front = testsupport::caught<FrontProxyError>([&] { std::rethrow_exception(failure); });
            EXPECT_EQ(front.errorCase(), FrontProxyError::Case::frontFailed);
            EXPECT_EQ(front.detail(), SOCKS5Error(SOCKS5Error::Case::timeout).what());
        } else if (r.type == ProxyType::socks5)
            EXPECT_EQ(testsupport::caught<SOCKS5Error>([&] { std::rethrow_exception(failure); }).errorCase(),
                      SOCKS5Error::Case::timeout);
        else
            EXPECT_EQ(testsupport::caught<HTTPProxyError>([&] { std::rethrow_exception(failure); }).errorCase(),
                      HTTPProxyError::Case::timeout);
        // The server sees the connection end: no half-open proxy connection is left behind.
        platform::runtime::testsupport::waitUntil([&] { return silent.ended->load(); });
        EXPECT_FALSE(entryLogHasPrefix(capture, "SOCKS5 tunnel established"));
    }
}

TEST(ProxyConnectorEntry, RefusedProxyFailsInTheTransport) {
    LogCapture capture("debug");
    ProxyProfileDTO profile = entryProfile(ProxyType::socks5, net::test::closedPort());
    profile.outboundInterface = OutboundInterface{"lo", "Loopback", false};
    auto failure = entryFailure([&] { entryConnect(profile, 443); });
    EXPECT_NO_THROW(testsupport::caught<ProxyTransportConnectionError>([&] { std::rethrow_exception(failure); }));
    EXPECT_FALSE(entryLogHasPrefix(capture, "SOCKS5 tunnel established"));
    EXPECT_FALSE(entryLogHasPrefix(capture, "Proxy \"Office\""));
}

TEST(ProxyConnectorEntry, HTTPBytesAfterTheResponseHeadComeAhead) {
    TcpPeer proxy([](int fd) {
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head += c;
        TcpPeer::writeAll(fd, "HTTP/1.1 200 Connection established\r\n\r\nSSH-2.0-early\r\n");
        TcpPeer::readAll(fd);
    });
    auto established = entryConnect(entryProfile(ProxyType::http, proxy.port()), 22);
    EXPECT_EQ(std::string(established.receivedAhead.begin(), established.receivedAhead.end()), "SSH-2.0-early\r\n");
    established.connection->cancel();
}

} // namespace
} // namespace muvelo
