#include "platform/runtime/EventLoop.h"
#include "platform/runtime/SerialQueue.h"
#include "platform/runtime/Timer.h"
#include "platform/runtime/testing/ManualClock.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/RuntimeTestSupport.h"

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <cmath>
#include <future>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace muvelo::platform::runtime {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using testing::VirtualTimeExecutor;
using testsupport::waitUntil;

TEST(TimerTest, FiresOnceOnItsQueueAtOrAfterItsDeadline) {
    for (ClockKind kind : {ClockKind::uptime, ClockKind::continuous}) {
        SCOPED_TRACE(kind == ClockKind::uptime ? "uptime" : "continuous");
        SerialQueue queue("timer.once");
        Clock& clock = Clock::system();
        std::atomic<int> fired{0};
        std::atomic<bool> fence{false};
        nanoseconds firedAt{};
        bool onQueue = false;
        const nanoseconds deadline = clock.now(kind) + milliseconds(20);
        Timer timer = Timer::once(
            queue.executor(), milliseconds(20),
            [&] {
                firedAt = clock.now(kind);
                onQueue = queue.isCurrent();
                fired.fetch_add(1);
            },
            kind);
        // A later timer on the same clock gives the first one time to fire again, if it would.
        Timer later = Timer::once(queue.executor(), milliseconds(40), [&] { fence = true; }, kind);
        waitUntil([&] { return fence.load() && fired.load() > 0; });
        EXPECT_EQ(fired.load(), 1);
        EXPECT_GE(firedAt, deadline);
        EXPECT_TRUE(onQueue);
    }
}

TEST(TimerTest, ACancelledTimerNeverFires) {
    SerialQueue queue("timer.cancel");
    Clock& clock = Clock::system();
    // Cancelled (or dropped) before their deadline, on both real clocks. A test thread held up past
    // the deadline proves nothing either way, so such a case is not judged.
    for (ClockKind kind : {ClockKind::uptime, ClockKind::continuous}) {
        for (bool drop : {false, true}) {
            SCOPED_TRACE(std::string(kind == ClockKind::uptime ? "uptime" : "continuous") + (drop ? ", dropped" : ""));
            std::atomic<int> fired{0};
            std::atomic<bool> fence{false};
            const nanoseconds deadline = clock.now(kind) + milliseconds(30);
            {
                Timer timer = Timer::once(queue.executor(), milliseconds(30), [&] { fired.fetch_add(1); }, kind);
                if (!drop) {
                    timer.cancel();
                    EXPECT_TRUE(timer.isCancelled());
                }
            }
            const bool cancelledInTime = clock.now(kind) < deadline;
            Timer later = Timer::once(queue.executor(), milliseconds(60), [&] { fence = true; }, kind);
            waitUntil([&] { return fence.load(); });
            if (cancelledInTime) {
                EXPECT_EQ(fired.load(), 0);
            }
        }
    }
    // Due at once, cancelled on their own queue before their posted expiry can run.
    std::atomic<int> fired{0};
    std::vector<Timer> timers(200);
    queue.syncOrInline([&] {
        for (auto& timer : timers) {
            timer = Timer::once(queue.executor(), Seconds(0), [&] { fired.fetch_add(1); });
            timer.cancel();
        }
    });
    queue.syncOrInline([] {});
    EXPECT_EQ(fired.load(), 0);
}

TEST(TimerTest, CancelFromAnotherThreadRacingWithExpiryFiresAtMostOnce) {
    SerialQueue queue("timer.race");
    constexpr int rounds = 100;
    std::vector<std::atomic<int>> fired(rounds);
    for (int round = 0; round < rounds; ++round) {
        auto kind = round % 2 == 0 ? ClockKind::uptime : ClockKind::continuous;
        Timer timer = Timer::once(queue.executor(), nanoseconds(round * 1000), [&fired, round] { fired[round]++; }, kind);
        std::thread canceller([&] { timer.cancel(); });
        canceller.join();
    }
    std::atomic<bool> fence{false};
    Timer later = Timer::once(queue.executor(), milliseconds(10), [&] { fence = true; });
    waitUntil([&] { return fence.load(); });
    for (int round = 0; round < rounds; ++round) {
        EXPECT_LE(fired[round].load(), 1) << round;
    }
}

