/*
 * Checks the text written about a declined UDP flow: the kind of its destination, and the whole
 * census line built from the flow's facts and a set of sources. The sources are fakes with fixed
 * answers and a stepping clock, so even the time taken is exact. One flow is changed step by step,
 * and later expectations rest on fields set earlier.
 */
#include "extension/provider/DeclinedUDPCensus.h"

#include "tests/support/AuditTokens.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using platform::provider::HostEndpoint;

DeclinedUDPCensusSources censusSources(UDPSocketCensus census, std::optional<std::string> path = std::nullopt) {
    DeclinedUDPCensusSources sources;
    sources.executablePath = [path](std::span<const std::uint8_t>) { return path; };
    sources.census = [census](std::int32_t, std::uint16_t) { return census; };
    // Shared so that copies of the function advance one clock. Each reading adds 42,000 ns, so two
    // successive readings give the 42 µs expected below; a third between them would give 84.
    auto now = std::make_shared<std::uint64_t>(1'000'000);
    sources.uptimeNanoseconds = [now] { return *now += 42'000; };
    return sources;
}

Bytes censusToken(std::int32_t pid) {
    return testsupport::fakeAuditToken(pid);
}

TEST(DeclinedUDPCensus, DestinationKinds) {
    EXPECT_EQ(declinedUDPDestinationText(HostEndpoint{"192.0.2.1", "53"}), "IPv4:53");
    EXPECT_EQ(declinedUDPDestinationText(HostEndpoint{"2001:db8::1", "443"}), "IPv6:443");
    EXPECT_EQ(declinedUDPDestinationText(HostEndpoint{"dns.example", "853"}), "name:853");
    EXPECT_EQ(declinedUDPDestinationText(std::nullopt), "no initial destination");
}

TEST(DeclinedUDPCensus, Lines) {
    DeclinedUDPFlowFacts flow;
    flow.bundleID = "org.example.App";
    flow.initialDestination = HostEndpoint{"192.0.2.1", "53"};
    flow.auditToken = Bytes(16, 0);
    EXPECT_EQ(declinedUDPCensusLine(flow, censusSources({})),
              "Declined UDP census: [org.example.App] to IPv4:53, dialled name no, no audit token");

    // Without a bundle identifier the line names the executable path, and "unknown" once the
    // sources have no path either.
    flow.bundleID.clear();
    flow.remoteHostname = "dns.example";
    flow.auditToken = censusToken(4242);
    flow.localEndpoint = HostEndpoint{"0.0.0.0", "5353"};
    EXPECT_EQ(declinedUDPCensusLine(flow, censusSources({true, 3, 1, std::nullopt}, "/usr/bin/app")),
              "Declined UDP census: [/usr/bin/app] to IPv4:53, dialled name yes, local port 5353: 3 UDP sockets, "
              "1 connected (pid 4242, read in 42 \u00B5s)");

    // 99999 does not fit a 16-bit port, so the line reports port 0.
    flow.localEndpoint = HostEndpoint{"0.0.0.0", "99999"};
    auto line = declinedUDPCensusLine(flow, censusSources({false, 0, 0, SocketSearchFailure::unreadable()}));
    EXPECT_TRUE(line.starts_with("Declined UDP census: [unknown] to IPv4:53, dialled name yes, local port 0: ")) << line;
    EXPECT_TRUE(line.ends_with(" (pid 4242, read in 42 \u00B5s)")) << line;
}

} // namespace
} // namespace muvelo
