// The screen saver's state and its changes, against a screen saver on a bus of the test's own.
#include "platform/host/ScreenSaverEvents.h"
#include "platform/host/testing/LogindBus.h"
#include "platform/host/testing/ScreenSaverBus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace muvelo::platform::host {
namespace {

// Keeps the states the handler was told, in the order it was told them. `lock` guards `seen`,
// since the handler may run on another thread than the waiting test. The handler holds a pointer
// to the log, so the tests declare the log before the subscription, which is then destroyed first.
struct ScreenSaverLog {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<bool> seen;

    ScreenSaverEvents::Handler handler() {
        return [this](bool active) {
            std::lock_guard guard(lock);
            seen.push_back(active);
            changed.notify_all();
        };
    }
    // Counts from the first change ever logged, not from the last wait: waitFor(2) after
    // waitFor(1) needs just one more. Returns false when the patience runs out.
    bool waitFor(std::size_t count) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::milliseconds(testing::logindPatienceMs),
                                [&] { return seen.size() >= count; });
    }
};

TEST(ScreenSaverEvents, ReadsTheStateAtOnceAndHearsEachChange) {
    testing::PrivateBusDaemon daemon;
    if (daemon.address().empty()) GTEST_SKIP() << "dbus-daemon could not be started, so there is no bus to test on";
    testing::FakeScreenSaver saver(daemon.address(), true);
    ASSERT_TRUE(saver.ready());
    ScreenSaverLog log;
    auto events = ScreenSaverEvents::subscribe(log.handler(), runtime::SerialQueue("test.screensaver"), daemon.address());
    ASSERT_TRUE(events);
    EXPECT_TRUE(events->active()) << "the screens were blanked before the subscription";

    saver.setActive(false);
    // Waiting for the first change before making the second means the log must hold each of them,
    // in this order.
    ASSERT_TRUE(log.waitFor(1));
    saver.setActive(true);
    ASSERT_TRUE(log.waitFor(2));
    {
        std::lock_guard guard(log.lock);
        EXPECT_EQ(log.seen, (std::vector<bool>{false, true}));
    }
    EXPECT_TRUE(events->active());
}

TEST(ScreenSaverEvents, ADesktopWithoutAScreenSaverReadsAsAwakeAndNoBusAsNone) {
    testing::PrivateBusDaemon daemon;
    if (daemon.address().empty()) GTEST_SKIP() << "dbus-daemon could not be started, so there is no bus to test on";
    ScreenSaverLog log;
    auto events = ScreenSaverEvents::subscribe(log.handler(), runtime::SerialQueue("test.screensaver.none"), daemon.address());
    ASSERT_TRUE(events);
    EXPECT_FALSE(events->active());
    // The path lies in the private daemon's own folder, where nothing is bound under that name, so
    // connecting fails and the subscription comes back empty.
    EXPECT_FALSE(ScreenSaverEvents::subscribe(log.handler(), runtime::SerialQueue("test.screensaver.nobus"),
                                              "unix:path=" + daemon.directory() + "/absent"));
}

} // namespace
} // namespace muvelo::platform::host
