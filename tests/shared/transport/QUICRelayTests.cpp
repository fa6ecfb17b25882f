// The local relay under a QUIC connection, with plain UDP sockets for the QUIC stack and for the server
// ports and a manual clock for the hops: only its own sender is served, datagrams go to the drawn port
// and back, a hop moves the sending port and keeps the old one receiving, and an obfuscation seals
// every datagram; a network move replaces the sending upstream, and the server's name is resolved once.

#include "shared/transport/QUICRelay.h"

#include "platform/runtime/testing/ManualClock.h"
#include "shared/protocols/hysteria2/Hysteria2Obfuscator.h"
#include "tests/support/ForwardingConnection.h"
#include "tests/support/RuntimeTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace muvelo {
namespace {

namespace net = platform::net;

// A plain UDP socket on 127.0.0.1.
class RelaySocket {
public:
    RelaySocket() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = address(0);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t length = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
    }
    ~RelaySocket() { ::close(fd_); }
    uint16_t port() const { return port_; }

    void sendTo(uint16_t port, const Bytes& bytes) {
        sockaddr_in a = address(port);
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // The next datagram and the port it came from, within `ms`.
    std::optional<std::pair<Bytes, uint16_t>> receive(int ms = 10000) {
        pollfd waiting{fd_, POLLIN, 0};
        if (::poll(&waiting, 1, ms) != 1) return std::nullopt;
        Bytes buffer(65536);
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) return std::nullopt;
        buffer.resize(static_cast<std::size_t>(n));
        return std::make_pair(buffer, ntohs(from.sin_port));
    }

private:
    static sockaddr_in address(uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        return a;
    }
    int fd_ = -1;
    uint16_t port_ = 0;
};

Bytes relayBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The name the tests give the server: its upstreams dial 127.0.0.1 for it, as a resolver would.
constexpr const char* relayServerName = "relay-server.test";

// A real upstream socket whose path events the test fires by hand.
class WatchedUpstream final : public testsupport::ForwardingConnection {
public:
    using ForwardingConnection::ForwardingConnection;
    void setViabilityUpdateHandler(std::function<void(bool)> handler) override {
        std::lock_guard guard(lock_);
        viability_ = std::move(handler);
    }
    void setBetterPathUpdateHandler(std::function<void(bool)> handler) override {
        std::lock_guard guard(lock_);
        betterPath_ = std::move(handler);
    }
    void setPathUpdateHandler(std::function<void(net::ConnectionPath)>) override {}
    void fireNotViable() {
        std::function<void(bool)> handler;
        {
            std::lock_guard guard(lock_);
            handler = viability_;
        }
        if (handler) handler(false);
    }
    void fireBetterPath() {
        std::function<void(bool)> handler;
        {
            std::lock_guard guard(lock_);
            handler = betterPath_;
        }
        if (handler) handler(true);
    }

private:
    std::mutex lock_;
    std::function<void(bool)> viability_, betterPath_;
};

struct QUICRelayHarness {
    platform::runtime::testing::ManualClock clock;
    std::mutex lock;
    std::deque<uint32_t> draws;  // the offsets the port draws take, in order
    std::vector<std::string> asked;  // the host of every upstream, in order
    std::vector<std::shared_ptr<WatchedUpstream>> upstreams;
    std::shared_ptr<QUICRelay> relay;

    std::vector<std::string> hostsAsked() {
        std::lock_guard guard(lock);
        return asked;
    }
    std::shared_ptr<WatchedUpstream> upstream(std::size_t index) {
        std::lock_guard guard(lock);
        return index < upstreams.size() ? upstreams[index] : nullptr;
    }

    std::shared_ptr<QUICRelay> make(HopPortSet ports, HopInterval interval,
                                    std::optional<Hysteria2Obfuscation> obfuscation = std::nullopt,
                                    std::string host = "127.0.0.1") {
        QUICRelay::Settings s;
        s.host = std::move(host);
        s.ports = std::move(ports);
        s.interval = interval;
        s.obfuscation = std::move(obfuscation);
        s.environment = ProxyCodecEnvironment::system();
        s.environment.randomBytes = [this](int64_t count) {
            if (count != 4) return Bytes(static_cast<std::size_t>(count), 0x5a);
            std::lock_guard guard(lock);
            uint32_t r = 0;
            if (!draws.empty()) {
                r = draws.front();
                draws.pop_front();
            }
            return Bytes{static_cast<uint8_t>(r >> 24), static_cast<uint8_t>(r >> 16), static_cast<uint8_t>(r >> 8),
                         static_cast<uint8_t>(r)};
        };
        s.failed = [](std::string text) { return std::make_exception_ptr(std::runtime_error(text)); };
        s.clock = &clock;
        s.makeUpstream = [this](net::Endpoint endpoint, net::Parameters parameters) {
            const auto* hostPort = endpoint.asHostPort();
            const std::string host = hostPort ? hostPort->host : "";
            if (hostPort && host == relayServerName) endpoint = net::Endpoint::hostPort("127.0.0.1", hostPort->port);
            auto upstream = std::make_shared<WatchedUpstream>(net::Connection::make(endpoint, std::move(parameters)));
            std::lock_guard guard(lock);
            asked.push_back(host);
            upstreams.push_back(upstream);
            return upstream;
        };
        relay = QUICRelay::make(std::move(s));
        return relay;
    }
    ~QUICRelayHarness() {
        if (relay) relay->stop();
    }
};

