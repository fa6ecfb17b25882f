// The datagram pump through real VLESS and VMess servers: v2ray on 127.0.0.1 relays a flow's datagrams,
// sent to a name behind a fake address, to UDP echo servers, on one relay per destination or on one
// XUDP mux; the echoes reach the app as coming from the fake address and port it wrote to.

#include "tests/extension/udp/UDPDatagramPumpTestSupport.h"

#include "extension/udp/ProxyUDPRelayBuilder.h"
#include "tests/support/Bytes.h"
#include "tests/support/NetTestSupport.h"
#include "tests/support/TransportTestSupport.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using namespace pumptest;
using Datagram = pp::testing::TestUDPAppSide::Datagram;

constexpr const char* pumpV2RayUser = "5a0e0c51-43a4-4b8e-9a3e-6f0d3b7c2e11";
constexpr const char* pumpV2RayEchoName = "echo.muvelo.test";

// v2ray with one inbound of the protocol for the one user, its direct outbound sending every
// destination's datagrams to 127.0.0.1 at the destination's port (a name the server resolves itself
// answers only now and then).
struct V2RayUDPServer {
    V2RayUDPServer(const transporttest::TempDir& dir, ProxyType type) : port(transporttest::freeTCPPort()) {
        const std::string binary = transporttest::executablePath({"v2ray"});
        if (binary.empty()) return;
        const bool vless = type == ProxyType::vless;
        const std::string settings = std::string("{\"clients\": [{\"id\": \"") + pumpV2RayUser + "\"" +
                                     (vless ? "}], \"decryption\": \"none\"}" : ", \"alterId\": 0}]}");
        const std::string name = vless ? "vless" : "vmess";
        dir.write(name + ".json", std::string("{\"log\": {\"loglevel\": \"warning\"},\n") +
                                      " \"inbounds\": [{\"listen\": \"127.0.0.1\", \"port\": " +
                                      std::to_string(port) + ", \"protocol\": \"" + name + "\", \"settings\": " +
                                      settings + "}],\n" +
                                      " \"outbounds\": [{\"protocol\": \"freedom\", \"settings\": "
                                      "{\"redirect\": \"127.0.0.1:0\"}}]}\n");
        process = std::make_unique<transporttest::ServerProcess>(
            std::vector<std::string>{binary, "-config", dir.file(name + ".json")}, dir.file(name + ".out"));
        running = process->waitUntilListening(port);
    }
    std::uint16_t port;
    std::unique_ptr<transporttest::ServerProcess> process;
    bool running = false;
};

// Each case carries two datagrams, to one destination or to two, and their echoes back; the number of
// relays the pump built shows whether each destination got its own. Debian's v2ray runs a mux UDP
// session to the destination of its opening frame only, whatever later frames name, so the XUDP
// relays are tried with one destination.
TEST(PumpThroughV2Ray, DatagramsBothWaysOnePerDestinationOrOneMux) {
    struct Case {
        ProxyType type;
        V2RayPacketEncoding encoding;
        bool twoDestinations;
        std::size_t relays;
        const char* readyLine;
    };
    const Case cases[] = {
        {ProxyType::vless, V2RayPacketEncoding::plain, true, 2, "VLESS UDP relay ready via Edge"},
        {ProxyType::vless, V2RayPacketEncoding::xudp, false, 1, "VLESS UDP relay ready via Edge"},
        {ProxyType::vmess, V2RayPacketEncoding::plain, true, 2, "VMess UDP relay ready via Edge"},
        {ProxyType::vmess, V2RayPacketEncoding::xudp, false, 1, "VMess UDP relay ready via Edge"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.readyLine + std::string(c.encoding == V2RayPacketEncoding::xudp ? " (XUDP)" : ""));
        transporttest::TempDir dir;
        V2RayUDPServer v2ray(dir, c.type);
        if (!v2ray.process) GTEST_SKIP() << "v2ray is not installed (scripts/setup installs it)";
        ASSERT_TRUE(v2ray.running) << "v2ray did not start";
        transporttest::UDPEcho first;
        transporttest::UDPEcho other;
        const std::uint16_t secondPort = c.twoDestinations ? other.port() : first.port();

        PumpWorld world;
        ProxyUDPRelayBuilder live(world.udpHealth, world.events, world.settingsStore, world.pools);
        world.builder = &live;
        world.proxy.type = c.type;
        world.proxy.host = "127.0.0.1";
        world.proxy.port = v2ray.port;
        world.proxy.password = pumpV2RayUser;
        world.proxy.packetEncoding = c.encoding;
        const std::string fake =
            world.allocator.allocate(pumpV2RayEchoName, {PumpWorld::app}, std::nullopt, Date::now())->text();
        world.start();

        const Bytes hello = testsupport::ascii("to the first echo");
        const Bytes large(1400, 0x5a);
        world.udp.app->send(hello, {fake, std::to_string(first.port())});
        world.udp.app->send(large, {fake, std::to_string(secondPort)});

        ASSERT_TRUE(world.udp.app->waitForReceived(2, std::chrono::seconds(60))) << world.transcript();
        std::vector<Datagram> got = world.udp.app->received();
        std::sort(got.begin(), got.end(),
                  [](const Datagram& a, const Datagram& b) { return a.data.size() < b.data.size(); });
        EXPECT_EQ(got[0].data, hello);
        EXPECT_EQ(got[0].endpoint, (pp::HostEndpoint{fake, std::to_string(first.port())}));
        EXPECT_EQ(got[1].data, large);
        EXPECT_EQ(got[1].endpoint, (pp::HostEndpoint{fake, std::to_string(secondPort)}));
        EXPECT_EQ(world.linesWith(c.readyLine), c.relays) << world.transcript();
        EXPECT_EQ(world.linesWith("UDP relay via Edge: "), 0u) << world.transcript();
        EXPECT_FALSE(world.udpHealth.isUnhealthy(world.proxy.id, Date::now()));
    }
}

