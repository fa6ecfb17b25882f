/*
 * Runs a CoexistenceMonitor on virtual time against a fake network state and fake notices, and
 * checks what comes out: the active conflicts, the posted or withdrawn notice, the activity log
 * and the change signal. A test edits `network.current`, reports it through the observer the
 * monitor registered, then calls `settle()` to pass the debounce, because a reported change is not
 * evaluated at once. Stopping the proxy and dismissing a conflict are the exceptions and must show
 * without that wait. One test swaps the fake for the live readers over files it writes itself.
 */
#include "app/automation/CoexistenceMonitor.h"
#include "app/automation/LiveSystemNetworkState.h"

#include "tests/app/automation/AutomationTestSupport.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace muvelo {
namespace {

using platform::runtime::Seconds;

class FakeNetworkState final : public SystemNetworkState {
public:
    // Null until the monitor calls `start`, so a test may report a change through it only after
    // `make().start(true)`.
    Observer* observer = nullptr;
    SystemNetworkSnapshot current;
    int snapshots = 0;
    void start(Observer& o) override { observer = &o; }
    SystemNetworkSnapshot snapshot() override {
        // The count shows whether an evaluation has run, which is how the debounce and
        // cancellation tests see one that leaves the conflicts unchanged.
        ++snapshots;
        return current;
    }
    bool isTunnelInterface(std::string_view name) override { return name.starts_with("tun"); }
    CoexistenceDetection::HostTest thisComputerAddresses() override {
        return [](std::string_view) { return false; };
    }
};

class FakeNotices final : public CoexistenceNotices {
public:
    std::vector<std::string> calls;
    // Posts and withdrawals share one list, so their order can be checked and `back()` gives the
    // latest of either kind.
    void post(const std::string& title, const std::string& body) override { calls.push_back("post " + title + " | " + body); }
    void withdraw() override { calls.push_back("withdraw"); }
};

struct Coexistence : automationtest::StoreFixture {
    testsupport::TempDir dir;
    platform::defaults::UserDefaults defaults{dir.file("defaults.json")};
    FakeNetworkState network;
    FakeNotices notices;
    std::unique_ptr<CoexistenceMonitor> monitor;
    int changes = 0;

