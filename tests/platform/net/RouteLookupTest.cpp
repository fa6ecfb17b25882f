// The kernel's own route answer and the route, rule and link events, in a network namespace of the
// test's own: the test runs itself again under `unshare --net` (as a mapped root where it is not
// root), where it builds a physical-looking default route and a tunnel reached only by a policy rule,
// as wg-quick sets one up.
#include "platform/net/RouteLookup.h"

#include "tests/support/Commands.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

namespace muvelo::platform::net {
namespace {

constexpr const char* routeNamespaceChild = "MUVELO_ROUTE_LOOKUP_NAMESPACE";

std::string routeTestProgram() {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

bool ip(const std::string& arguments) { return testsupport::runShell("ip " + arguments + " >/dev/null 2>&1") == 0; }

TEST(RouteLookup, InANamespaceOfItsOwn) {
    if (!testsupport::haveTool("unshare") || !testsupport::haveTool("ip")) GTEST_SKIP() << "needs unshare and ip";
    const bool asRoot = testsupport::runShell("unshare --net true >/dev/null 2>&1") == 0;
    if (!asRoot && testsupport::runShell("unshare -rn true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no network namespace can be made here";
    const std::string command = std::string(routeNamespaceChild) + "=1 unshare " + (asRoot ? "" : "-r ") + "--net " +
                                routeTestProgram() + " --gtest_filter=RouteLookupInNamespace.*";
    const auto child = testsupport::runCommand({"/bin/sh", "-c", command}, true);
    EXPECT_EQ(child.exitCode, 0) << child.output;
    if (child.output.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << child.output;
    EXPECT_NE(child.output.find("[  PASSED  ] 1 test."), std::string::npos) << child.output;
}

TEST(RouteLookupInNamespace, PolicyRoutedTunnelsAndTheirEvents) {
    if (std::getenv(routeNamespaceChild) == nullptr) return;

    // Nothing routed yet: no answer.
    EXPECT_EQ(egressInterface(RouteFamily::ipv4), std::nullopt);
    EXPECT_EQ(egressInterface(RouteFamily::ipv6), std::nullopt);

    auto changes = std::make_shared<std::atomic<int>>(0);
    auto watch = RouteChangeWatch::start(runtime::SerialQueue("route-lookup-test"), [changes] { ++*changes; });
    ASSERT_TRUE(watch->listening());
    const auto heardAfter = [&changes](int before) {
        return testsupport::eventually([&] { return changes->load() > before; });
    };

    int before = changes->load();
    for (const char* step : {"link set lo up", "link add veth9 type veth peer name veth8", "link set veth8 up",
                             "link set veth9 up", "addr add 192.0.2.2/24 dev veth9", "route add default via 192.0.2.1 dev veth9"}) {
        ASSERT_TRUE(ip(step)) << step;
    }
    EXPECT_TRUE(heardAfter(before)) << "links and the default route";
    EXPECT_EQ(egressInterface(RouteFamily::ipv4), "veth9");
    // IPv6 may be off in this kernel: then it has no answer, which is checked too.
    const bool v6 = ip("-6 addr add 2001:db8::2/64 dev veth9 nodad") && ip("-6 route add default via 2001:db8::1 dev veth9");
    EXPECT_EQ(egressInterface(RouteFamily::ipv6), v6 ? std::optional<std::string>("veth9") : std::nullopt);

    // The tunnel: a default route in a table of its own, and rules that send every unmarked packet there.
    for (const char* step : {"link add wg9 type veth peer name wg9peer", "link set wg9peer up", "link set wg9 up",
                             "addr add 198.51.100.2/32 dev wg9", "route add default dev wg9 table 51820"}) {
        ASSERT_TRUE(ip(step)) << step;
    }
    EXPECT_EQ(egressInterface(RouteFamily::ipv4), "veth9") << "a table no rule reaches is not used";
    before = changes->load();
    ASSERT_TRUE(ip("rule add not fwmark 51820 table 51820"));
    ASSERT_TRUE(ip("rule add table main suppress_prefixlength 0"));
    EXPECT_TRUE(heardAfter(before)) << "a rule alone";
    EXPECT_EQ(egressInterface(RouteFamily::ipv4), "wg9");
    if (v6) {
        before = changes->load();
        ASSERT_TRUE(ip("-6 route add default dev wg9 table 51820"));
        ASSERT_TRUE(ip("-6 rule add not fwmark 51820 table 51820"));
        EXPECT_TRUE(heardAfter(before));
        EXPECT_EQ(egressInterface(RouteFamily::ipv6), "wg9");
    }

    before = changes->load();
    ASSERT_TRUE(ip("rule del not fwmark 51820 table 51820"));
    EXPECT_TRUE(heardAfter(before)) << "a rule removed";
    EXPECT_EQ(egressInterface(RouteFamily::ipv4), "veth9");

    before = changes->load();
    ASSERT_TRUE(ip("link set veth9 down"));
    EXPECT_TRUE(heardAfter(before)) << "a link going down";
    EXPECT_EQ(egressInterface(RouteFamily::ipv4), std::nullopt);

    // Once the watch is gone nothing is told: a second watch hears the next changes, the first does not.
    watch.reset();
    const int afterStop = changes->load();
    auto heard = std::make_shared<std::atomic<int>>(0);
    auto second = RouteChangeWatch::start(runtime::SerialQueue("route-lookup-second"), [heard] { ++*heard; });
    ASSERT_TRUE(second->listening());
    ASSERT_TRUE(ip("link set veth9 up"));
    ASSERT_TRUE(ip("route add default via 192.0.2.1 dev veth9"));
    EXPECT_TRUE(testsupport::eventually([&] { return heard->load() > 0; }));
    EXPECT_EQ(egressInterface(RouteFamily::ipv4), "veth9");
    EXPECT_EQ(changes->load(), afterStop);
}

} // namespace
} // namespace muvelo::platform::net