TEST(QUICRelay, ServesOnlyItsOwnSenderAndHopsBetweenPorts) {
    RelaySocket first, second, quicSocket, stranger;
    // Offset 0 draws the lower port, A; offset 1 the higher, B.
    RelaySocket& serverA = first.port() < second.port() ? first : second;
    RelaySocket& serverB = first.port() < second.port() ? second : first;
    QUICRelayHarness h;
    h.draws = {0, 1, 0};
    auto relay = h.make(*HopPortSet::parse(std::to_string(serverA.port()) + "," + std::to_string(serverB.port())),
                        *HopInterval::parse("5"));
    const uint16_t port = relay->start();
    const uint16_t served = quicSocket.port();
    relay->serveOnly([served] { return std::optional(net::Endpoint::hostPort("127.0.0.1", served)); });

    // Another local program writes first: it is not taken for the QUIC socket, whose datagram after it
    // is the first that reaches a server.
    stranger.sendTo(port, relayBytes("intruder"));
    quicSocket.sendTo(port, relayBytes("one"));
    auto atA = serverA.receive();
    ASSERT_TRUE(atA);
    EXPECT_EQ(atA->first, relayBytes("one"));
    EXPECT_FALSE(serverB.receive(50));
    serverA.sendTo(atA->second, relayBytes("reply one"));
    auto back = quicSocket.receive();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->first, relayBytes("reply one"));
    EXPECT_EQ(back->second, port) << "the QUIC socket sees one peer throughout";
    stranger.sendTo(port, relayBytes("still an intruder"));
    EXPECT_FALSE(stranger.receive(100));

    // The hop after exactly 5 seconds (bounds 5 to 5 draw nothing): the next datagram leaves for B.
    h.clock.advance(platform::runtime::Seconds(5));
    platform::runtime::testsupport::waitUntil([&] { return relay->currentPort() == serverB.port(); });
    EXPECT_EQ(relay->previousPort(), serverA.port());
    quicSocket.sendTo(port, relayBytes("two"));
    auto atB = serverB.receive();
    ASSERT_TRUE(atB);
    EXPECT_EQ(atB->first, relayBytes("two"));
    EXPECT_FALSE(serverA.receive(50));
    // A late reply on the old port still arrives.
    serverA.sendTo(atA->second, relayBytes("late"));
    auto late = quicSocket.receive();
    ASSERT_TRUE(late);
    EXPECT_EQ(late->first, relayBytes("late"));

    // The next hop draws A again: a new socket, and the one of B now only receives.
    h.clock.advance(platform::runtime::Seconds(5));
    platform::runtime::testsupport::waitUntil([&] { return relay->previousPort() == serverB.port(); });
    EXPECT_EQ(relay->currentPort(), serverA.port());
    quicSocket.sendTo(port, relayBytes("three"));
    auto again = serverA.receive();
    ASSERT_TRUE(again);
    EXPECT_NE(again->second, atA->second) << "a hop opens a new socket even to the same port";

    relay->stop();
    relay->stop();
    quicSocket.sendTo(port, relayBytes("after the stop"));
    EXPECT_FALSE(serverA.receive(200));
}