    void TearDown() override {
        // The monitor holds on to the fixture's logger, so it has to go before the base class
        // tears down.
        monitor.reset();
        StoreFixture::TearDown();
    }
    CoexistenceMonitor& make() {
        monitor = std::make_unique<CoexistenceMonitor>(network, notices, logger, defaults);
        // Counts publications rather than conflicts. The connection has no context object and ends
        // when the monitor is destroyed.
        QObject::connect(monitor.get(), &CoexistenceMonitor::activeConflictsChanged, [this] { ++changes; });
        return *monitor;
    }
    void settle() {
        // Longer than the debounce, which the burst test places between 1.4 and 1.6 seconds.
        vt.advance(Seconds(2));
        vt.runUntilIdle();
    }
    std::vector<std::string> signatures() const {
        std::vector<std::string> out;
        for (const auto& c : monitor->activeConflicts()) out.push_back(c.signature());
        return out;
    }
};

TEST_F(Coexistence, AnAutomaticConfigurationIsShownNotifiedAndRecordedOnce) {
    network.current.proxy.pacEnabled = true;
    make().start(true);
    EXPECT_EQ(network.snapshots, 0) << "the first evaluation waits for the debounce";
    settle();
    EXPECT_EQ(signatures(), std::vector<std::string>{"system-proxy-pac"});
    EXPECT_EQ(notices.calls, std::vector<std::string>{"post Muvelo may not work as expected | Automatic Proxy Configuration is on"});
    ASSERT_EQ(activityLines().size(), 1u);
    // `rfind(text, 0) == 0` is a prefix test, so the explanation after the dash can be reworded
    // without breaking this.
    EXPECT_EQ(activityLines()[0].rfind("warning Coexistence Conflict: Automatic Proxy Configuration is on \u2014 ", 0), 0u);
    // The snapshot is unchanged, so this second evaluation must add no notice, no log line and no
    // signal.
    network.observer->networkStateChanged();
    settle();
    EXPECT_EQ(notices.calls.size(), 1u);
    EXPECT_EQ(activityLines().size(), 1u);
    EXPECT_EQ(changes, 1) << "the same conflicts are not published again";
}

TEST_F(Coexistence, ABurstOfChangesGivesOneEvaluationAfterTheLast) {
    make().start(true);
    settle();
    const int before = network.snapshots;
    for (int i = 0; i < 3; ++i) {
        network.observer->networkStateChanged();
        vt.advance(Seconds(0.4));
    }
    // The reports come at 0, 0.4 and 0.8 s and the loop ends at 1.2 s. This step reaches 2.2 s,
    // 1.4 s after the last report but 2.2 s after the first, so a timer that did not restart with
    // each report would already have fired. The next step reaches 1.6 s after the last.
    vt.advance(Seconds(1.0));
    EXPECT_EQ(network.snapshots, before);
    vt.advance(Seconds(0.2));
    EXPECT_EQ(network.snapshots, before + 1);
}

TEST_F(Coexistence, TheProxyStoppingClearsAtOnce) {
    network.current.defaultRouteInterfaceV4 = "tun0";
    make().start(true);
    settle();
    ASSERT_EQ(signatures(), std::vector<std::string>{"tun"});
    network.observer->networkStateChanged(); // a re-check pending when the proxy stops
    monitor->proxyStateChanged(false);
    EXPECT_TRUE(monitor->activeConflicts().empty());
    EXPECT_EQ(notices.calls.back(), "withdraw");
    EXPECT_EQ(activityLines().back(), "info Coexistence Conflicts Cleared: No conflicting system proxy/VPN detected");
    // Taken after the stop, so a re-check that survived it would raise the count during
    // `settle()`.
    const int before = network.snapshots;
    settle();
    EXPECT_EQ(network.snapshots, before) << "the pending re-check was cancelled";
}

TEST_F(Coexistence, DismissingHidesForGoodAndACorruptListCountsAsEmpty) {
    // An unterminated JSON array. It must neither stop the monitor nor hide a conflict, and the
    // dismissal below replaces it with a well-formed list.
    defaults.set(CoexistenceMonitor::dismissedSignaturesKey, Bytes{'[', '1'});
    network.current.proxy.https = SystemProxySnapshot::Endpoint{"10.0.0.2", 8443};
    make().start(true);
    settle();
    ASSERT_EQ(signatures(), std::vector<std::string>{"system-proxy:https=10.0.0.2:8443"});
    monitor->dismiss(monitor->activeConflicts().front());
    EXPECT_TRUE(monitor->activeConflicts().empty()) << "at once, without the debounce";
    EXPECT_EQ(notices.calls.back(), "withdraw");
    const auto stored = defaults.data(CoexistenceMonitor::dismissedSignaturesKey);
    ASSERT_TRUE(stored);
    EXPECT_EQ(std::string(stored->begin(), stored->end()), "[\"system-proxy:https=10.0.0.2:8443\"]");
    // Another port is a new conflict.
    network.current.proxy.https->port = 8444;
    network.observer->networkStateChanged();
    settle();
    // The stored signature ends in 8443 and this one in 8444, so the dismissal no longer matches.
    EXPECT_EQ(signatures(), std::vector<std::string>{"system-proxy:https=10.0.0.2:8444"});
}

TEST_F(Coexistence, ADismissedConflictSeenFirstIsOnlyRecorded) {
    // A tunnel's signature is plain "tun" without the interface name, so this also covers tun5,
    // found here through the IPv6 route. It is saved before the monitor exists, so the first
    // evaluation already meets it.
    CoexistenceMonitor::saveDismissedSignatures(defaults, {"tun"});
    network.current.defaultRouteInterfaceV6 = "tun5";
    make().start(true);
    settle();
    EXPECT_TRUE(monitor->activeConflicts().empty());
    // Not even a withdrawal, as nothing had been posted.
    EXPECT_TRUE(notices.calls.empty());
    ASSERT_EQ(activityLines().size(), 1u);
    EXPECT_NE(activityLines()[0].find(" Not shown: \"Don't remind again\" was chosen for it."), std::string::npos);
}

TEST_F(Coexistence, AProxyOnThisComputerIsNotedOncePerRun) {
    network.current.proxy.http = SystemProxySnapshot::Endpoint{"127.0.0.1", 7890};
    make().start(true);
    settle();
    network.observer->networkStateChanged();
    settle();
    EXPECT_TRUE(monitor->activeConflicts().empty());
    ASSERT_EQ(activityLines().size(), 1u);
    EXPECT_EQ(activityLines()[0].rfind("info System Proxy on This Computer: HTTP 127.0.0.1:7890. ", 0), 0u);
    // Stopping and starting the proxy begins a new run, which may note the same local proxy again.
    // The total of two also shows that the stop logged no "cleared" line, since there was no
    // active conflict to clear.
    monitor->proxyStateChanged(false);
    monitor->proxyStateChanged(true);
    settle();
    EXPECT_EQ(activityLines().size(), 2u);
}

} // namespace
} // namespace muvelo

