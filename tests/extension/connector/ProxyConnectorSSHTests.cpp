// SSH proxies through the connector against Debian's OpenSSH server on 127.0.0.1: flows become
// direct-tcpip channels of pooled connections, 32 to a connection; a host key that matches no pin is
// refused before any login.

#include "extension/connector/ProxyConnector.h"
#include "extension/connector/ProxyConnectorPools.h"
#include "platform/crypto/Digest.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/runtime/testing/ManualClock.h"
#include "shared/model/ProxyProfileDTO.h"
#include "shared/protocols/ssh/SSHConnection.h"
#include "shared/protocols/ssh/SSHError.h"
#include "tests/support/SSHLogin.h"
#include "tests/support/Eventually.h"
#include "tests/support/NetTestSupport.h"
#include "tests/support/ProxyServerPeers.h"
#include "tests/support/SSHServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>

namespace muvelo::ssh_connector_test {
namespace {

namespace net = platform::net;
using platform::log::testing::LogCapture;
using transporttest::blockOn;
using transporttest::SSHServer;
using transporttest::TempDir;
using testsupport::eventually;

TimeoutSettings generousTimeouts() {
    TimeoutSettings timeouts;
    timeouts.tcpConnectTimeout = 60;
    timeouts.socks5HandshakeTimeout = 60;
    return timeouts;
}

bool logHas(const LogCapture& capture, const std::string& text) {
    for (const auto& t : capture.texts())
        if (t == text) return true;
    return false;
}

std::string logText(const LogCapture& capture) {
    std::string all;
    for (const auto& t : capture.texts()) all += t + "\n";
    return all;
}

Bytes patterned(size_t size, uint32_t seed) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 131 + seed * 7) ^ (i >> 9));
    return bytes;
}

// Sends `sent`, then reads until as many bytes came back.
Bytes echoedThrough(net::Connection& connection, const Bytes& sent) {
    EXPECT_FALSE(net::test::send(connection, sent));
    Bytes got;
    while (got.size() < sent.size()) {
        auto r = net::test::receive(connection, 1, 1 << 16);
        if (r.error || !r.data || r.data->empty()) break;
        got.insert(got.end(), r.data->begin(), r.data->end());
    }
    return got;
}

class ProxyConnectorSSH : public ::testing::Test {
protected:
    void SetUp() override { startServer("yes"); }

    void startServer(const std::string& forwarding) {
        if (transporttest::executablePath({"sshd"}).empty())
            GTEST_SKIP() << "sshd is not installed (scripts/setup installs it)";
        dir.write("authorized_keys", ssh_test::authorizedLine(key) + "\n");
        server = std::make_unique<SSHServer>(
            dir, std::vector<std::string>{"AuthorizedKeysFile " + dir.file("authorized_keys"),
                                          "PermitRootLogin prohibit-password", "PasswordAuthentication no",
                                          "KbdInteractiveAuthentication no", "AllowTcpForwarding " + forwarding});
        ASSERT_TRUE(server->running) << server->log();
    }

    ProxyProfileDTO profile(std::vector<std::string> hostKeys) const {
        ProxyProfileDTO p;
        p.id = UUID::random();
        p.name = "SSH office";
        p.type = ProxyType::ssh;
        p.host = "127.0.0.1";
        p.port = server->port;
        p.username = ssh_test::currentUser();
        p.ssh = SSHOptions{std::move(hostKeys), false, key};
        return p;
    }
    ProxyProfileDTO pinnedProfile() const { return profile({SSHServer::hostKeys().publicLine("ed25519")}); }

    TempDir dir;
    ProxyKeyMaterial key = ssh_test::freshEd25519();
    std::unique_ptr<SSHServer> server;
};

TEST_F(ProxyConnectorSSH, AFlowReachesAnEchoAndAMiBComesBackWhole) {
    ProxyConnectorPools pools;
    LogCapture capture("info");
    net::test::TcpPeer echo(&net::test::TcpPeer::echo);
    auto established =
        blockOn(ProxyConnector::connect(pinnedProfile(), "127.0.0.1", echo.port(), generousTimeouts(), pools));
    ASSERT_TRUE(established.connection);
    const Bytes sent = patterned(1 << 20, 1);
    const Bytes got = echoedThrough(*established.connection, sent);
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_EQ(platform::crypto::SHA256::hash(got), platform::crypto::SHA256::hash(sent));
    established.connection->cancel();

    const std::string port = std::to_string(server->port);
    EXPECT_TRUE(eventually([&] {
        for (const auto& t : capture.texts())
            if (t.rfind("SSH connection ", 0) == 0 && t.find(" to 127.0.0.1:" + port + " authenticated") != std::string::npos)
                return true;
        return false;
    })) << logText(capture);
}

