// The coexistence monitor over the live network reader and this computer's kernel, in a network
// namespace of the test's own (the test runs itself again in one made directly and in one of a new
// user namespace, where the kernel allows each): a tunnel link takes all traffic through a policy rule
// and a table of its own, as wg-quick sets it up, with the main table's default route left as it was.
#include "app/automation/CoexistenceMonitor.h"
#include "app/automation/LiveSystemNetworkState.h"
#include "app/shell/MainActor.h"
#include "platform/runtime/Clock.h"
#include "tests/app/automation/AutomationTestSupport.h"
#include "tests/support/Commands.h"
#include "tests/support/OwnNetworkNamespace.h"
#include "tests/support/TempDir.h"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace muvelo {
namespace {

constexpr const char* policyTunnelChild = "MUVELO_POLICY_TUNNEL_NAMESPACE";

bool policyIp(const std::string& arguments) { return testsupport::runShell("ip " + arguments + " >/dev/null 2>&1") == 0; }

// The live reader, counting the monitor's readings and the changes it is told of, so that a test can
// wait for an evaluation.
class CountedNetworkState final : public SystemNetworkState, private SystemNetworkState::Observer {
public:
    explicit CountedNetworkState(LiveSystemNetworkState& live) : live_(live) {}
    int snapshots = 0;
    int changes = 0;
    void start(SystemNetworkState::Observer& observer) override {
        observer_ = &observer;
        live_.start(*this);
    }
    SystemNetworkSnapshot snapshot() override {
        ++snapshots;
        return live_.snapshot();
    }
    bool isTunnelInterface(std::string_view name) override { return live_.isTunnelInterface(name); }
    CoexistenceDetection::HostTest thisComputerAddresses() override { return live_.thisComputerAddresses(); }

private:
    void networkStateChanged() override {
        ++changes;
        observer_->networkStateChanged();
    }
    LiveSystemNetworkState& live_;
    SystemNetworkState::Observer* observer_ = nullptr;
};

class QuietNotices final : public CoexistenceNotices {
public:
    std::vector<std::string> posted;
    void post(const std::string& title, const std::string&) override { posted.push_back(title); }
    void withdraw() override {}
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
    if (!testsupport::haveTool("ip")) GTEST_SKIP() << "needs ip";
    int ran = 0;
    std::string refused;
    for (const auto& run : testsupport::runInOwnNetworkNamespaces(policyTunnelChild, "PolicyRoutedTunnelChild.*", true)) {
        if (run.refused) {
            refused += " " + run.way;
            continue;
        }
        ++ran;
        EXPECT_TRUE(run.passed) << run.way << ":\n" << run.output;
        // A kernel that makes no tunnel link of any kind skips the child's case; say so here too.
        if (run.skipped) std::cout << run.way << ": " << run.output << "\n";
    }
    if (ran == 0) GTEST_SKIP() << "no network namespace can be made here";
    if (!refused.empty()) std::cout << "not made here:" << refused << "\n";
}

struct TunnelKind {
    const char* kind;
    const char* make; // the ip command that makes the link `tun9`
};

TEST(PolicyRoutedTunnelChild, IsReportedAsAFullTunnelAndItsRuleIsHeard) {
    if (std::getenv(policyTunnelChild) == nullptr) return;
    testsupport::useNewAddressesAtOnce();
    static asio::io_context* const context = new asio::io_context;
    asio::io_context& io = *context;
    MainActor actor(io.get_executor(), platform::runtime::Clock::system());
    for (const char* step : {"link set lo up", "link add veth9 type veth peer name veth8", "link set veth8 up",
                             "link set veth9 up", "addr add 192.0.2.2/24 dev veth9",
                             "route add default via 192.0.2.1 dev veth9"}) {
        ASSERT_TRUE(policyIp(step)) << step;
    }
    const bool v6 = policyIp("-6 addr add 2001:db8::2/64 dev veth9 nodad") &&
                    policyIp("-6 route add default via 2001:db8::1 dev veth9");

    // WireGuard's links are a module this kernel may lack, a tun device needs /dev/net/tun.
    const std::vector<TunnelKind> kinds = {{"tun", "tuntap add dev tun9 mode tun"}, {"wireguard", "link add tun9 type wireguard"}};
    int made = 0;
    for (const TunnelKind& kind : kinds) {
        SCOPED_TRACE(kind.kind);
        if (!policyIp(kind.make)) {
            std::cout << "this kernel makes no " << kind.kind << " link here\n";
            continue;
        }
        ++made;
        for (const char* step : {"link set tun9 up", "addr add 198.51.100.2/32 dev tun9", "route add default dev tun9 table 51820"})
            ASSERT_TRUE(policyIp(step)) << step;
        if (v6) ASSERT_TRUE(policyIp("-6 route add default dev tun9 table 51820"));

        testsupport::TempDir folder;
        platform::defaults::UserDefaults defaults{folder.file("defaults.json")};
        ActivityLogger activity;
        activity.configure(PersistenceStack::inMemoryContainer(LogMigrationPlan::plan()), ActivityLogger::Limits{});
        QuietNotices notices;
        // The monitor outlives the reader that tells it of changes, as the app's does.
        auto reader = std::make_unique<LiveSystemNetworkState>(
            [](const char* name) -> const char* { return std::string_view(name) == "XDG_CURRENT_DESKTOP" ? "KDE" : nullptr; },
            folder.file("config"), "", actor);
        LiveSystemNetworkState& live = *reader;
        EXPECT_TRUE(live.isTunnelInterface("tun9"));
        EXPECT_FALSE(live.isTunnelInterface("veth9"));
        // The main table's route, as a table no rule reaches leaves it.
        EXPECT_EQ(live.snapshot().defaultRouteInterfaceV4, std::optional<std::string>("veth9"));
        if (v6) {
            EXPECT_EQ(live.snapshot().defaultRouteInterfaceV6, std::optional<std::string>("veth9"));
            // Without the main table's route the kernel has none for IPv6: the tunnel's table, which
            // no rule reaches yet, does not stand in.
            ASSERT_TRUE(policyIp("-6 route del default via 2001:db8::1 dev veth9"));
            EXPECT_EQ(live.snapshot().defaultRouteInterfaceV6, std::nullopt);
            ASSERT_TRUE(policyIp("-6 route add default via 2001:db8::1 dev veth9"));
        }

        CountedNetworkState counted(live);
        {
            CoexistenceMonitor monitor(counted, notices, activity, defaults, actor);
            const auto conflicts = [&monitor] { return monitor.activeConflicts(); };
            monitor.start(true);
            ASSERT_TRUE(runActorUntil(io, [&] { return counted.snapshots > 0; }));
            EXPECT_TRUE(conflicts().empty());

            const int heard = counted.changes;
            ASSERT_TRUE(policyIp("rule add not fwmark 51820 table 51820"));
            ASSERT_TRUE(policyIp("rule add table main suppress_prefixlength 0"));
            EXPECT_TRUE(runActorUntil(io, [&] { return counted.changes > heard; })) << "a rule alone is heard";
            EXPECT_TRUE(runActorUntil(io, [&] { return !conflicts().empty(); }));
            EXPECT_EQ(conflicts(), std::vector<CoexistenceConflict>{CoexistenceConflict::fullTunnel("tun9")});
            EXPECT_EQ(notices.posted, std::vector<std::string>{"Muvelo may not work as expected"});

            ASSERT_TRUE(policyIp("rule del not fwmark 51820 table 51820"));
            EXPECT_TRUE(runActorUntil(io, [&] { return conflicts().empty(); })) << "the tunnel's rule removed";

            // IPv6 alone through the tunnel is a full tunnel too.
            if (v6) {
                ASSERT_TRUE(policyIp("-6 rule add not fwmark 51820 table 51820"));
                EXPECT_TRUE(runActorUntil(io, [&] { return !conflicts().empty(); }));
                EXPECT_EQ(conflicts(), std::vector<CoexistenceConflict>{CoexistenceConflict::fullTunnel("tun9")});
                const auto snapshot = live.snapshot();
                EXPECT_EQ(snapshot.defaultRouteInterfaceV4, std::optional<std::string>("veth9"));
                EXPECT_EQ(snapshot.defaultRouteInterfaceV6, std::optional<std::string>("tun9"));
                ASSERT_TRUE(policyIp("-6 rule del not fwmark 51820 table 51820"));
                EXPECT_TRUE(runActorUntil(io, [&] { return conflicts().empty(); }));
            }
            reader.reset();
        }
        ASSERT_TRUE(policyIp("rule del table main suppress_prefixlength 0"));
        ASSERT_TRUE(policyIp("link del tun9"));
        io.restart();
        io.poll();
        activity.reset();
    }
    if (made == 0) GTEST_SKIP() << "this kernel makes no tunnel link here";
}

} // namespace
} // namespace muvelo