// A repeating timer cancelled from another thread while its handler runs: once the cancel has returned,
// its clock may end, and the handler's end does not read it to arm the next tick.
TEST(TimerTest, ACancelDuringTheHandlerLetsTheClockEndAtOnce) {
    SerialQueue queue("timer.cancel-in-handler");
    auto clock = std::make_unique<testing::ManualClock>();
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> runs{0};
    Timer timer = Timer::repeating(
        queue.executor(), Seconds(1), Seconds(1),
        [&] {
            if (runs++ == 0) {
                entered.set_value();
                released.wait_for(std::chrono::seconds(60));
            }
        },
        ClockKind::continuous, *clock);
    clock->advance(Seconds(1));
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    timer.cancel();
    clock.reset();
    release.set_value();
    std::promise<void> drained;
    asio::post(queue.executor(), [&] { drained.set_value(); });
    ASSERT_EQ(drained.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(runs.load(), 1);
}

TEST(TimerTest, RepeatingTimerFiresEveryIntervalUntilCancelled) {
    VirtualTimeExecutor vt;
    SerialQueue queue = vt.makeQueue("timer.repeat");
    std::vector<nanoseconds> firedAt;
    const nanoseconds start = vt.clock().now(ClockKind::continuous);
    Timer timer = Timer::repeating(
        queue.executor(), Seconds(1), Seconds(2),
        [&] { firedAt.push_back(vt.clock().now(ClockKind::continuous) - start); }, ClockKind::continuous,
        vt.clock());
    vt.advance(Seconds(9.5));
    timer.cancel();
    vt.advance(Seconds(100));
    const std::vector<nanoseconds> expected{std::chrono::seconds(1), std::chrono::seconds(3), std::chrono::seconds(5),
                                            std::chrono::seconds(7), std::chrono::seconds(9)};
    EXPECT_EQ(firedAt, expected);
}

TEST(TimerTest, RepeatingTimerThatFallsBehindSkipsTheMissedTicks) {
    VirtualTimeExecutor vt;
    SerialQueue queue = vt.makeQueue("timer.behind");
    std::vector<nanoseconds> firedAt;
    const nanoseconds start = vt.clock().now(ClockKind::uptime);
    Timer timer = Timer::repeating(
        queue.executor(), Seconds(1), Seconds(1), [&] { firedAt.push_back(vt.clock().now(ClockKind::uptime) - start); },
        ClockKind::uptime, vt.clock());
    // The clock jumps past ten ticks before anything runs, as after a stall.
    vt.clock().advance(Seconds(10.5));
    vt.runUntilIdle();
    vt.advance(Seconds(1));
    const std::vector<nanoseconds> expected{milliseconds(10500), std::chrono::seconds(11)};
    EXPECT_EQ(firedAt, expected);
}

TEST(TimerTest, EdgeDelaysAndIntervals) {
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        double delay;
        double interval;
        int firesAtOnce;
        int firesAfterAges;
    };
    const Case cases[] = {
        {"NaN delay fires at once", nan, inf, 1, 1},
        {"zero delay fires at once", 0, inf, 1, 1},
        {"negative delay fires at once", -1, inf, 1, 1},
        {"infinite delay never fires", inf, inf, 0, 0},
        {"delay past the clock's range never fires", std::numeric_limits<double>::max(), 1, 0, 0},
        {"NaN interval does not repeat", 1, nan, 0, 1},
        {"zero interval fires again at once", 0, 0, 3, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualTimeExecutor vt;
        SerialQueue queue = vt.makeQueue("timer.edges");
        int fired = 0;
        Timer timer;
        timer = Timer::repeating(
            queue.executor(), Seconds(c.delay), Seconds(c.interval),
            [&] {
                // Stops a timer that would fire again at once forever.
                if (++fired == 3) {
                    timer.cancel();
                }
            },
            ClockKind::uptime, vt.clock());
        EXPECT_EQ(fired, 0) << "never inline";
        vt.runUntilIdle();
        EXPECT_EQ(fired, c.firesAtOnce);
        vt.advance(Seconds(1e9));
        EXPECT_EQ(fired, c.firesAfterAges);
    }
}

// A far deadline cancelled lets go of its wake (and what its action holds) wherever it is cancelled:
// on the loop it lives on, before work queued there after the cancel runs; elsewhere, soon after.
TEST(TimerTest, ACancelledUptimeDeadlineLetsGoOfItsWakeWhereverItIsCancelled) {
    enum class Where { itsOwnLoop, anotherLoop, aPlainThread };
    struct Case {
        const char* name;
        Where where;
    };
    for (const Case c : {Case{"on the loop it lives on", Where::itsOwnLoop}, Case{"on another loop", Where::anotherLoop},
                         Case{"on a thread of no loop", Where::aPlainThread}}) {
        SCOPED_TRACE(c.name);
        const asio::any_io_executor loop = EventLoop::next();
        asio::any_io_executor other = EventLoop::next();
        if (EventLoop::count() > 1)
            while (&asio::query(other, asio::execution::context) == &asio::query(loop, asio::execution::context))
                other = EventLoop::next();
        std::atomic<int> fired{0};
        auto held = std::make_shared<int>(0);
        std::weak_ptr<int> action = held;
        auto wake = Clock::system().schedule(ClockKind::uptime, Clock::system().deadlineAfter(ClockKind::uptime, Seconds(3600)),
                                             loop, [&fired, held = std::move(held)] { fired.fetch_add(1); });
        std::weak_ptr<ScheduledWake> watched = wake;
        if (c.where == Where::aPlainThread) {
            std::thread([wake = std::move(wake)]() mutable {
                wake->cancel();
                wake.reset();
            }).join();
        } else {
            std::promise<bool> goneByTheNextWork;
            asio::post(c.where == Where::itsOwnLoop ? loop : other, [&, wake = std::move(wake)]() mutable {
                wake->cancel();
                wake.reset();
                asio::post(loop, [&] { goneByTheNextWork.set_value(watched.expired()); });
            });
            auto gone = goneByTheNextWork.get_future();
            ASSERT_EQ(gone.wait_for(testsupport::hangGuard), std::future_status::ready);
            if (c.where == Where::itsOwnLoop) { EXPECT_TRUE(gone.get()) << "the cancel waited for a turn of the loop"; }
        }
        waitUntil([&] { return watched.expired() && action.expired(); });
        EXPECT_EQ(fired.load(), 0);
    }
}

// An uptime timer delivered to an event loop lives on that loop without a strand of its own: armed from
// the loop, from another loop or from a thread of none, and cancelled or not while it is due, it fires
// at most once, on the loop's thread, and a cancelled one never after the cancel returned there.
TEST(TimerTest, AnUptimeTimerOnALoopFiresOnItsThreadWhoeverArmsIt) {
    enum class Where { itsOwnLoop, anotherLoop, aPlainThread };
    struct Case {
        const char* name;
        Where where;
    };
    for (const Case c : {Case{"armed on its loop", Where::itsOwnLoop}, Case{"armed on another loop", Where::anotherLoop},
                         Case{"armed on a thread of no loop", Where::aPlainThread}}) {
        SCOPED_TRACE(c.name);
        const asio::any_io_executor loop = EventLoop::next();
        asio::any_io_executor other = EventLoop::next();
        if (EventLoop::count() > 1)
            while (&asio::query(other, asio::execution::context) == &asio::query(loop, asio::execution::context))
                other = EventLoop::next();
        const auto arm = [&](std::function<void()> armIt) {
            if (c.where == Where::aPlainThread) return std::thread(std::move(armIt)).join();
            std::promise<void> armed;
            asio::post(c.where == Where::itsOwnLoop ? loop : other, [&] {
                armIt();
                armed.set_value();
            });
            ASSERT_EQ(armed.get_future().wait_for(testsupport::hangGuard), std::future_status::ready);
        };
        constexpr int timers = 50;
        std::vector<std::atomic<int>> fired(timers), offLoop(timers);
        std::vector<Timer> kept(timers);
        arm([&] {
            for (int i = 0; i < timers; ++i)
                kept[i] = Timer::once(loop, nanoseconds(i * 20000), [&, i] {
                    if (EventLoop::current() != std::optional<asio::any_io_executor>(loop)) offLoop[i]++;
                    fired[i]++;
                });
        });
        // Every other one is cancelled on the loop itself while it may be due: from then on it never fires.
        std::vector<int> firedAtCancel(timers, -1);
        std::promise<void> cancelled;
        asio::post(loop, [&] {
            for (int i = 1; i < timers; i += 2) {
                kept[i].cancel();
                firedAtCancel[i] = fired[i].load();
            }
            cancelled.set_value();
        });
        ASSERT_EQ(cancelled.get_future().wait_for(testsupport::hangGuard), std::future_status::ready);
        waitUntil([&] {
            for (int i = 0; i < timers; i += 2)
                if (fired[i].load() == 0) return false;
            return true;
        });
        // A later deadline on the same loop has fired: any cancelled one due before it would have too.
        std::atomic<bool> fence{false};
        Timer later = Timer::once(loop, milliseconds(5), [&] { fence = true; });
        waitUntil([&] { return fence.load(); });
        for (int i = 0; i < timers; ++i) {
            EXPECT_EQ(offLoop[i].load(), 0) << i;
            if (i % 2 == 0) EXPECT_EQ(fired[i].load(), 1) << i;
            else EXPECT_EQ(fired[i].load(), firedAtCancel[i]) << i;
        }
    }
}

// A test's (or a short-lived loop's) context may end while a wake it is waited on is still due on
// the timer's own thread: the wake must then let go of that context at once, not post to it later.
TEST(TimerTest, AWakeWhoseTargetsContextEndsFirstLetsGoOfItThere) {
    for (const ClockKind kind : {ClockKind::uptime, ClockKind::continuous}) {
        SCOPED_TRACE(kind == ClockKind::uptime ? "uptime" : "continuous");
        std::weak_ptr<ScheduledWake> watched;
        auto held = std::make_shared<int>(0);
        std::weak_ptr<int> action = held;
        {
            asio::io_context context;
            const auto tracked = asio::prefer(context.get_executor(), asio::execution::outstanding_work.tracked);
            watched = Clock::system().schedule(kind, Clock::system().deadlineAfter(kind, Seconds(0.05)), tracked,
                                               [held = std::move(held)] { ADD_FAILURE() << "ran on a gone context"; });
        }
        EXPECT_TRUE(action.expired()) << "the action outlived its context";
        // A wake that never forgot would post to the freed context once due, 50 ms on: a later wake of
        // the same clock marks the moment it is past.
        SerialQueue queue("timer.after-context");
        std::atomic<bool> fence{false};
        Timer later = Timer::once(queue.executor(), milliseconds(100), [&] { fence = true; }, kind);
        waitUntil([&] { return fence.load(); });
        waitUntil([&] { return watched.expired(); });
    }
}

} // namespace
} // namespace muvelo::platform::runtime
