// The datagram pump through a real SOCKS5 UDP association: dante on 127.0.0.1 relays a flow's
// datagrams to a name behind a fake address and its DNS to the remote DNS server, and the replies
// reach the app as coming from the fake address and from the DNS server the app asked.

#include "tests/extension/udp/UDPDatagramPumpTestSupport.h"

#include "extension/udp/ProxyUDPRelayBuilder.h"
#include "tests/support/ProxyServerPeers.h"
#include "tests/support/Bytes.h"
#include "tests/support/DNSQueries.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using namespace pumptest;
using Datagram = pp::testing::TestUDPAppSide::Datagram;

TEST(PumpThroughDante, DatagramsAndRedirectedDNSBothWays) {
    if (::geteuid() != 0) GTEST_SKIP() << "dante resolves the test's name from a hosts file of its own, which needs root";
    transporttest::TempDir dir;
    transporttest::DanteServer dante(dir, false, "127.0.0.1 echo.muvelo.test\n");
    if (!dante.process) GTEST_SKIP() << "dante-server is not installed (scripts/setup installs it)";
    ASSERT_TRUE(dante.running) << "dante-server did not start";
    transporttest::UDPEcho peer;
    transporttest::UDPEcho dnsServer;

    PumpWorld world;
    ProxyUDPRelayBuilder live(world.udpHealth, world.events, world.settingsStore, world.pools);
    world.builder = &live;
    world.proxy.host = "127.0.0.1";
    world.proxy.port = dante.port;
    world.settings.remoteDNSServer = "127.0.0.1";
    world.settings.remoteDNSPort = dnsServer.port();
    const std::string fake = world.allocator.allocate("echo.muvelo.test", {PumpWorld::app}, std::nullopt, Date::now())->text();
    world.start();

    const Bytes query = testsupport::dnsQuery(0x4242, "stun.example.com", 1);
    world.udp.app->send(query, {"192.0.2.53", "53"});
    const Bytes hello = testsupport::ascii("through dante and back");
    world.udp.app->send(hello, {fake, std::to_string(peer.port())});

    ASSERT_TRUE(world.udp.app->waitForReceived(2, std::chrono::seconds(60)));
    std::vector<Datagram> got = world.udp.app->received();
    std::sort(got.begin(), got.end(), [](const Datagram& a, const Datagram& b) { return a.data.size() < b.data.size(); });
    EXPECT_EQ(got[0].data, hello);
    EXPECT_EQ(got[0].endpoint, (pp::HostEndpoint{fake, std::to_string(peer.port())}));
    EXPECT_EQ(got[1].data, query);
    EXPECT_EQ(got[1].endpoint, (pp::HostEndpoint{"192.0.2.53", "53"}));
    EXPECT_EQ(world.linesWith("SOCKS5 UDP relay ready via Edge"), 1u);
    EXPECT_FALSE(world.udpHealth.isUnhealthy(world.proxy.id, Date::now()));

    // The association lives as long as the flow: ending it lets the relay go.
    world.session->end(FlowCloseReason::finished(), "test over");
    EXPECT_TRUE(world.waitForLine("UDP datagram pump stopped (test over)"));
}

// A SOCKS5 proxy that is not there: the relay cannot be built and the flow is refused.
TEST(PumpThroughDante, AnUnreachableProxyRefusesTheFlow) {
    PumpWorld world;
    ProxyUDPRelayBuilder live(world.udpHealth, world.events, world.settingsStore, world.pools);
    world.builder = &live;
    world.proxy.host = "127.0.0.1";
    world.proxy.port = platform::net::test::closedPort();
    world.start();
    world.udp.app->send(testsupport::ascii("x"), {"203.0.113.7", "4000"});
    ASSERT_TRUE(world.udp.app->waitForWriteClosed(std::chrono::seconds(60)));
    EXPECT_EQ(world.udp.app->writeClosing().posixCode(), ECONNREFUSED);
    EXPECT_TRUE(world.waitForLine("UDP proxy connection failed: "));
}

} // namespace
} // namespace muvelo
