// The network change monitor in virtual time over a path monitor the test drives: only settled, real
// changes count, and a burst counts once.
#include "app/health/NetworkChangeMonitor.h"
#include "app/shell/MainActor.h"
#include "platform/net/PathMonitor.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

namespace muvelo {
namespace {

using platform::runtime::Seconds;
using platform::runtime::testing::VirtualTimeExecutor;

// Holds the monitor's handler so that the test can call it on its own thread. cancel() only sets a
// flag and leaves the handler callable, which lets a test deliver an update after cancellation.
struct DrivenPathMonitor final : platform::net::PathMonitor {
    std::function<void(platform::net::Path)> handler;
    int handlersSet = 0;
    int starts = 0;
    bool cancelled = false;
    void setPathUpdateHandler(std::function<void(platform::net::Path)> h) override {
        handler = std::move(h);
        ++handlersSet;
    }
    void start(platform::runtime::SerialQueue) override { ++starts; }
    void cancel() override { cancelled = true; }
    std::optional<platform::net::Path> currentPath() const override { return std::nullopt; }
};

// Only the interface name and the gateway vary, so equal arguments describe the same network and a
// different one is a real change.
platform::net::Path pathWith(const std::string& interface, const std::string& gateway) {
    platform::net::Path path;
    path.status = platform::net::Path::Status::satisfied;
    path.availableInterfaces.push_back({interface, 2, platform::net::InterfaceType::wiredEthernet});
    path.gateways.push_back(platform::net::Endpoint::hostPort(gateway, 0));
    path.supportsIPv4 = true;
    return path;
}

struct NetworkChangeTest : ::testing::Test {
    VirtualTimeExecutor vt;
    std::optional<MainActor> previous;
    std::shared_ptr<DrivenPathMonitor> paths = std::make_shared<DrivenPathMonitor>();
    void SetUp() override {
        // Saved before the install replaces it, so that TearDown can put it back.
        previous.emplace(MainActor::current());
        MainActor::install(MainActor(vt.executor(), vt.clock()));
    }
    void TearDown() override {
        // Lets waits that are still pending run out while the virtual-time actor is installed.
        vt.advance(Seconds(30));
        MainActor::install(*previous);
    }
    void deliver(const platform::net::Path& path) {
        // Needs a started monitor: before that the handler is empty, and calling it throws. The
        // idle run then carries out posted work without moving the clock on.
        paths->handler(path);
        vt.runUntilIdle();
    }
};

TEST_F(NetworkChangeTest, OnlySettledRealChangesCountAndABurstCountsOnce) {
    NetworkChangeMonitor monitor(paths, MainActor::current());
    int notices = 0;
    QObject::connect(&monitor, &NetworkChangeMonitor::generationChanged, [&notices] { ++notices; });
    monitor.start();
    monitor.start();
    EXPECT_EQ(paths->handlersSet, 1) << "a second start registers nothing";
    EXPECT_EQ(paths->starts, 1);

    deliver(pathWith("eth0", "192.0.2.1"));
    vt.advance(Seconds(5));
    EXPECT_EQ(monitor.generation(), 0) << "the first update, whatever it holds";

    // Three changes within a second: one step, two seconds after the last.
    deliver(pathWith("eth0", "192.0.2.254"));
    vt.advance(Seconds(0.5));
    deliver(pathWith("wlan0", "192.0.2.254"));
    vt.advance(Seconds(0.5));
    deliver(pathWith("wlan0", "198.51.100.1"));
    // The changes come at 0, 0.5 and 1.0 s, so the step is due at 3.0 s. This stops at 2.9 s, and
    // the next advance reaches 3.1 s.
    vt.advance(Seconds(1.9));
    EXPECT_EQ(monitor.generation(), 0);
    vt.advance(Seconds(0.2));
    EXPECT_EQ(monitor.generation(), 1);
    EXPECT_EQ(notices, 1);

    // A repeat neither counts nor restarts a pending settle step.
    deliver(pathWith("eth0", "198.51.100.1"));
    vt.advance(Seconds(1.5));
    deliver(pathWith("eth0", "198.51.100.1"));
    // Now 2.1 s after the change but 0.6 s after its repeat; a restarted wait would not end until
    // 3.5 s.
    vt.advance(Seconds(0.6));
    EXPECT_EQ(monitor.generation(), 2) << "two seconds after the change, not after its repeat";
    deliver(pathWith("eth0", "198.51.100.1"));
    vt.advance(Seconds(5));
    EXPECT_EQ(monitor.generation(), 2);
    EXPECT_EQ(notices, 2);
}

TEST_F(NetworkChangeTest, UpdatesAfterTheMonitorIsGoneChangeNothing) {
    auto monitor = std::make_unique<NetworkChangeMonitor>(paths, MainActor::current());
    monitor->start();
    deliver(pathWith("eth0", "192.0.2.1"));
    // Differs from the first update, so a settle step is still pending when the monitor is
    // destroyed.
    deliver(pathWith("eth0", "192.0.2.2"));
    monitor.reset();
    EXPECT_TRUE(paths->cancelled);
    // The test's own hold on the path monitor keeps the handler alive. No counter is left to read:
    // the pending step and this late update just have to run without touching the destroyed
    // monitor.
    paths->handler(pathWith("eth0", "192.0.2.3"));
    vt.advance(Seconds(5));
}

} // namespace
} // namespace muvelo
