#include "platform/runtime/Task.h"
#include "platform/runtime/testing/FaultRecorder.h"
#include "platform/runtime/testing/ManualClock.h"
#include "shared/runtime/QUICAwait.h"
#include "SharedRuntimeTestSupport.h"

#include <atomic>
#include <barrier>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <thread>

namespace muvelo {
namespace {

using platform::runtime::Executor;
using platform::runtime::Seconds;
using platform::runtime::Task;
using platform::runtime::testing::ManualClock;
using testsupport::blockOn;
using testsupport::testError;
using testsupport::waitUntil;

struct TimedOut : std::runtime_error {
    TimedOut() : std::runtime_error("timed out") {}
};

// One race's observable ends: what the body may settle later, how often onAbandon ran. The
// callbacks hold their counters themselves: a timer event may still be running when the race has
// been decided by another path and has returned.
struct Race {
    ManualClock clock;
    std::shared_ptr<std::atomic<int>> abandoned = std::make_shared<std::atomic<int>>(0);
    std::mutex mutex;
    std::optional<QUICAwait::Settle<int>> settle;

    asio::awaitable<int> run(Seconds timeout, std::function<void(QUICAwait::Settle<int>)> body = nullptr) {
        auto start = [this, body](QUICAwait::Settle<int> s) {
            {
                std::lock_guard guard(mutex);
                settle.emplace(s);
            }
            if (body) {
                body(s);
            }
        };
        std::function<void()> onAbandon = [counter = abandoned] { ++*counter; };
        co_return co_await QUICAwait::first<int>(
            timeout, [] { return std::make_exception_ptr(TimedOut()); }, std::move(onAbandon), std::move(start), clock);
    }

    bool bodyStarted() {
        std::lock_guard guard(mutex);
        return settle.has_value();
    }

    // The body has run and the deadline timer is armed after it.
    bool waiting() { return bodyStarted() && clock.pendingWakes() == 1; }
};

class QUICAwaitTest : public ::testing::Test {
protected:
    platform::runtime::testing::FaultRecorder faults;
};

TEST_F(QUICAwaitTest, AResultBeforeTheDeadlineWinsAndCancelsTheTimer) {
    for (double timeout : {5.0, 0.0, -1.0}) {
        SCOPED_TRACE(timeout);
        Race race;
        // Settled inside the body, before the waiter parks and before the timer is armed.
        const int value =
            blockOn(race.run(Seconds(timeout), [](QUICAwait::Settle<int> s) { EXPECT_TRUE(s.returning(3)); }));
        EXPECT_EQ(value, 3);
        EXPECT_EQ(race.abandoned->load(), 0);
        EXPECT_EQ(race.clock.pendingWakes(), 0u);
    }
}

TEST_F(QUICAwaitTest, ALaterResultWinsWhileTheTimerWaits) {
    Race race;
    auto task = Task<int>::spawn(Executor::shared().executor(), [&] { return race.run(Seconds(5)); });
    waitUntil([&] { return race.waiting(); });
    race.clock.advance(Seconds(4.9));
    EXPECT_TRUE(race.settle->throwing(testError("handshake failed")));
    EXPECT_THROW(blockOn(task.value()), testsupport::TestError);
    EXPECT_EQ(race.abandoned->load(), 0);
    EXPECT_EQ(race.clock.pendingWakes(), 0u);
}

TEST_F(QUICAwaitTest, TheDeadlineThrowsTheCallersErrorAndAbandonsTheOperationOnce) {
    Race race;
    auto task = Task<int>::spawn(Executor::shared().executor(), [&] { return race.run(Seconds(5)); });
    waitUntil([&] { return race.waiting(); });
    race.clock.advance(Seconds(5));
    EXPECT_THROW(blockOn(task.value()), TimedOut);
    EXPECT_EQ(race.abandoned->load(), 1);
    // The operation's late result is dropped and the body is told so.
    EXPECT_FALSE(race.settle->returning(1));
    EXPECT_EQ(race.abandoned->load(), 1);
    EXPECT_EQ(faults.count(), 0u);
}

TEST_F(QUICAwaitTest, CancellationEndsTheWaitWithCancellationError) {
    for (bool cancelledBeforeStart : {false, true}) {
        SCOPED_TRACE(cancelledBeforeStart ? "already cancelled" : "cancelled while waiting");
        Race race;
        std::atomic<bool> go{!cancelledBeforeStart};
        auto task = Task<int>::spawn(Executor::shared().executor(), [&]() -> asio::awaitable<int> {
            while (!go) {
                std::this_thread::yield();
            }
            co_return co_await race.run(Seconds(60));
        });
        if (cancelledBeforeStart) {
            task.cancel();
            go = true;
        } else {
            waitUntil([&] { return race.bodyStarted(); });
            task.cancel();
        }
        EXPECT_THROW(blockOn(task.value()), CancellationError);
        EXPECT_TRUE(race.bodyStarted()); // the body is started even by a cancelled task
        EXPECT_EQ(race.abandoned->load(), 1);
        EXPECT_FALSE(race.settle->returning(1));
        EXPECT_EQ(race.clock.pendingWakes(), 0u);
    }
    EXPECT_EQ(faults.count(), 0u);
}

TEST_F(QUICAwaitTest, ABodyThatThrowsSettlesWithItsError) {
    Race race;
    EXPECT_THROW(
        blockOn(race.run(Seconds(5), [](QUICAwait::Settle<int>) { throw testsupport::TestError("no session"); })),
        testsupport::TestError);
    EXPECT_EQ(race.abandoned->load(), 0);
}

// The body's completion, the deadline and the task's cancellation all at once, each from its own
// thread: exactly one decides, onAbandon runs once exactly when the result lost, and the body learns
// whether its result was taken.
TEST_F(QUICAwaitTest, ResultDeadlineAndCancellationRacingDecideOnce) {
    constexpr int rounds = 300;
    int results = 0;
    int timeouts = 0;
    int cancellations = 0;
    for (int round = 0; round < rounds; ++round) {
        Race race;
        auto task = Task<int>::spawn(Executor::shared().executor(), [&] { return race.run(Seconds(5)); });
        waitUntil([&] { return race.waiting(); });
        std::barrier start(3);
        std::atomic<bool> resultTaken{false};
        std::thread completer([&] {
            start.arrive_and_wait();
            resultTaken = race.settle->returning(round);
        });
        std::thread deadline([&] {
            start.arrive_and_wait();
            race.clock.advance(Seconds(5));
        });
        start.arrive_and_wait();
        task.cancel();
        completer.join();
        deadline.join();
        try {
            EXPECT_EQ(blockOn(task.value()), round);
            EXPECT_TRUE(resultTaken.load());
            EXPECT_EQ(race.abandoned->load(), 0);
            ++results;
        } catch (const TimedOut&) {
            EXPECT_FALSE(resultTaken.load());
            EXPECT_EQ(race.abandoned->load(), 1);
            ++timeouts;
        } catch (const CancellationError&) {
            EXPECT_FALSE(resultTaken.load());
            EXPECT_EQ(race.abandoned->load(), 1);
            ++cancellations;
        }
    }
    EXPECT_EQ(results + timeouts + cancellations, rounds);
    EXPECT_EQ(faults.count(), 0u);
}

} // namespace
} // namespace muvelo