TEST(QUICRelay, ObfuscatesEveryDatagramToItsOnePortAndNeverHops) {
    RelaySocket server, quicSocket;
    QUICRelayHarness h;
    Hysteria2Obfuscation obfuscation;
    obfuscation.password = "relay password";
    auto relay = h.make(*HopPortSet::parse(std::to_string(server.port())), *HopInterval::parse("30"), obfuscation);
    const uint16_t port = relay->start();
    EXPECT_EQ(h.clock.pendingWakes(), 0u) << "one port: no hop is ever timed";
    const uint16_t served = quicSocket.port();
    relay->serveOnly([served] { return std::optional(net::Endpoint::hostPort("127.0.0.1", served)); });

    SalamanderCipher cipher{relayBytes("relay password")};
    quicSocket.sendTo(port, relayBytes("a QUIC packet"));
    auto sealed = server.receive();
    ASSERT_TRUE(sealed);
    EXPECT_NE(sealed->first, relayBytes("a QUIC packet"));
    EXPECT_EQ(cipher.decode(sealed->first), relayBytes("a QUIC packet"));

    const uint8_t salt[SalamanderCipher::saltSize] = {1, 2, 3, 4, 5, 6, 7, 8};
    server.sendTo(sealed->second, cipher.encode(relayBytes("the answer"), std::span<const uint8_t, 8>(salt)));
    auto opened = quicSocket.receive();
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->first, relayBytes("the answer"));
    // What does not open is dropped: the next that opens is the next the QUIC socket gets.
    server.sendTo(sealed->second, relayBytes("short"));
    server.sendTo(sealed->second, cipher.encode(relayBytes("the next answer"), std::span<const uint8_t, 8>(salt)));
    auto next = quicSocket.receive();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->first, relayBytes("the next answer"));
}

// A move of the sending upstream replaces it at once with a new socket to a newly drawn port; a move of
// the one still receiving changes nothing. Every upstream after the first goes to the address the first
// reached, without resolving the name again.
TEST(QUICRelay, AMoveReplacesTheSendingUpstreamAndTheNameIsResolvedOnce) {
    RelaySocket first, second, quicSocket;
    RelaySocket& serverA = first.port() < second.port() ? first : second;
    RelaySocket& serverB = first.port() < second.port() ? second : first;
    QUICRelayHarness h;
    h.draws = {0, 1, 0, 1};
    auto relay = h.make(*HopPortSet::parse(std::to_string(serverA.port()) + "," + std::to_string(serverB.port())),
                        *HopInterval::parse("5"), std::nullopt, relayServerName);
    const uint16_t port = relay->start();
    const uint16_t served = quicSocket.port();
    relay->serveOnly([served] { return std::optional(net::Endpoint::hostPort("127.0.0.1", served)); });

    quicSocket.sendTo(port, relayBytes("one"));
    ASSERT_TRUE(serverA.receive());
    // The first upstream is ready, and the relay has seen it (its queue is past the ready report).
    platform::runtime::testsupport::waitUntil(
        [&] { return h.upstream(0) && h.upstream(0)->state().kind == net::ConnectionState::Kind::ready; });
    EXPECT_EQ(relay->currentPort(), serverA.port());

    h.upstream(0)->fireBetterPath();
    platform::runtime::testsupport::waitUntil([&] { return relay->currentPort() == serverB.port(); });
    EXPECT_EQ(relay->previousPort(), std::nullopt) << "a move is no hop";
    // The cancel reaches the old upstream's state on its own queue, after the relay has moved on.
    platform::runtime::testsupport::waitUntil([&] { return h.upstream(0)->state().kind == net::ConnectionState::Kind::cancelled; });
    quicSocket.sendTo(port, relayBytes("two"));
    auto atB = serverB.receive();
    ASSERT_TRUE(atB);
    EXPECT_EQ(atB->first, relayBytes("two"));

    // After a hop, B's upstream only receives: its move is ignored; the sending one's is not.
    h.clock.advance(platform::runtime::Seconds(5));
    platform::runtime::testsupport::waitUntil([&] { return relay->currentPort() == serverA.port(); });
    EXPECT_EQ(relay->previousPort(), serverB.port());
    platform::runtime::testsupport::waitUntil(
        [&] { return h.upstream(2) && h.upstream(2)->state().kind == net::ConnectionState::Kind::ready; });
    h.upstream(1)->fireNotViable();
    EXPECT_EQ(relay->currentPort(), serverA.port());  // the relay's queue has judged the move by now
    EXPECT_EQ(h.hostsAsked().size(), 3u);
    h.upstream(2)->fireNotViable();
    platform::runtime::testsupport::waitUntil([&] { return relay->currentPort() == serverB.port(); });
    EXPECT_EQ(relay->previousPort(), serverB.port());
    EXPECT_NE(h.upstream(1)->state().kind, net::ConnectionState::Kind::cancelled);

    EXPECT_EQ(h.hostsAsked(), (std::vector<std::string>{relayServerName, "127.0.0.1", "127.0.0.1", "127.0.0.1"}));
}

} // namespace
} // namespace muvelo
