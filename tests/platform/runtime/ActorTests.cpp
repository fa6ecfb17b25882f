/*
 * Drives two small actors from spawned tasks to check what isolated() promises: bodies do not
 * overlap, another call may run where a body suspends, and cancelling the calling task reaches a
 * wait inside the body. The overlap and cancellation tests run on the shared executor, the
 * interleaving test on virtual time that moves when the test pumps it. The tasks hold references
 * to locals of the test, so each test waits for their end before it returns.
 */
#include "platform/runtime/Actor.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/RuntimeTestSupport.h"

#include <asio/steady_timer.hpp>
#include <atomic>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace muvelo::platform::runtime {
namespace {

using testing::VirtualTimeExecutor;
using testsupport::blockOn;
using testsupport::waitUntil;

class Counter : public Actor {
public:
    explicit Counter(asio::any_io_executor target = Executor::shared().executor()) : Actor("counter", target) {}

    // Never suspends: one handler on the actor's queue.
    asio::awaitable<int> increment() {
        co_return co_await isolated([this] { return ++value_; });
    }

    // Suspends between reading and writing, so other calls may run in between.
    asio::awaitable<void> incrementSlowly() {
        co_await isolated([this]() -> asio::awaitable<void> {
            const int read = value_;
            // Even a zero delay is a suspension point, which lets a second call read value_ before
            // this one writes it back.
            co_await sleepFor(Seconds(0));
            value_ = read + 1;
        });
    }

    asio::awaitable<int> value() {
        co_return co_await isolated([this] { return value_; });
    }

private:
    int value_ = 0; // only touched on the actor's queue
};

TEST(ActorTest, IsolatedCallsNeverOverlapAndTheCallerContinuesOnItsOwnQueue) {
    Counter counter;
    constexpr int callers = 8;
    constexpr int callsEach = 100;
    std::vector<Task<bool>> tasks;
    for (int i = 0; i < callers; ++i) {
        SerialQueue home("caller");
        // The task takes its own copy of home, because the loop's variable is gone after this
        // iteration while the task may still run.
        tasks.push_back(Task<bool>::spawn(home.executor(), [&counter, home]() -> asio::awaitable<bool> {
            bool alwaysBackHome = true;
            for (int n = 0; n < callsEach; ++n) {
                co_await counter.increment();
                alwaysBackHome = alwaysBackHome && home.isCurrent();
            }
            co_return alwaysBackHome;
        }));
    }
    for (auto& task : tasks) {
        EXPECT_TRUE(blockOn(task.value()));
    }
    // The increment is a plain read and write, so two overlapping bodies could lose an update and
    // leave less than 8 * 100 = 800.
    EXPECT_EQ(blockOn(counter.value()), callers * callsEach);
}

TEST(ActorTest, CallsInterleaveOnlyWhereABodySuspends) {
    VirtualTimeExecutor vt;
    Counter counter(vt.executor());
    int finished = 0;
    for (int i = 0; i < 2; ++i) {
        Task<>::spawn(vt.executor(), [&]() -> asio::awaitable<void> {
            co_await counter.incrementSlowly();
            ++finished;
        });
    }
    vt.runUntilIdle();
    EXPECT_EQ(finished, 2);
    // Both read 0 before either wrote: the actor is re-entrant at its awaits.
    std::optional<int> value;
    Task<>::spawn(vt.executor(), [&]() -> asio::awaitable<void> { value = co_await counter.value(); });
    vt.runUntilIdle();
    // Had the second call waited for the first to finish, it would have read 1 and written 2.
    EXPECT_EQ(value, 1);
}

class Waiter : public Actor {
public:
    Waiter() : Actor("waiter") {}

    asio::awaitable<void> waitLong(std::atomic<bool>& started) {
        co_await isolated([&]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
            started = true;
            co_await timer.async_wait(asio::use_awaitable);
        });
    }
};

TEST(ActorTest, CancellingTheCallerReachesWorkInsideTheActor) {
    Waiter waiter;
    std::atomic<bool> started{false};
    auto task = Task<>::spawn(Executor::shared().executor(),
                              [&]() -> asio::awaitable<void> { co_await waiter.waitLong(started); });
    // Cancelling before the body has started would not show that the cancellation reaches work
    // already inside the actor.
    waitUntil([&] { return started.load(); });
    task.cancel();
    // The timer is set for an hour, so it is the cancellation that ends the wait, with the error
    // asio throws for an aborted operation.
    EXPECT_THROW(blockOn(task.value()), asio::system_error);
}

} // namespace
} // namespace muvelo::platform::runtime
