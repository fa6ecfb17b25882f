// The kernel's own route answer and the route, rule and link events, in a network namespace of the
// test's own (the test runs itself again in one made directly and in one of a new user namespace,
// where the kernel allows each), with a physical-looking default route and a tunnel reached only by a
// policy rule, as wg-quick sets one up.
#include "platform/net/RouteLookup.h"

#include "tests/support/Commands.h"
#include "tests/support/Eventually.h"
#include "tests/support/OwnNetworkNamespace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace muvelo::platform::net {
namespace {

constexpr const char* routeNamespaceChild = "MUVELO_ROUTE_LOOKUP_NAMESPACE";

bool ip(const std::string& arguments) { return testsupport::runShell("ip " + arguments + " >/dev/null 2>&1") == 0; }

TEST(RouteLookup, InANamespaceOfItsOwn) {
    if (!testsupport::haveTool("ip")) GTEST_SKIP() << "needs ip";
    int ran = 0;
    std::string refused;
    for (const auto& run : testsupport::runInOwnNetworkNamespaces(routeNamespaceChild, "RouteLookupInNamespace.*")) {
        if (run.refused) {
            refused += " " + run.way;
            continue;
        }
        ++ran;
        EXPECT_TRUE(run.passed && !run.skipped) << run.way << ":\n" << run.output;
    }
    if (ran == 0) GTEST_SKIP() << "no network namespace can be made here";
    if (!refused.empty()) std::cout << "not made here:" << refused << "\n";
}

TEST(RouteLookupInNamespace, PolicyRoutedTunnelsAndTheirEvents) {
    if (std::getenv(routeNamespaceChild) == nullptr) return;
    testsupport::useNewAddressesAtOnce();

    // The kernel answers every lookup here (of IPv6 where it has IPv6); its answer is the link, or
    // none without a route.
    const bool kernelHasIPv6 = std::filesystem::exists("/proc/sys/net/ipv6");
    const auto leavesThrough = [kernelHasIPv6](RouteFamily family) -> std::optional<std::string> {
        const auto answer = egressInterface(family);
        if (family == RouteFamily::ipv4 || kernelHasIPv6) EXPECT_TRUE(answer.has_value()) << "the kernel answers";
        return answer ? answer->interfaceName : std::nullopt;
    };
    EXPECT_EQ(leavesThrough(RouteFamily::ipv4), std::nullopt) << "nothing routed yet";
    EXPECT_EQ(leavesThrough(RouteFamily::ipv6), std::nullopt);

    // Each step is heard by a watch started just before it, which the kernel tells of nothing earlier.
    const auto heard = [](const std::vector<std::string>& steps) {
        auto calls = std::make_shared<std::atomic<int>>(0);
        auto watch = RouteChangeWatch::start(runtime::SerialQueue("route-lookup-step"), [calls] { ++*calls; });
        if (!watch->listening()) return false;
        for (const std::string& step : steps)
            if (!ip(step)) return false;
        return testsupport::eventually([&] { return calls->load() > 0; });
    };
    // Lives through every step, to show that nothing is told once it is gone.
    auto changes = std::make_shared<std::atomic<int>>(0);
    auto whole = RouteChangeWatch::start(runtime::SerialQueue("route-lookup-whole"), [changes] { ++*changes; });
    ASSERT_TRUE(whole->listening());

    EXPECT_TRUE(heard({"link set lo up", "link add veth9 type veth peer name veth8", "link set veth8 up", "link set veth9 up",
                       "addr add 192.0.2.2/24 dev veth9"}))
        << "links";
    EXPECT_TRUE(heard({"route add default via 192.0.2.1 dev veth9"})) << "the main table's default route";
    EXPECT_EQ(leavesThrough(RouteFamily::ipv4), "veth9");
    // IPv6 may be off in this kernel: then it has no answer, which is checked too.
    const bool v6 = ip("-6 addr add 2001:db8::2/64 dev veth9 nodad") && ip("-6 route add default via 2001:db8::1 dev veth9");
    EXPECT_EQ(leavesThrough(RouteFamily::ipv6), v6 ? std::optional<std::string>("veth9") : std::nullopt);

    // The tunnel: a default route in a table of its own, and rules that send every unmarked packet there.
    ASSERT_TRUE(heard({"link add wg9 type veth peer name wg9peer", "link set wg9peer up", "link set wg9 up",
                       "addr add 198.51.100.2/32 dev wg9"}));
    EXPECT_TRUE(heard({"route add default dev wg9 table 51820"})) << "a route in a table of its own";
    EXPECT_EQ(leavesThrough(RouteFamily::ipv4), "veth9") << "a table no rule reaches is not used";
    EXPECT_TRUE(heard({"rule add not fwmark 51820 table 51820"})) << "an IPv4 rule alone";
    EXPECT_TRUE(heard({"rule add table main suppress_prefixlength 0"}));
    EXPECT_EQ(leavesThrough(RouteFamily::ipv4), "wg9");
    if (v6) {
        EXPECT_TRUE(heard({"-6 route add default dev wg9 table 51820"})) << "an IPv6 route in a table of its own";
        EXPECT_EQ(leavesThrough(RouteFamily::ipv6), "veth9");
        EXPECT_TRUE(heard({"-6 rule add not fwmark 51820 table 51820"})) << "an IPv6 rule alone";
        EXPECT_EQ(leavesThrough(RouteFamily::ipv6), "wg9");
    }

    EXPECT_TRUE(heard({"rule del not fwmark 51820 table 51820"})) << "a rule removed";
    EXPECT_EQ(leavesThrough(RouteFamily::ipv4), "veth9");
    // A rule that prohibits the address and a blackhole route are answers too: no link.
    ASSERT_TRUE(ip("rule add prohibit to 1.1.1.1"));
    EXPECT_EQ(leavesThrough(RouteFamily::ipv4), std::nullopt);
    ASSERT_TRUE(ip("rule del prohibit to 1.1.1.1"));
    ASSERT_TRUE(ip("route add blackhole 1.1.1.1/32"));
    EXPECT_EQ(leavesThrough(RouteFamily::ipv4), std::nullopt);
    ASSERT_TRUE(ip("route del blackhole 1.1.1.1/32"));
    EXPECT_EQ(leavesThrough(RouteFamily::ipv4), "veth9");
    if (v6) {
        ASSERT_TRUE(ip("-6 rule del not fwmark 51820 table 51820"));
        ASSERT_TRUE(ip("-6 route add blackhole 2606:4700:4700::1111/128"));
        EXPECT_EQ(leavesThrough(RouteFamily::ipv6), std::nullopt);
        ASSERT_TRUE(ip("-6 route del blackhole 2606:4700:4700::1111/128"));
        EXPECT_EQ(leavesThrough(RouteFamily::ipv6), "veth9");
    }
    EXPECT_TRUE(heard({"link set veth9 down"})) << "a link going down";
    EXPECT_EQ(leavesThrough(RouteFamily::ipv4), std::nullopt);

    EXPECT_GT(changes->load(), 0);
    whole.reset();
    const int afterStop = changes->load();
    EXPECT_TRUE(heard({"link set veth9 up", "route add default via 192.0.2.1 dev veth9"}));
    EXPECT_EQ(leavesThrough(RouteFamily::ipv4), "veth9");
    EXPECT_EQ(changes->load(), afterStop) << "a watch that is gone tells nothing";
}

// A call may stop its own watch, and a stop from elsewhere while a call runs returns once the call
// ended: neither hangs, and no call begins after the stop.
TEST(RouteLookupInNamespace, AStopFromInsideACallOrBesideOneEnds) {
    if (std::getenv(routeNamespaceChild) == nullptr) return;
    int links = 0;
    // A link of its own each time: a change the kernel tells every watch of this namespace.
    const auto change = [&links] {
        const std::string n = std::to_string(++links);
        return ip("link add rcw" + n + " type veth peer name rcp" + n);
    };

    {
        SCOPED_TRACE("stopped from inside its own call");
        struct Box {
            std::mutex mutex;
            std::unique_ptr<RouteChangeWatch> watch;
        };
        auto box = std::make_shared<Box>();
        auto stoppedInside = std::make_shared<std::atomic<int>>(0);
        auto watch = RouteChangeWatch::start(runtime::SerialQueue("route-stop-inside"), [box, stoppedInside] {
            std::unique_ptr<RouteChangeWatch> mine;
            {
                std::lock_guard lock(box->mutex);
                mine = std::move(box->watch);
            }
            mine.reset();
            ++*stoppedInside;
        });
        ASSERT_TRUE(watch->listening());
        {
            std::lock_guard lock(box->mutex);
            box->watch = std::move(watch);
        }
        ASSERT_TRUE(change());
        EXPECT_TRUE(testsupport::eventually([&] { return stoppedInside->load() > 0; })) << "the call's stop returned";
        ASSERT_TRUE(change());
        // A watch that heard the first change would hear this one too; the stopped one tells nothing more.
        auto after = std::make_shared<std::atomic<int>>(0);
        auto witness = RouteChangeWatch::start(runtime::SerialQueue("route-stop-witness"), [after] { ++*after; });
        ASSERT_TRUE(change());
        EXPECT_TRUE(testsupport::eventually([&] { return after->load() > 0; }));
        EXPECT_EQ(stoppedInside->load(), 1) << "no call after its stop";
    }

    {
        SCOPED_TRACE("stopped from another thread while a call runs");
        auto entered = std::make_shared<std::atomic<bool>>(false);
        auto release = std::make_shared<std::atomic<bool>>(false);
        auto ended = std::make_shared<std::atomic<bool>>(false);
        auto watch = RouteChangeWatch::start(runtime::SerialQueue("route-stop-beside"), [entered, release, ended] {
            if (*ended) return;
            *entered = true;
            EXPECT_TRUE(testsupport::eventually([&] { return release->load(); }));
            *ended = true;
        });
        ASSERT_TRUE(watch->listening());
        ASSERT_TRUE(change());
        ASSERT_TRUE(testsupport::eventually([&] { return entered->load(); }));
        std::atomic<pid_t> stopperThread{0};
        std::atomic<bool> stopReturned{false};
        std::atomic<bool> endedBeforeStopReturned{false};
        std::thread stopper([&] {
            stopperThread = ::gettid();
            watch.reset();
            endedBeforeStopReturned = ended->load();
            stopReturned = true;
        });
        // Let the call go once the stop waits (its thread asleep), so that the stop meets the call running.
        const auto asleep = [&] {
            const pid_t id = stopperThread.load();
            if (id == 0) return false;
            std::ifstream stat("/proc/self/task/" + std::to_string(id) + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            const auto close = text.rfind(')');
            return stopReturned.load() || (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S');
        };
        EXPECT_TRUE(testsupport::eventually(asleep));
        EXPECT_FALSE(stopReturned.load()) << "the stop waits for the call in flight";
        *release = true;
        EXPECT_TRUE(testsupport::eventually([&] { return stopReturned.load(); })) << "the stop ends once the call has";
        stopper.join();
        EXPECT_TRUE(endedBeforeStopReturned.load());
    }
}

} // namespace
} // namespace muvelo::platform::net
