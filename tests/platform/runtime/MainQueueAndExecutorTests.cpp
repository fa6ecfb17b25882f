/*
 * Drives the process-wide main queue, the shared and background executors and the clocks through
 * their observable effects. The main-queue tests make the test's own thread serve the queue, by
 * blocking in run() or by draining an installed poster by hand, and compare thread ids to prove
 * it. Signal handling, descriptor limits and the installed poster outlive a test, so what a test
 * changes is put back before it ends. The tests that move time use a manual clock, so a
 * sixty-second sleep costs no waiting.
 */
#include "platform/runtime/Executor.h"
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/testing/ManualClock.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/RuntimeTestSupport.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <deque>
#include <functional>
#include <gtest/gtest.h>
#include <latch>
#include <mutex>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace muvelo::platform::runtime {
namespace {

using testsupport::waitUntil;

TEST(MainQueueTest, RunServesTheMainQueueOnTheCallingThreadUntilStopped) {
    std::thread::id ranOn;
    // The work comes from a second thread, so equal ids show that run() carried it to its own
    // caller. It may be queued before or after run() starts, and both orders have to work.
    std::thread other([&] {
        MainQueue::async([&] {
            ranOn = std::this_thread::get_id();
            // Stopping from inside a work item means run() is already serving when the request
            // comes; it then returns 0, the result for an end without a signal.
            MainQueue::stop();
        });
    });
    EXPECT_EQ(MainQueue::run(), 0);
    other.join();
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(MainQueueTest, RunEndsWhenAStopSignalArrives) {
    // The raise waits in the queue until run() serves it, when the signal is already caught.
    // Raised directly here, SIGUSR2 would take its default action and end the process.
    MainQueue::async([] { std::raise(SIGUSR2); });
    EXPECT_EQ(MainQueue::run({SIGUSR2}), SIGUSR2);
}

TEST(MainQueueTest, SignalsCaughtBeforehandEndRunEvenWithNoDescriptorLeftAndActAsBeforeOnceItReturns) {
    MainQueue::catchStopSignals({SIGUSR1});
    // Uncaught, this would end the test process here.
    std::raise(SIGUSR1);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // Only the soft limit drops, to 256 at most, so the loop below runs out quickly and the old
    // value can be set again afterwards.
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> taken;
    // Copies of descriptor 0 fill every free slot until dup() fails, so run() has to manage
    // without opening one. errno is saved at once because later calls may overwrite it.
    for (int fd; (fd = ::dup(0)) >= 0;) taken.push_back(fd);
    const int dupError = errno;
    // The empty list names no signal, so SIGUSR1 can only come from the earlier
    // catchStopSignals(). Descriptors and limit are given back before the checks, as a failed
    // ASSERT would return early and leave the process starved.
    const int ended = MainQueue::run({});
    for (int fd : taken) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(dupError, EMFILE);
    EXPECT_EQ(ended, SIGUSR1) << "the signal that came before run() ends it at once";
    struct sigaction now {};
    // With a null new action sigaction() only reads the present one.
    ASSERT_EQ(::sigaction(SIGUSR1, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST(MainQueueTest, AnInstalledPosterCarriesMainQueueWorkIncludingCoroutineHops) {
    std::mutex mutex;
    std::deque<std::function<void()>> posted;
    // The poster only stores the work, under a lock because it arrives from executor threads while
    // this thread drains.
    MainQueue::install([&](std::function<void()> work) {
        std::lock_guard lock(mutex);
        posted.push_back(std::move(work));
    });
    auto drainOnThisThread = [&] {
        for (;;) {
            std::function<void()> next;
            {
                // The lock covers only the taking. An item run under it could post more work,
                // which would lock the same non-recursive mutex again and hang.
                std::lock_guard lock(mutex);
                if (posted.empty()) {
                    return;
                }
                next = std::move(posted.front());
                posted.pop_front();
            }
            next();
        }
    };
    std::thread::id hopRanOn;
    std::atomic<bool> done{false};
    auto task = Task<>::spawn(Executor::shared().executor(), [&]() -> asio::awaitable<void> {
        auto onMain = [&]() -> asio::awaitable<void> {
            hopRanOn = std::this_thread::get_id();
            co_return;
        };
        // The coroutine starts on the shared executor and stays suspended here until onMain has
        // ended, so done implies that hopRanOn is written.
        co_await runOn(MainQueue::executor(), onMain);
        done = true;
    });
    waitUntil([&] {
        // Each poll serves the posted work itself; a plain wait would not end, since nothing else
        // drains the deque.
        drainOnThisThread();
        return done.load();
    });
    EXPECT_EQ(hopRanOn, std::this_thread::get_id());
    // The poster holds references to this test's mutex and deque, so it must be gone before they
    // are.
    MainQueue::install(nullptr);
}

TEST(ExecutorTest, SharedRunsWorkConcurrentlyAndBackgroundAtLowPriority) {
    EXPECT_GE(Executor::shared().threadCount(), 2u);
    // Each item blocks until the other has arrived, so both can finish only if two threads run
    // them at once.
    std::latch bothRunning(2);
    std::atomic<int> finished{0};
    for (int i = 0; i < 2; ++i) {
        Executor::shared().async([&] {
            bothRunning.arrive_and_wait();
            finished.fetch_add(1);
        });
    }
    waitUntil([&] { return finished.load() == 2; });

    // -100 lies outside the range of nice values, so it can stand for "not run yet".
    std::atomic<int> niceness{-100};
    Executor::background().async([&] { niceness = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); });
    waitUntil([&] { return niceness.load() != -100; });
    EXPECT_EQ(niceness.load(), 10);
}

TEST(ClockTest, SystemClocksAgreeOnTheirMeaning) {
    Clock& clock = Clock::system();
    // Time asleep counts on the continuous clock only, so it is never behind uptime. Uptime is read
    // first: read after, it could pass a continuous clock that has seen no sleep.
    auto uptime = clock.uptimeNow().time_since_epoch();
    EXPECT_GE(clock.continuousNow().time_since_epoch(), uptime);
    EXPECT_NEAR(clock.wallNow().timeIntervalSince1970(),
                std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(), 5.0);
}

TEST(ClockTest, ManualClockMovesAllThreeClocksTogether) {
    testing::ManualClock clock;
    const auto uptime = clock.uptimeNow();
    const auto continuous = clock.continuousNow();
    const Date wall = clock.wallNow();
    clock.advance(Seconds(2.5));
    EXPECT_EQ(clock.uptimeNow() - uptime, std::chrono::milliseconds(2500));
    EXPECT_EQ(clock.continuousNow() - continuous, std::chrono::milliseconds(2500));
    EXPECT_DOUBLE_EQ(clock.wallNow().timeIntervalSince(wall), 2.5);
}

// A suspend: what waits on the continuous clock and ran out while asleep runs at resume; what waits
// on uptime is as far away as before the sleep.
TEST(ClockTest, ManualClockSuspendMovesContinuousAndWallTimeButNotUptime) {
    testing::VirtualTimeExecutor vt;
    const auto uptime = vt.clock().uptimeNow();
    const auto continuous = vt.clock().continuousNow();
    const Date wall = vt.clock().wallNow();
    bool uptimeWoke = false;
    bool continuousWoke = false;
    auto onUptime = Task<void>::spawn(vt.executor(), [&]() -> asio::awaitable<void> {
        co_await sleepFor(Seconds(60), ClockKind::uptime, vt.clock());
        uptimeWoke = true;
    });
    auto onContinuous = Task<void>::spawn(vt.executor(), [&]() -> asio::awaitable<void> {
        co_await sleepFor(Seconds(60), ClockKind::continuous, vt.clock());
        continuousWoke = true;
    });
    // Both coroutines must reach their sleeps before the suspend, or their deadlines would be
    // counted from after it. Both are then due at 60 s: the suspend moves the continuous clock to
    // 100, past its deadline, while uptime stays at 0 and needs the 59 + 1 seconds advanced below.
    vt.runUntilIdle();
    vt.clock().suspend(Seconds(100));
    vt.runUntilIdle();
    EXPECT_EQ(vt.clock().uptimeNow(), uptime);
    EXPECT_EQ(vt.clock().continuousNow() - continuous, std::chrono::seconds(100));
    EXPECT_DOUBLE_EQ(vt.clock().wallNow().timeIntervalSince(wall), 100);
    EXPECT_TRUE(continuousWoke);
    EXPECT_FALSE(uptimeWoke);
    vt.advance(Seconds(59));
    EXPECT_FALSE(uptimeWoke);
    vt.advance(Seconds(1));
    EXPECT_TRUE(uptimeWoke);
}

} // namespace
} // namespace muvelo::platform::runtime
