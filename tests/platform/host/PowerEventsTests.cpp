// Sleep and wake from logind, against a private D-Bus daemon started by the test on which the test itself
// plays logind: it hands out delay inhibitors (pipes whose far end it watches) and emits PrepareForSleep.

#include "platform/host/PowerEvents.h"
#include "platform/host/testing/LogindBus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace muvelo::platform::host {
namespace {

using testing::FakeLogind;
using testing::PrivateBusDaemon;

// What the subscriber saw, in order.
struct PowerEventLog {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> events;
    std::vector<std::function<void()>> allows;

    PowerEvents::Handlers handlers() {
        PowerEvents::Handlers h;
        h.willSleep = [this](std::function<void()> allow) {
            std::lock_guard guard(lock);
            events.push_back("will sleep");
            allows.push_back(std::move(allow));
            changed.notify_all();
        };
        h.didWake = [this] {
            std::lock_guard guard(lock);
            events.push_back("woke");
            changed.notify_all();
        };
        return h;
    }
    bool waitFor(std::size_t count) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::milliseconds(testing::logindPatienceMs), [&] { return events.size() >= count; });
    }
    std::function<void()> allow(std::size_t index) {
        std::lock_guard guard(lock);
        return allows.at(index);
    }
};

TEST(PowerEvents, ASleepWaitsForTheSubscriberAndAWakeTakesANewInhibitor) {
    PrivateBusDaemon daemon;
    if (daemon.address().empty()) GTEST_SKIP() << "dbus-daemon could not be started, so there is no bus to test on";
    FakeLogind logind(daemon.address());
    ASSERT_TRUE(logind.ready());
    PowerEventLog log;
    auto events = PowerEvents::subscribe(log.handlers(), runtime::SerialQueue("test.power"), daemon.address());
    ASSERT_TRUE(events);
    ASSERT_EQ(logind.inhibitCalls(), 1u);
    const auto call = logind.inhibitCall(0);
    EXPECT_EQ(call[0], "sleep");
    EXPECT_EQ(call[1], "Muvelo");
    EXPECT_EQ(call[3], "delay");
    EXPECT_TRUE(logind.inhibitorHeld(0));

    logind.emitPrepareForSleep(true);
    ASSERT_TRUE(log.waitFor(1));
    // The sleep is held until the subscriber allows it, then the inhibitor goes.
    EXPECT_TRUE(logind.inhibitorHeld(0));
    auto allow = log.allow(0);
    allow();
    allow();  // a second allow changes nothing
    EXPECT_TRUE(logind.inhibitorReleased(0));

    logind.emitPrepareForSleep(false);
    ASSERT_TRUE(log.waitFor(2));
    EXPECT_EQ(log.events, (std::vector<std::string>{"will sleep", "woke"}));
    // Woken, it holds a new inhibitor for the next sleep, which a late allow of the last one cannot drop.
    ASSERT_EQ(logind.inhibitCalls(), 2u);
    allow();
    EXPECT_TRUE(logind.inhibitorHeld(1));

    // A wake whose sleep was never allowed lets the old inhibitor go and takes a new one.
    logind.emitPrepareForSleep(true);
    ASSERT_TRUE(log.waitFor(3));
    logind.emitPrepareForSleep(false);
    ASSERT_TRUE(log.waitFor(4));
    EXPECT_TRUE(logind.inhibitorReleased(1));
    ASSERT_EQ(logind.inhibitCalls(), 3u);
    EXPECT_TRUE(logind.inhibitorHeld(2));

    // Ending the subscription lets a pending sleep go.
    events.reset();
    EXPECT_TRUE(logind.inhibitorReleased(2));
}

TEST(PowerEvents, NoSubscriptionWithoutABusOrWithoutAnInhibitor) {
    PrivateBusDaemon daemon;
    if (daemon.address().empty()) GTEST_SKIP() << "dbus-daemon could not be started, so there is no bus to test on";
    PowerEventLog log;
    struct Case {
        const char* name;
        std::string address;
        bool logind;
        bool grants;
    };
    const Case cases[] = {
        {"no bus at the address", "unix:path=" + daemon.directory() + "/none", false, false},
        {"a bus without logind", daemon.address(), false, false},
        {"logind refusing the inhibitor", daemon.address(), true, false},
    };
    for (const auto& c : cases) {
        std::optional<FakeLogind> logind;
        if (c.logind) {
            logind.emplace(c.address, c.grants);
            ASSERT_TRUE(logind->ready()) << c.name;
        }
        EXPECT_FALSE(PowerEvents::subscribe(log.handlers(), runtime::SerialQueue("test.power"), c.address)) << c.name;
    }
}

} // namespace
} // namespace muvelo::platform::host
