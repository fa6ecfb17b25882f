#include "extension/provider/SystemFullWakeObserver.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/host/testing/LogindBus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace muvelo {
namespace {

using Message = SystemFullWakeObserver::PowerMessage;

// A power source that the test drives; it can refuse registration.
struct FakePowerSource {
    bool available = true;
    int registrations = 0;
    std::function<void(Message, std::uint64_t)> deliver;
    std::vector<std::uint64_t> allowed;
    // The subscription the last registration handed out; gone once its observer is.
    std::weak_ptr<int> subscription;

    SystemFullWakeObserver::Register registrar() {
        return [this](std::function<void(Message, std::uint64_t)> onMessage) -> std::optional<SystemFullWakeObserver::Registration> {
            ++registrations;
            if (!available) return std::nullopt;
            deliver = std::move(onMessage);
            auto held = std::make_shared<int>(0);
            subscription = held;
            return SystemFullWakeObserver::Registration{[this](std::uint64_t argument) { allowed.push_back(argument); },
                                                        std::move(held)};
        };
    }
};

// An observer that goes ends its registration, and a message the system still delivers then
// reaches nothing (the extension graph makes and frees its observer).
TEST(SystemFullWakeObserver, AnObserverThatGoesEndsItsRegistrationAndHearsNothingMore) {
    FakePowerSource power;
    int fullWakes = 0;
    {
        SystemFullWakeObserver observer(power.registrar());
        observer.start([&] { ++fullWakes; });
        ASSERT_TRUE(observer.isRegistered());
        EXPECT_FALSE(power.subscription.expired());
        power.deliver(Message::systemHasPoweredOn, 0);
        EXPECT_EQ(fullWakes, 1);
    }
    EXPECT_TRUE(power.subscription.expired());
    power.deliver(Message::systemHasPoweredOn, 0);
    power.deliver(Message::systemWillSleep, 3);
    EXPECT_EQ(fullWakes, 1);
    EXPECT_TRUE(power.allowed.empty());
}

TEST(SystemFullWakeObserver, SleepsAreAllowedOnlyAFullWakeCallsTheNewestHandler) {
    FakePowerSource power;
    SystemFullWakeObserver observer(power.registrar());
    std::vector<std::string> calls;
    observer.start([&] { calls.push_back("first"); });
    observer.start([&] { calls.push_back("second"); });
    EXPECT_EQ(power.registrations, 1);  // once per observer; a later start only replaces the handler
    ASSERT_TRUE(observer.isRegistered());

    struct Case {
        Message message;
        std::vector<std::uint64_t> allowed;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {Message::canSystemSleep, {7}, {}},
        {Message::systemWillSleep, {7, 8}, {}},
        {Message::systemWillNotSleep, {7, 8}, {}},
        {Message::systemWillPowerOn, {7, 8}, {}},  // a dark wake resets nothing
        {Message::other, {7, 8}, {}},
        {Message::systemHasPoweredOn, {7, 8}, {"second"}},
    };
    std::uint64_t argument = 7;
    for (const auto& c : cases) {
        power.deliver(c.message, argument);
        if (c.message == Message::canSystemSleep || c.message == Message::systemWillSleep) ++argument;
        EXPECT_EQ(power.allowed, c.allowed);
        EXPECT_EQ(calls, c.calls);
    }
}

TEST(SystemFullWakeObserver, AFailedRegistrationIsTriedAgainAtTheNextStart) {
    FakePowerSource power;
    power.available = false;
    SystemFullWakeObserver observer(power.registrar());
    observer.start([] {});
    EXPECT_FALSE(observer.isRegistered());
    power.available = true;
    observer.start([] {});
    EXPECT_TRUE(observer.isRegistered());
    EXPECT_EQ(power.registrations, 2);
}

TEST(SystemFullWakeObserver, OverLogindASleepGoesAheadAtOnceAndAWakeCallsTheHandler) {
    platform::host::testing::PrivateBusDaemon daemon;
    if (daemon.address().empty()) GTEST_SKIP() << "dbus-daemon could not be started, so there is no bus to test on";
    platform::host::testing::FakeLogind logind(daemon.address());
    ASSERT_TRUE(logind.ready());
    SystemFullWakeObserver observer(SystemFullWakeObserver::logindRegistration(daemon.address()));
    std::mutex lock;
    std::condition_variable changed;
    int fullWakes = 0;
    observer.start([&] {
        std::lock_guard guard(lock);
        ++fullWakes;
        changed.notify_all();
    });
    ASSERT_TRUE(observer.isRegistered());
    ASSERT_EQ(logind.inhibitCalls(), 1u);
    // The observer lets every sleep go ahead: logind sees the inhibitor closed.
    logind.emitPrepareForSleep(true);
    EXPECT_TRUE(logind.inhibitorReleased(0));
    logind.emitPrepareForSleep(false);
    std::unique_lock guard(lock);
    EXPECT_TRUE(changed.wait_for(guard, std::chrono::milliseconds(platform::host::testing::logindPatienceMs),
                                 [&] { return fullWakes == 1; }));
    EXPECT_EQ(logind.inhibitCalls(), 2u);
}

// A bus without logind, as in a container: unregistered, and said once at info level, never as an
// error, however often the tunnel starts.
TEST(SystemFullWakeObserver, WithoutLogindItStaysUnregisteredAndSaysSoOnceAsInformation) {
    platform::host::testing::PrivateBusDaemon daemon;
    if (daemon.address().empty()) GTEST_SKIP() << "dbus-daemon could not be started, so there is no bus to test on";
    platform::log::testing::LogCapture logs("info");
    SystemFullWakeObserver observer(SystemFullWakeObserver::logindRegistration(daemon.address()));
    observer.start([] {});
    observer.start([] {});
    EXPECT_FALSE(observer.isRegistered());
    std::vector<platform::log::Level> said;
    for (const auto& entry : logs.entries()) {
        if (entry.text.starts_with("System power notifications unavailable")) said.push_back(entry.level);
    }
    EXPECT_EQ(said, std::vector<platform::log::Level>{platform::log::Level::info});
}

} // namespace
} // namespace muvelo
