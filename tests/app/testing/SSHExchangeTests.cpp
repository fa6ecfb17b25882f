// The SSH latency exchange: its configuration, the channel limit, a handshake that never comes in
// virtual time, and Debian's sshd on 127.0.0.1 with forwarding allowed or not. After every outcome
// the test's own connection to the server has been closed.
#include "app/reachability/SSHProxySession.h"
#include "app/testing/LatencyFailure.h"
#include "app/testing/latency/LatencyError.h"
#include "app/testing/latency/SessionExchanges.h"
#include "platform/runtime/testing/ManualClock.h"
#include "shared/model/ProxyCodecEnvironment.h"
#include "shared/protocols/ssh/SSHError.h"
#include "shared/protocols/vless/VLESSEncryptionSessions.h"
#include "tests/support/Eventually.h"
#include "tests/support/RuntimeTestSupport.h"
#include "tests/support/SSHLogin.h"
#include "tests/support/SSHServer.h"
#include "tests/support/TcpPeer.h"
#include "tests/support/TransportTestSupport.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <future>
#include <mutex>

namespace muvelo {
namespace {

using namespace std::chrono_literals;
using platform::runtime::testing::ManualClock;
using platform::runtime::testsupport::blockOn;
using SSHTcpPeer = platform::net::test::TcpPeer;
namespace tt = transporttest;

// Answers every request head with 204 on a kept connection.
void sshWeb204(int fd) {
    std::string held;
    char c;
    while (::recv(fd, &c, 1, 0) == 1) {
        held.push_back(c);
        if (held.size() >= 4 && held.compare(held.size() - 4, 4, "\r\n\r\n") == 0) {
            static constexpr std::string_view reply = "HTTP/1.1 204 No Content\r\n\r\n";
            ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            held.clear();
        }
    }
}

// The live dialer, keeping every connection it opened so that a test can see them closed.
class KeepingDialer final : public latency::ExchangeDialer {
public:
    const std::unique_ptr<latency::ExchangeDialer> live = latency::ExchangeDialer::live(nullptr);
    asio::awaitable<std::shared_ptr<platform::net::Connection>> open(ProxyTransportEndpoint endpoint,
                                                                     ProxyTransportConnection::Protocols protocols,
                                                                     std::shared_ptr<ProxyLayerRecord> record,
                                                                     double timeout) override {
        auto connection = co_await live->open(std::move(endpoint), std::move(protocols), std::move(record), timeout);
        std::lock_guard guard(lock);
        opened.push_back(connection);
        co_return connection;
    }
    // Every connection opened has been cancelled (or failed).
    bool allClosed() {
        std::lock_guard guard(lock);
        for (const auto& c : opened)
            if (c->state().kind != platform::net::ConnectionState::Kind::cancelled &&
                c->state().kind != platform::net::ConnectionState::Kind::failed)
                return false;
        return true;
    }
    std::size_t count() {
        std::lock_guard guard(lock);
        return opened.size();
    }

private:
    std::mutex lock;
    std::vector<std::shared_ptr<platform::net::Connection>> opened;
};

ProxyTransportEndpoint sshEndpointAt(std::uint16_t port, std::optional<ProxyKeyMaterial> key) {
    ProxyProfileDTO profile;
    profile.id = UUID::random();
    profile.type = ProxyType::ssh;
    profile.host = "127.0.0.1";
    profile.port = port;
    ProxyTransportEndpoint endpoint(profile);
    endpoint.ssh = SSHOptions{};
    endpoint.ssh->acceptsAnyHostKey = true;
    endpoint.ssh->privateKey = std::move(key);
    return endpoint;
}

std::exception_ptr sshExchangeAt(KeepingDialer& dialer, ProxyTransportEndpoint endpoint, std::uint16_t webPort,
                                 platform::runtime::Clock& clock, std::optional<latency::ExchangeRounds>* rounds = nullptr) {
    try {
        auto r = blockOn(latency::exchange(dialer, "http://127.0.0.1:" + std::to_string(webPort) + "/generate_204",
                                           std::move(endpoint), ssh_test::currentUser(), std::nullopt,
                                           std::make_shared<VLESSEncryptionSessions>(), clock));
        if (rounds) *rounds = r;
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

std::optional<SSHError> sshErrorOf(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const SSHError& e) {
        return e;
    } catch (...) {
    }
    return std::nullopt;
}

TEST(SSHExchange, TheConfigurationOfAProxyWithoutNameOptionsOrPassword) {
    const SSHClientConfiguration bare = sshsession::configuration(std::nullopt, std::nullopt, std::string());
    EXPECT_EQ(bare.user, "");
    EXPECT_FALSE(bare.password.has_value()) << "an empty password is none";
    EXPECT_FALSE(bare.privateKey.has_value());
    EXPECT_TRUE(bare.pinnedHostKeys.empty());
    EXPECT_FALSE(bare.acceptsAnyHostKey);
    EXPECT_EQ(bare.purpose, SSHClientConfiguration::Purpose::session);
    EXPECT_EQ(bare.rekeyLimits.bytes, 1'073'741'824u);
    EXPECT_EQ(bare.rekeyLimits.interval, 3600);
    const SSHClientConfiguration named = sshsession::configuration(SSHOptions{}, std::string("alice"), std::string("pw"));
    EXPECT_EQ(named.user, "alice");
    ASSERT_TRUE(named.password.has_value());
}

TEST(SSHExchange, TheThirtyThirdChannelIsRefusedAndTheConnectionClosed) {
    // A plain connection to a listener that says nothing: the reservations need no handshake.
    SSHTcpPeer listener([](int fd) {
        char c;
        while (::recv(fd, &c, 1, 0) > 0) {}
    });
    auto transport = blockOn(latency::ExchangeDialer::live(nullptr)->open(sshEndpointAt(listener.port(), std::nullopt), {}, nullptr, 10));
    auto session = std::make_unique<SSHClientSession>(sshsession::configuration(std::nullopt, std::string("u"), std::string("p")));
    auto connection = sshsession::connection(transport, std::move(session));
    for (int i = 0; i < 32; ++i) ASSERT_NO_THROW(latency::reserveTestChannel(*connection)) << i;
    EXPECT_FALSE(connection->isClosed());
    try {
        latency::reserveTestChannel(*connection);
        ADD_FAILURE() << "a 33rd channel was reserved";
    } catch (const SSHError& e) {
        EXPECT_EQ(e, SSHError::connectionClosed("no channel could be opened"));
    }
    EXPECT_TRUE(testsupport::eventually([&] { return connection->isClosed(); }));
}

TEST(SSHExchange, AServerThatNeverIdentifiesItselfTimesOutAfterTenSecondsOfTheClockAndIsClosed) {
    std::promise<void> accepted;
    SSHTcpPeer silent([&](int fd) {
        accepted.set_value();
        char c;
        while (::recv(fd, &c, 1, 0) > 0) {}
    });
    KeepingDialer dialer;
    // Outlives the late completions of the abandoned connection.
    static ManualClock clock;
    auto running = std::async(std::launch::async, [&] {
        return sshExchangeAt(dialer, sshEndpointAt(silent.port(), ssh_test::freshEd25519()), 9, clock);
    });
    accepted.get_future().wait();
    // The handshake's deadline is the one wake the exchange arms on the clock; it is armed once the
    // client has its connection, after the server's accept.
    ASSERT_TRUE(testsupport::eventually([&] { return clock.pendingWakes() > 0; }));
    EXPECT_EQ(clock.timeUntilNextWake(), std::optional<std::chrono::nanoseconds>(10s)) << "on the clock handed in";
    clock.advance(platform::runtime::Seconds(9.9));
    EXPECT_EQ(clock.pendingWakes(), 1u) << "the handshake ended before its deadline";
    clock.advance(platform::runtime::Seconds(0.1));
    ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
    const auto error = sshErrorOf(running.get());
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, SSHConnection::handshakeTimeoutError(10));
    EXPECT_TRUE(testsupport::eventually([&] { return dialer.allClosed(); }));
}

struct ExchangeSSHD {
    tt::TempDir dir;
    ProxyKeyMaterial key = ssh_test::freshEd25519();
    std::unique_ptr<tt::SSHServer> server;
    explicit ExchangeSSHD(bool forwarding) {
        dir.write("authorized_keys", ssh_test::authorizedLine(key) + "\n");
        server = std::make_unique<tt::SSHServer>(
            dir, std::vector<std::string>{"AuthorizedKeysFile " + dir.file("authorized_keys"),
                                          "PermitRootLogin prohibit-password", "PasswordAuthentication no",
                                          "KbdInteractiveAuthentication no",
                                          forwarding ? "AllowTcpForwarding yes" : "AllowTcpForwarding no"});
    }
};

TEST(SSHExchangePeers, SSHDGivesBothRoundsAndEveryFailureClosesTheConnection) {
    ExchangeSSHD sshd(true);
    if (!sshd.server->process) GTEST_SKIP() << "sshd is not installed (scripts/setup installs openssh-server)";
    ASSERT_TRUE(sshd.server->running) << sshd.server->log();
    SSHTcpPeer web(sshWeb204, 2);
    auto& clock = platform::runtime::Clock::system();

    KeepingDialer good;
    std::optional<latency::ExchangeRounds> rounds;
    const auto failure = sshExchangeAt(good, sshEndpointAt(sshd.server->port, sshd.key), web.port(), clock, &rounds);
    EXPECT_EQ(failure, nullptr) << LatencyFailure::classify(failure, "the proxy").technicalDetail.value_or("")
                                << sshd.server->log();
    ASSERT_TRUE(rounds.has_value());
    EXPECT_TRUE(rounds->reused.has_value()) << "the kept channel carries the second request";
    EXPECT_EQ(good.count(), 1u);
    EXPECT_TRUE(testsupport::eventually([&] { return good.allClosed(); }));

    // A web server that closes after its first reply: a time, and no second round.
    SSHTcpPeer closing([](int fd) {
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
        static constexpr std::string_view reply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    });
    KeepingDialer once;
    std::optional<latency::ExchangeRounds> first;
    EXPECT_EQ(sshExchangeAt(once, sshEndpointAt(sshd.server->port, sshd.key), closing.port(), clock, &first), nullptr);
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(first->reused.has_value());
    EXPECT_TRUE(testsupport::eventually([&] { return once.allClosed(); }));

    struct Case {
        const char* name;
        ProxyTransportEndpoint endpoint;
    };
    ProxyTransportEndpoint pinned = sshEndpointAt(sshd.server->port, sshd.key);
    pinned.ssh->acceptsAnyHostKey = false;
    pinned.ssh->hostKeys = {"SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"};
    const Case cases[] = {
        {"another key", sshEndpointAt(sshd.server->port, ssh_test::freshEd25519())},
        {"a pin the host key does not match", pinned},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeepingDialer dialer;
        const auto error = sshErrorOf(sshExchangeAt(dialer, c.endpoint, web.port(), clock));
        EXPECT_TRUE(error.has_value());
        EXPECT_EQ(dialer.count(), 1u);
        EXPECT_TRUE(testsupport::eventually([&] { return dialer.allClosed(); }));
    }
}

TEST(SSHExchangePeers, AServerThatRefusesTheChannelGivesTheChannelErrorAndIsClosed) {
    ExchangeSSHD sshd(false);
    if (!sshd.server->process) GTEST_SKIP() << "sshd is not installed (scripts/setup installs openssh-server)";
    ASSERT_TRUE(sshd.server->running) << sshd.server->log();
    KeepingDialer dialer;
    const auto failure = sshExchangeAt(dialer, sshEndpointAt(sshd.server->port, sshd.key), 9,
                                       platform::runtime::Clock::system());
    const auto error = sshErrorOf(failure);
    ASSERT_TRUE(error.has_value()) << LatencyFailure::classify(failure, "the proxy").technicalDetail.value_or("");
    EXPECT_TRUE(std::holds_alternative<SSHError::ChannelOpenFailed>(error->value()))
        << LatencyFailure::classify(failure, "the proxy").technicalDetail.value_or("");
    EXPECT_TRUE(testsupport::eventually([&] { return dialer.allClosed(); }));
}

TEST(SSHExchange, AnUnusableKeyFailsBeforeAnyDial) {
    SSHTcpPeer never([](int) { ADD_FAILURE() << "the exchange dialled"; });
    KeepingDialer dialer;
    ProxyKeyMaterial broken{ProxyKeyMaterial::Kind::ed25519, Bytes(5, 1), {}};
    EXPECT_TRUE(sshErrorOf(sshExchangeAt(dialer, sshEndpointAt(never.port(), broken), 9,
                                         platform::runtime::Clock::system())).has_value());
    EXPECT_EQ(dialer.count(), 0u);
}

} // namespace
} // namespace muvelo
