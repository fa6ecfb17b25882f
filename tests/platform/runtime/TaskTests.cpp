#include "platform/runtime/SerialQueue.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/testing/FaultRecorder.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "RuntimeTestSupport.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace muvelo::platform::runtime {
namespace {

using std::chrono::milliseconds;
using testing::VirtualTimeExecutor;
using testsupport::blockOn;
using testsupport::waitUntil;

// Hands the test a continuation that the task is suspended on.
template <class T>
asio::awaitable<T> parkIn(std::promise<Continuation<T>>& parked) {
    co_return co_await withCheckedContinuation<T>([&](Continuation<T> c) { parked.set_value(c); });
}

TEST(TaskTest, ValueReturnsWhatTheTaskReturnedOrRethrowsItsError) {
    auto answer = Task<int>::spawn(Executor::shared().executor(), []() -> asio::awaitable<int> { co_return 42; });
    auto failure = Task<std::string>::spawn(Executor::shared().executor(), []() -> asio::awaitable<std::string> {
        throw std::runtime_error("no route");
        co_return "";
    });
    EXPECT_EQ(blockOn(answer.value()), 42);
    EXPECT_EQ(blockOn(answer.value()), 42) << "a value can be read again";
    EXPECT_THROW(blockOn(failure.value()), std::runtime_error);
}

TEST(TaskTest, CancelEndsASleepWithCancellationError) {
    for (ClockKind kind : {ClockKind::continuous, ClockKind::uptime}) {
        SCOPED_TRACE(kind == ClockKind::uptime ? "uptime" : "continuous");
        std::atomic<bool> sleeping{false};
        std::atomic<bool> sawCancelled{false};
        auto task = Task<>::spawn(Executor::shared().executor(), [&, kind]() -> asio::awaitable<void> {
            sleeping = true;
            try {
                co_await sleepFor(std::chrono::hours(1), kind);
            } catch (const CancellationError&) {
                sawCancelled = true;
            }
            co_await sleepFor(std::chrono::hours(1), kind);
        });
        waitUntil([&] { return sleeping.load(); });
        task.cancel();
        EXPECT_TRUE(task.isCancelled());
        EXPECT_THROW(blockOn(task.value()), CancellationError);
        EXPECT_TRUE(sawCancelled.load());
    }
}

TEST(TaskTest, SleepReturnsAtOrAfterItsDuration) {
    for (ClockKind kind : {ClockKind::continuous, ClockKind::uptime}) {
        SCOPED_TRACE(kind == ClockKind::uptime ? "uptime" : "continuous");
        Clock& clock = Clock::system();
        const auto start = clock.now(kind);
        const auto end = blockOn([kind, &clock]() -> asio::awaitable<std::chrono::nanoseconds> {
            co_await sleepFor(milliseconds(15), kind);
            co_return clock.now(kind);
        }());
        EXPECT_GE(end - start, milliseconds(15));
    }
}

TEST(TaskTest, SleepFollowsVirtualTime) {
    VirtualTimeExecutor vt;
    bool woke = false;
    auto task = Task<>::spawn(vt.executor(), [&]() -> asio::awaitable<void> {
        co_await sleepFor(Seconds(30), ClockKind::continuous, vt.clock());
        woke = true;
    });
    vt.advance(Seconds(29.999));
    EXPECT_FALSE(woke);
    vt.advance(Seconds(0.001));
    EXPECT_TRUE(woke);
}

TEST(TaskTest, CancellationHandlerRunsOnTheCancellingThreadWhileTheBodyRuns) {
    std::promise<Continuation<void>> parked;
    std::atomic<int> handlerRuns{0};
    std::thread::id handlerThread;
    auto task = Task<>::spawn(Executor::shared().executor(), [&]() -> asio::awaitable<void> {
        auto onCancel = [&] {
            handlerThread = std::this_thread::get_id();
            handlerRuns.fetch_add(1);
        };
        co_await withCancellationHandler(onCancel, parkIn<void>(parked));
    });
    Continuation<void> body = parked.get_future().get();
    task.cancel();
    EXPECT_EQ(handlerRuns.load(), 1);
    EXPECT_EQ(handlerThread, std::this_thread::get_id());
    body.resume();
    blockOn(task.value());
    task.cancel();
    EXPECT_EQ(handlerRuns.load(), 1);
}

TEST(TaskTest, CancellationHandlerRunsAtOnceWhenTheTaskIsAlreadyCancelled) {
    std::promise<Continuation<void>> parked;
    std::vector<std::string> events;
    auto task = Task<>::spawn(Executor::shared().executor(), [&]() -> asio::awaitable<void> {
        co_await parkIn<void>(parked);
        auto onCancel = [&] { events.push_back("handler"); };
        co_await withCancellationHandler(onCancel, [&]() -> asio::awaitable<void> {
            events.push_back("body");
            co_return;
        }());
        const bool cancelled = co_await isTaskCancelled();
        events.push_back(cancelled ? "cancelled" : "not cancelled");
        co_await checkCancellation();
        events.push_back("unreachable");
    });
    Continuation<void> first = parked.get_future().get();
    task.cancel();
    first.resume();
    EXPECT_THROW(blockOn(task.value()), CancellationError);
    EXPECT_EQ(events, (std::vector<std::string>{"handler", "body", "cancelled"}));
}

TEST(TaskTest, CancelAbortsAsioWaitsOfTheTaskAlsoAfterAHopOntoAQueue) {
    SerialQueue queue("task.hop");
    for (bool hop : {false, true}) {
        SCOPED_TRACE(hop ? "waiting on a queue" : "waiting in the task");
        std::atomic<bool> waiting{false};
        auto task = Task<>::spawn(Executor::shared().executor(), [&]() -> asio::awaitable<void> {
            auto wait = [&]() -> asio::awaitable<void> {
                asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
                waiting = true;
                co_await timer.async_wait(asio::use_awaitable);
            };
            if (hop) {
                co_await runOn(queue.executor(), wait);
            } else {
                co_await wait();
            }
        });
        waitUntil([&] { return waiting.load(); });
        task.cancel();
        try {
            blockOn(task.value());
            ADD_FAILURE() << "the wait was not aborted";
        } catch (const asio::system_error& error) {
            EXPECT_EQ(error.code(), asio::error::operation_aborted);
        }
    }
}

TEST(TaskTest, RunOnRunsOnTheTargetAsPartOfTheTaskAndComesBack) {
    SerialQueue caller("task.caller");
    SerialQueue target("task.target");
    auto result = blockOn([&]() -> asio::awaitable<std::vector<bool>> {
        std::vector<bool> seen;
        CancellationToken outer = co_await currentTask();
        auto body = [&]() -> asio::awaitable<int> {
            seen.push_back(target.isCurrent());
            seen.push_back(co_await currentTask() == outer);
            co_return 1;
        };
        int one = co_await runOn(target.executor(), body);
        seen.push_back(one == 1);
        seen.push_back(caller.isCurrent());
        co_return seen;
    }(), caller.executor());
    EXPECT_EQ(result, (std::vector<bool>{true, true, true, true}));
}

TEST(TaskTest, OutsideATaskNothingIsCancelled) {
    std::promise<bool> cancelled;
    asio::co_spawn(
        Executor::shared().executor(),
        [&]() -> asio::awaitable<void> {
            co_await checkCancellation();
            cancelled.set_value(co_await isTaskCancelled());
        },
        asio::detached);
    EXPECT_FALSE(cancelled.get_future().get());
}

TEST(TaskTest, TasksCancelledWhileSleepingInALoopEndOnceWithoutFaults) {
    testing::FaultRecorder faults;
    constexpr int tasks = 40;
    std::vector<Task<int>> running;
    for (int i = 0; i < tasks; ++i) {
        running.push_back(Task<int>::spawn(Executor::shared().executor(), [i]() -> asio::awaitable<int> {
            int naps = 0;
            for (;;) {
                co_await sleepFor(std::chrono::microseconds(50 * (i % 5)),
                                  i % 2 ? ClockKind::uptime : ClockKind::continuous);
                ++naps;
            }
            co_return naps;
        }));
    }
    std::this_thread::sleep_for(milliseconds(5));
    for (auto& task : running) {
        task.cancel();
    }
    for (auto& task : running) {
        EXPECT_THROW(blockOn(task.value()), CancellationError);
    }
    EXPECT_EQ(faults.count(), 0u);
}

} // namespace
} // namespace muvelo::platform::runtime
