// The live network reader over this computer's kernel, in a network namespace of the test's own: the
// test runs itself again under `unshare --net` (as a mapped root where it is not root), where a tunnel
// takes all traffic through a policy rule and a table of its own, as wg-quick sets it up, with the
// main table's default route left as it was.
#include "app/automation/LiveSystemNetworkState.h"
#include "app/shell/MainActor.h"
#include "platform/runtime/Clock.h"
#include "tests/support/Commands.h"
#include "tests/support/TempDir.h"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace muvelo {
namespace {

constexpr const char* policyTunnelChild = "MUVELO_POLICY_TUNNEL_NAMESPACE";

std::string policyTunnelProgram() {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

bool policyIp(const std::string& arguments) { return testsupport::runShell("ip " + arguments + " >/dev/null 2>&1") == 0; }

class RouteStateObserver final : public SystemNetworkState::Observer {
public:
    int calls = 0;
    void networkStateChanged() override { ++calls; }
};

// Runs the actor's work until `done` holds, for at most the tests' long limit.
template <class F>
bool runActorUntil(asio::io_context& io, F done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        io.run_for(std::chrono::milliseconds(20));
        io.restart();
    }
    return true;
}

TEST(PolicyRoutedTunnel, InANamespaceOfItsOwn) {
    if (!testsupport::haveTool("unshare") || !testsupport::haveTool("ip")) GTEST_SKIP() << "needs unshare and ip";
    const bool asRoot = testsupport::runShell("unshare --net true >/dev/null 2>&1") == 0;
    if (!asRoot && testsupport::runShell("unshare -rn true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no network namespace can be made here";
    const std::string command = std::string(policyTunnelChild) + "=1 unshare " + (asRoot ? "" : "-r ") + "--net " +
                                policyTunnelProgram() + " --gtest_filter=PolicyRoutedTunnelChild.*";
    const auto child = testsupport::runCommand({"/bin/sh", "-c", command}, true);
    EXPECT_EQ(child.exitCode, 0) << child.output;
    EXPECT_NE(child.output.find("[  PASSED  ] 1 test."), std::string::npos) << child.output;
}

TEST(PolicyRoutedTunnelChild, IsTheDefaultRouteAndItsRuleIsHeard) {
    if (std::getenv(policyTunnelChild) == nullptr) return;
    static asio::io_context* const context = new asio::io_context;
    asio::io_context& io = *context;
    MainActor actor(io.get_executor(), platform::runtime::Clock::system());
    testsupport::TempDir config;
    RouteStateObserver observer;
    {
        LiveSystemNetworkState live(
            [](const char* name) -> const char* { return std::string_view(name) == "XDG_CURRENT_DESKTOP" ? "KDE" : nullptr; },
            config.path(), "", actor);
        for (const char* step : {"link set lo up", "link add veth9 type veth peer name veth8", "link set veth8 up",
                                 "link set veth9 up", "addr add 192.0.2.2/24 dev veth9",
                                 "route add default via 192.0.2.1 dev veth9", "link add wg9 type veth peer name wg9peer",
                                 "link set wg9peer up", "link set wg9 up", "addr add 198.51.100.2/32 dev wg9",
                                 "route add default dev wg9 table 51820"}) {
            ASSERT_TRUE(policyIp(step)) << step;
        }
        EXPECT_EQ(live.snapshot().defaultRouteInterfaceV4, std::optional<std::string>("veth9"));

        live.start(observer);
        // The path watch's first update, and whatever the setup left to tell, before the rule.
        ASSERT_TRUE(runActorUntil(io, [&] { return observer.calls > 0; }));
        const int before = observer.calls;
        ASSERT_TRUE(policyIp("rule add not fwmark 51820 table 51820"));
        EXPECT_TRUE(runActorUntil(io, [&] { return observer.calls > before; })) << "a rule alone is heard";
        EXPECT_EQ(live.snapshot().defaultRouteInterfaceV4, std::optional<std::string>("wg9"));
        ASSERT_TRUE(policyIp("rule del not fwmark 51820 table 51820"));
        EXPECT_TRUE(runActorUntil(io, [&] { return live.snapshot().defaultRouteInterfaceV4 == "veth9"; }));
    }
}

} // namespace
} // namespace muvelo
