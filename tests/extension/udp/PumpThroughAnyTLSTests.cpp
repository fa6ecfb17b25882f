// The datagram pump through the test AnyTLS server on 127.0.0.1: a flow's datagrams, sent to "localhost"
// behind a fake address (a private address would go direct), travel as UDP-over-TCP packets on one
// stream of a pooled AnyTLS session; the server hands each to a UDP echo on 127.0.0.1 and answers as
// from the address the packet named, and the echoes reach the app from the address it wrote to. A wrong
// password is closed before any frame: the relay fails with the rejection and the flow with it, without
// marking the proxy UDP-unhealthy (the password, not the UDP relay, is at fault).

#include "tests/extension/udp/UDPDatagramPumpTestSupport.h"

#include "extension/connector/AnyTLSSessionPool.h"
#include "extension/udp/ProxyUDPRelayBuilder.h"
#include "tests/support/AnyTLSTestServer.h"
#include "tests/support/Bytes.h"
#include "tests/support/NetTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace muvelo {
namespace {

using namespace pumptest;
using Datagram = pp::testing::TestUDPAppSide::Datagram;

constexpr const char* pumpAnyTLSPassword = "pump-anytls-secret";

// Sends the packet's payload to 127.0.0.1 at the packet's port and returns the answer as a packet from
// the address the client named; none when the echo stays silent.
std::optional<Bytes> relayToLoopback(const Bytes& packet) {
    const std::size_t addressEnd = packet[0] == 0 ? 5 : packet[0] == 1 ? 17 : 2 + std::size_t{packet[1]};
    const std::uint16_t port = static_cast<std::uint16_t>(packet[addressEnd] << 8 | packet[addressEnd + 1]);
    const Bytes payload(packet.begin() + static_cast<std::ptrdiff_t>(addressEnd + 4), packet.end());
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval patience{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::uint8_t buffer[2048];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    ::close(fd);
    if (n < 0) return std::nullopt;
    Bytes reply(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(addressEnd + 2));
    reply.push_back(static_cast<std::uint8_t>(n >> 8));
    reply.push_back(static_cast<std::uint8_t>(n));
    reply.insert(reply.end(), buffer, buffer + n);
    return reply;
}

struct AnyTLSPump {
    transporttest::TempDir dir;
    transporttest::InteropPKI pki{dir};
    transporttest::AnyTLSUDPOverStreamServer udpServer;
    std::unique_ptr<transporttest::AnyTLSTestServer> server;
    ProxyProfileDTO proxy;
    // Outlives the flows, so that the next flow finds the session the last one gave back.
    ProxyConnectorPools pools;
    // Before the flow, which uses it until the flow's pump has stopped.
    std::unique_ptr<ProxyUDPRelayBuilder> live;
    std::optional<PumpWorld> flow;

    bool start(const std::string& password) {
        if (!pki.ok) return false;
        udpServer.answer = relayToLoopback;
        server = std::make_unique<transporttest::AnyTLSTestServer>(
            dir, pki, pumpAnyTLSPassword, [this](transporttest::AnyTLSServerSide& side) { udpServer.run(side, {}); });
        if (!server->hasStunnel()) return false;
        EXPECT_TRUE(server->running());
        proxy = server->profile(password);
        proxy.name = "Edge";
        startFlow();
        return server->running();
    }

    // A new flow of the app through the same proxy; the previous flow, if any, ends first.
    PumpWorld& startFlow() {
        flow.reset();
        live.reset();
        flow.emplace();
        live = std::make_unique<ProxyUDPRelayBuilder>(flow->udpHealth, flow->events, flow->settingsStore, pools);
        flow->builder = live.get();
        flow->proxy = proxy;
        flow->start();
        return *flow;
    }

    // The fake address the app writes to for "localhost" at `port`.
    pp::HostEndpoint echoEndpoint(uint16_t port) {
        const std::string fake = flow->allocator.allocate("localhost", {PumpWorld::app}, std::nullopt, Date::now())->text();
        return {fake, std::to_string(port)};
    }

    std::size_t streamsEnded() {
        std::lock_guard guard(udpServer.lock);
        return udpServer.finished;
    }
};

// The app's datagrams to two destinations share one relay on one session; once the flow ends its stream
// is finished and the session goes back to the pool, where the next flow finds it.
TEST(PumpThroughAnyTLS, DatagramsBothWaysAndTheSessionServesTheNextFlow) {
    AnyTLSPump pump;
    if (!pump.start(pumpAnyTLSPassword)) GTEST_SKIP() << "stunnel4 is not installed (scripts/setup installs it)";
    transporttest::UDPEcho echo;
    transporttest::UDPEcho other;
    PumpWorld& world = *pump.flow;
    const pp::HostEndpoint to = pump.echoEndpoint(echo.port());
    const pp::HostEndpoint toOther = pump.echoEndpoint(other.port());
    const Bytes hello = testsupport::ascii("through anytls");
    Bytes large(1400);
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 13);
    world.udp.app->send(hello, to);
    world.udp.app->send(large, toOther);

    ASSERT_TRUE(world.udp.app->waitForReceived(2, std::chrono::seconds(60))) << world.transcript();
    std::vector<Datagram> got = world.udp.app->received();
    std::sort(got.begin(), got.end(), [](const Datagram& a, const Datagram& b) { return a.data.size() < b.data.size(); });
    EXPECT_EQ(got[0].data, hello);
    EXPECT_EQ(got[0].endpoint, to);
    EXPECT_EQ(got[1].data, large);
    EXPECT_EQ(got[1].endpoint, toOther);
    EXPECT_EQ(world.linesWith("AnyTLS UDP relay ready via Edge"), 1u) << world.transcript();
    EXPECT_FALSE(world.udpHealth.isUnhealthy(world.proxy.id, Date::now()));

    PumpWorld& next = pump.startFlow();
    ASSERT_TRUE(testsupport::eventually([&] { return pump.streamsEnded() == 1; })) << "the ended flow left its stream open";
    ASSERT_TRUE(testsupport::eventually([&] { return pump.pools.anyTLS().idleCount() >= 1; }));
    next.udp.app->send(hello, pump.echoEndpoint(echo.port()));
    ASSERT_TRUE(next.udp.app->waitForReceived(1, std::chrono::seconds(60))) << next.transcript();
    EXPECT_EQ(next.udp.app->received()[0].data, hello);
    EXPECT_EQ(pump.server->authenticated(), 1) << next.transcript();
    EXPECT_EQ(next.linesWith(" of Edge reused"), 1u) << next.transcript();
}

TEST(PumpThroughAnyTLS, AWrongPasswordFailsTheFlow) {
    AnyTLSPump pump;
    if (!pump.start("not-the-password")) GTEST_SKIP() << "stunnel4 is not installed (scripts/setup installs it)";
    PumpWorld& world = *pump.flow;
    transporttest::UDPEcho echo;
    world.udp.app->send(testsupport::ascii("anyone there"), pump.echoEndpoint(echo.port()));

    ASSERT_TRUE(world.udp.app->waitForWriteClosed(std::chrono::seconds(60))) << world.transcript();
    // The rejection reaches the pump while the relay is built or just after: either way it ends the flow.
    EXPECT_TRUE(world.waitForLine("connection failed: AnyTLS: the server closed the connection before answering"))
        << world.transcript();
    EXPECT_GE(pump.server->rejected(), 1);
    EXPECT_EQ(pump.server->authenticated(), 0);
    EXPECT_TRUE(world.udp.app->received().empty());
    EXPECT_FALSE(world.udpHealth.isUnhealthy(world.proxy.id, Date::now()));
}

} // namespace
} // namespace muvelo