namespace muvelo {
namespace {

// The live readers over a folder of the test's own: a second proxy set in the session's environment and
// a tunnel whose half routes take all IPv4 traffic beside the physical default route.
TEST_F(Coexistence, TheLiveReadersFindASessionProxyAndAFullTunnel) {
    const auto put = [this](const std::string& path, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(dir.file(path)).parent_path());
        dir.write(path, text);
    };
    put("proc/net/route", "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
                          "eth0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                          "tun4\t00000000\t00000000\t0001\t0\t0\t0\t00000080\t0\t0\t0\n"
                          "tun4\t00000080\t00000000\t0001\t0\t0\t0\t00000080\t0\t0\t0\n");
    put("sys/class/net/eth0/type", "1\n");
    put("sys/class/net/tun4/type", "65534\n");
    // The kernel gives this file to links of its tun driver; eth0 gets none here.
    put("sys/class/net/tun4/tun_flags", "0x1001\n");
    // A KDE session without its proxy file: the session's variables (and no look at this computer's
    // own desktop settings).
    LiveSystemNetworkState live(
        [](const char* name) -> const char* {
            if (std::string_view(name) == "XDG_CURRENT_DESKTOP") return "KDE";
            return std::string_view(name) == "https_proxy" ? "http://Proxy.Example:3128" : nullptr;
        },
        dir.file("config"), dir.path());
    const SystemNetworkSnapshot snapshot = live.snapshot();
    EXPECT_EQ(snapshot.defaultRouteInterfaceV4, std::optional<std::string>("tun4"));
    // A local monitor over the live reader, so the fixture's `monitor` stays null and
    // `signatures()` cannot be used. `proxyStateChanged(true)` is enough to bring an evaluation
    // without `start`.
    CoexistenceMonitor checked(live, notices, logger, defaults);
    checked.proxyStateChanged(true);
    settle();
    std::vector<std::string> found;
    for (const auto& c : checked.activeConflicts()) found.push_back(c.signature());
    // The host is lower-cased in the signature, so the same proxy written in another case keeps
    // its identity. The proxy comes before the tunnel, and the single notice below lists both in
    // that order.
    EXPECT_EQ(found, (std::vector<std::string>{"system-proxy:https=proxy.example:3128", "tun"}));
    EXPECT_EQ(notices.calls, std::vector<std::string>{"post Muvelo may not work as expected | System proxy is on\nA VPN or TUN app is on"});
}

} // namespace
} // namespace muvelo

namespace muvelo {
namespace {

TEST_F(Coexistence, APendingRecheckOfAMonitorThatIsGoneDoesNothing) {
    make().start(true); // its re-check task has not run yet
    monitor.reset();
    // Well past the debounce, so the task left behind comes due and must not touch the destroyed
    // monitor.
    vt.advance(Seconds(3));
    EXPECT_EQ(network.snapshots, 0);
}

} // namespace
} // namespace muvelo