// A VLESS proxy that is not there, in either form: the relay cannot be built and the flow is refused
// through the pump's failure report.
TEST(PumpThroughV2Ray, AnUnreachableServerRefusesTheFlow) {
    for (V2RayPacketEncoding encoding : {V2RayPacketEncoding::plain, V2RayPacketEncoding::xudp}) {
        SCOPED_TRACE(encoding == V2RayPacketEncoding::xudp ? "xudp" : "plain");
        PumpWorld world;
        ProxyUDPRelayBuilder live(world.udpHealth, world.events, world.settingsStore, world.pools);
        world.builder = &live;
        world.proxy.type = ProxyType::vless;
        world.proxy.host = "127.0.0.1";
        world.proxy.port = platform::net::test::closedPort();
        world.proxy.password = pumpV2RayUser;
        world.proxy.packetEncoding = encoding;
        world.start();
        world.udp.app->send(testsupport::ascii("x"), {"203.0.113.7", "4000"});
        ASSERT_TRUE(world.udp.app->waitForWriteClosed(std::chrono::seconds(60)));
        EXPECT_TRUE(world.waitForLine("UDP proxy connection failed: ")) << world.transcript();
        const auto events = world.eventsUntil("UDP Proxy Failed");
        EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto& e) { return e.title == "UDP Proxy Failed"; }));
    }
}

// A user the server does not know: v2ray closes the stream without a byte, and the relay that ended
// before it forwarded anything marks the proxy UDP-unhealthy.
TEST(PumpThroughV2Ray, AnUnknownUserEndsTheStreamAndMarksTheProxy) {
    transporttest::TempDir dir;
    V2RayUDPServer v2ray(dir, ProxyType::vless);
    if (!v2ray.process) GTEST_SKIP() << "v2ray is not installed (scripts/setup installs it)";
    ASSERT_TRUE(v2ray.running) << "v2ray did not start";
    transporttest::UDPEcho echo;

    PumpWorld world;
    ProxyUDPRelayBuilder live(world.udpHealth, world.events, world.settingsStore, world.pools);
    world.builder = &live;
    world.proxy.type = ProxyType::vless;
    world.proxy.host = "127.0.0.1";
    world.proxy.port = v2ray.port;
    world.proxy.password = "0d3f0d3f-0000-4000-8000-000000000001";
    const std::string fake =
        world.allocator.allocate(pumpV2RayEchoName, {PumpWorld::app}, std::nullopt, Date::now())->text();
    world.start();
    world.udp.app->send(testsupport::ascii("anyone there"), {fake, std::to_string(echo.port())});

    world.expectSilentRelayMarkedTheProxy();
}

} // namespace
} // namespace muvelo