TEST_F(ProxyConnectorSSH, FortyConcurrentFlowsShareTwoConnections) {
    ProxyConnectorPools pools;
    LogCapture capture("info");
    constexpr int flows = 40;
    net::test::TcpPeer echo(&net::test::TcpPeer::echo, flows);
    const ProxyProfileDTO proxy = pinnedProfile();
    std::atomic<int> answered{0};
    std::vector<std::future<std::string>> results;
    for (int i = 0; i < flows; ++i) {
        results.push_back(std::async(std::launch::async, [&, i]() -> std::string {
            try {
                auto established =
                    blockOn(ProxyConnector::connect(proxy, "127.0.0.1", echo.port(), generousTimeouts(), pools));
                const Bytes sent = patterned(64 * 1024 + static_cast<size_t>(i), static_cast<uint32_t>(i));
                // Every flow stays open until the last one has its answer, so all forty are concurrent.
                const Bytes got = echoedThrough(*established.connection, sent);
                ++answered;
                eventually([&] { return answered.load() == flows; }, std::chrono::seconds(120));
                established.connection->cancel();
                return got == sent ? "ok" : "flow " + std::to_string(i) + " got other bytes";
            } catch (const std::exception& e) {
                return std::string("flow failed: ") + e.what();
            }
        }));
    }
    for (auto& result : results) {
        ASSERT_EQ(result.wait_for(std::chrono::seconds(180)), std::future_status::ready);
        const std::string outcome = result.get();
        EXPECT_EQ(outcome, "ok") << outcome << "\n" << logText(capture);
    }
    EXPECT_TRUE(logHas(capture, "SSH connection(s) for SSH office full (1); opening another")) << logText(capture);
}

TEST_F(ProxyConnectorSSH, ARefusedChannelFailsTheFlowAndLeavesTheConnectionForTheNext) {
    ProxyConnectorPools pools;
    server.reset();
    startServer("no");
    LogCapture capture("info");
    net::test::TcpPeer echo(&net::test::TcpPeer::echo);
    const ProxyProfileDTO proxy = pinnedProfile();
    // One more flow than a connection has channel places.
    for (int flow = 0; flow < 33; ++flow) {
        try {
            blockOn(ProxyConnector::connect(proxy, "127.0.0.1", echo.port(), generousTimeouts(), pools));
            ADD_FAILURE() << "the server forwards nothing, yet flow " << flow << " connected";
        } catch (const SSHError& error) {
            const auto* refused = std::get_if<SSHError::ChannelOpenFailed>(&error.value());
            ASSERT_TRUE(refused) << error.what();
            EXPECT_EQ(refused->reason.rawValue, 1u) << error.what();  // administratively prohibited
        }
    }
    // Each refusal gave its channel place back: every flow took the same connection.
    int openings = 0;
    for (const auto& t : capture.texts()) openings += t.rfind("Opening SSH connection ", 0) == 0;
    EXPECT_EQ(openings, 1) << logText(capture);
}

TEST_F(ProxyConnectorSSH, AHostKeyMatchingNoPinIsRefused) {
    ProxyConnectorPools pools;
    // A key of the type the server offers first, but not the server's.
    const ProxyKeyMaterial stranger = ssh_test::freshEd25519();
    ProxyProfileDTO proxy = profile({ssh_test::authorizedLine(stranger)});
    net::test::TcpPeer echo(&net::test::TcpPeer::echo);
    try {
        blockOn(ProxyConnector::connect(proxy, "127.0.0.1", echo.port(), generousTimeouts(), pools));
        ADD_FAILURE() << "connected despite the pin";
    } catch (const SSHError& error) {
        EXPECT_TRUE(error.is<SSHError::HostKeyMismatch>()) << error.what();
    }
}

// A server that never finishes the handshake, silent or sending its identification a byte every 100 ms
// (well within the wait each time), fails the flow once the opening's wait has passed: no byte renews it.
// The deadline runs on the connector's clock, moved past it once the handshake waits; the trickle goes on
// meanwhile and is still far from a whole banner.
TEST(ProxyConnectorSSHHostile, SilentAndTricklingServersFailAtTheHandshakeDeadline) {
    ProxyConnectorPools pools;
    // Outlive the pooled opening, which may still run after the test.
    static std::deque<platform::runtime::testing::ManualClock> clocks;
    for (const bool trickles : {false, true}) {
        SCOPED_TRACE(trickles ? "trickle" : "silent");
        auto& clock = clocks.emplace_back();
        net::test::TcpPeer server([trickles](int fd) {
            if (trickles && !net::test::TcpPeer::trickle(fd, "SSH-2.0-" + std::string(200, 'x') + "\r\n",
                                                         std::chrono::milliseconds(100)))
                return;
            net::test::TcpPeer::readAll(fd);
        });
        ProxyProfileDTO profile;
        profile.id = UUID::random();
        profile.name = "SSH hostile";
        profile.type = ProxyType::ssh;
        profile.host = "127.0.0.1";
        profile.port = server.port();
        profile.username = "nobody";
        profile.ssh = SSHOptions{{}, false, ssh_test::freshEd25519()};
        TimeoutSettings timeouts;
        timeouts.tcpConnectTimeout = 2;
        auto connecting = platform::runtime::Task<EstablishedConnection>::spawn(
            platform::runtime::Executor::shared().executor(),
            ProxyConnector::connect(profile, "127.0.0.1", 80, timeouts, pools, clock));
        ASSERT_TRUE(eventually([&] { return clock.pendingWakes() == 1; }));
        clock.advance(platform::runtime::Seconds(2));
        std::string failure;
        try {
            auto granted = blockOn(connecting.value());
            granted.connection->cancel();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        EXPECT_EQ(failure, std::string(SSHConnection::handshakeTimeoutError(2).what()));
    }
}

} // namespace
} // namespace muvelo::ssh_connector_test
