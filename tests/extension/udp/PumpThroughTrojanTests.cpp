// The datagram pump through Debian's trojan server on 127.0.0.1 (serving the test CA's certificate): a
// flow's datagrams, sent to "localhost" behind a fake address (a private address would go direct), go
// out as Trojan UDP packets on one TLS stream; trojan resolves the name and the UDP echo's answers come
// back to the app from the address it wrote to. A wrong password meets trojan's fallback, which ends
// the stream without a packet, and the proxy is marked UDP-unhealthy.

#include "tests/extension/udp/UDPDatagramPumpTestSupport.h"

#include "extension/udp/ProxyUDPRelayBuilder.h"
#include "tests/support/Bytes.h"
#include "tests/support/NetTestSupport.h"
#include "tests/support/ProxyServerPeers.h"
#include "tests/support/TestPKI.h"

#include <gtest/gtest.h>

#include <netdb.h>

namespace muvelo {
namespace {

using namespace pumptest;
using Datagram = pp::testing::TestUDPAppSide::Datagram;

constexpr const char* pumpTrojanPassword = "pump-trojan-secret";

// The platform reads the trust store once: the test CA becomes it before any TLS object exists.
const bool pumpTrojanTrustsTheTestCA = (test::pkiDirectory(), true);

// Whether "localhost" names 127.0.0.1 alone here, where the echo listens.
bool localhostIsIPv4Loopback() {
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo("localhost", nullptr, &hints, &found) != 0) return false;
    bool only = found != nullptr;
    for (addrinfo* a = found; a; a = a->ai_next) {
        only = only && a->ai_family == AF_INET &&
               reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    }
    ::freeaddrinfo(found);
    return only;
}

struct TrojanPump {
    transporttest::TempDir dir;
    // trojan's fallback for strangers: takes what comes and hangs up.
    platform::net::test::TcpPeer fallback{[](int fd) {
                                              uint8_t buffer[4096];
                                              (void)::read(fd, buffer, sizeof buffer);
                                          },
                                          4};
    std::unique_ptr<transporttest::TrojanServer> server;
    PumpWorld world;
    std::unique_ptr<ProxyUDPRelayBuilder> live;

    bool start(const std::string& password) {
        if (transporttest::executablePath({"trojan"}).empty()) return false;
        server = std::make_unique<transporttest::TrojanServer>(dir, pumpTrojanPassword, test::pkiPath("server-chain.pem"),
                                                               test::pkiPath("server.key"), fallback.port());
        EXPECT_TRUE(server->running) << transporttest::readFile(dir.file("trojan.out"));
        live = std::make_unique<ProxyUDPRelayBuilder>(world.udpHealth, world.events, world.settingsStore, world.pools);
        world.builder = live.get();
        world.proxy.type = ProxyType::trojan;
        world.proxy.host = "127.0.0.1";
        world.proxy.port = server->port;
        world.proxy.password = password;
        world.proxy.tls.serverName = "localhost";
        world.start();
        return server->running;
    }

    // The fake address the app writes to for "localhost" at `port`.
    pp::HostEndpoint echoEndpoint(uint16_t port) {
        const std::string fake = world.allocator.allocate("localhost", {PumpWorld::app}, std::nullopt, Date::now())->text();
        return {fake, std::to_string(port)};
    }
};

TEST(PumpThroughTrojan, DatagramsBothWaysOnOneStream) {
    ASSERT_TRUE(pumpTrojanTrustsTheTestCA);
    TrojanPump pump;
    if (!localhostIsIPv4Loopback()) GTEST_SKIP() << "localhost does not name 127.0.0.1 alone here";
    if (!pump.start(pumpTrojanPassword)) GTEST_SKIP() << "trojan is not installed (scripts/setup installs it)";
    transporttest::UDPEcho echo;
    PumpWorld& world = pump.world;
    const pp::HostEndpoint to = pump.echoEndpoint(echo.port());
    const Bytes hello = testsupport::ascii("through the trojan");
    Bytes large(1400);
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 13);
    world.udp.app->send(hello, to);
    world.udp.app->send(large, to);

    ASSERT_TRUE(world.udp.app->waitForReceived(2, std::chrono::seconds(60))) << world.transcript();
    std::vector<Datagram> got = world.udp.app->received();
    std::sort(got.begin(), got.end(), [](const Datagram& a, const Datagram& b) { return a.data.size() < b.data.size(); });
    EXPECT_EQ(got[0].data, hello);
    EXPECT_EQ(got[1].data, large);
    for (const Datagram& d : got) EXPECT_EQ(d.endpoint, to);
    EXPECT_EQ(world.linesWith("Trojan UDP relay ready via Edge"), 1u) << world.transcript();
    EXPECT_EQ(world.linesWith("Trojan UDP association via Edge: "), 0u) << world.transcript();
    EXPECT_FALSE(world.udpHealth.isUnhealthy(world.proxy.id, Date::now()));
}

TEST(PumpThroughTrojan, AWrongPasswordEndsTheStreamAndMarksTheProxy) {
    ASSERT_TRUE(pumpTrojanTrustsTheTestCA);
    TrojanPump pump;
    if (!localhostIsIPv4Loopback()) GTEST_SKIP() << "localhost does not name 127.0.0.1 alone here";
    if (!pump.start("not-the-password")) GTEST_SKIP() << "trojan is not installed (scripts/setup installs it)";
    transporttest::UDPEcho echo;
    PumpWorld& world = pump.world;
    world.udp.app->send(testsupport::ascii("anyone there"), pump.echoEndpoint(echo.port()));

    world.expectSilentRelayMarkedTheProxy();
}

} // namespace
} // namespace muvelo
