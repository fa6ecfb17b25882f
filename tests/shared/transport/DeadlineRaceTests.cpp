// A wait on a proxy raced against its deadline: the first to end decides, the loser is cancelled, and
// the caller hears of it only after both ended.

#include "shared/transport/DeadlineRace.h"

#include "platform/runtime/Task.h"
#include "platform/runtime/testing/ManualClock.h"
#include "tests/support/Eventually.h"
#include "tests/support/RuntimeTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <stdexcept>

namespace muvelo {
namespace {

namespace rt = platform::runtime;
using rt::testsupport::blockOn;

struct DeadlinePassed : std::runtime_error {
    DeadlinePassed() : std::runtime_error("deadline passed") {}
};

// An operation that waits until cancelled; `cancelled` counts its onCancel calls and `ended` is set
// when it has ended, so that a test sees whether both happened before the caller heard of them.
struct EndlessWait {
    std::shared_ptr<std::atomic<int>> cancelled = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> began = std::make_shared<std::atomic<bool>>(false);

    asio::awaitable<int> race(double seconds, rt::Clock& clock = rt::Clock::system()) {
        auto onCancel = [cancelled = cancelled] { ++*cancelled; };
        auto operation = [ended = ended, began = began]() -> asio::awaitable<int> {
            *began = true;
            struct MarkEnd {
                std::shared_ptr<std::atomic<bool>> ended;
                ~MarkEnd() { *ended = true; }
            } mark{ended};
            co_await rt::sleepFor(rt::Seconds(3600));
            co_return 0;
        };
        co_return co_await withDeadline<int>(clock, seconds, std::make_exception_ptr(DeadlinePassed()), onCancel, operation);
    }
};

TEST(DeadlineRace, AnUnusableDeadlineFailsAtOnceAfterCancellingTheOperation) {
    const double unusable[] = {0, -1, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};
    for (double seconds : unusable) {
        SCOPED_TRACE(seconds);
        EndlessWait wait;
        EXPECT_THROW(blockOn(wait.race(seconds)), DeadlinePassed);
        EXPECT_EQ(*wait.cancelled, 1);
        EXPECT_TRUE(*wait.ended);
    }
}

// Runs `race` on its own task and moves `clock` to `seconds` once the deadline is armed.
template <class Race>
rt::Task<int> raceToDeadline(rt::testing::ManualClock& clock, double seconds, Race race) {
    auto task = rt::Task<int>::spawn(rt::Executor::shared().executor(), std::move(race));
    EXPECT_TRUE(testsupport::eventually([&] { return clock.pendingWakes() == 1; }));
    clock.advance(rt::Seconds(seconds));
    return task;
}

TEST(DeadlineRace, AnOperationThatNeverEndsLosesToItsDeadline) {
    EndlessWait wait;
    rt::testing::ManualClock clock;
    auto task = raceToDeadline(clock, 0.05, [&]() -> asio::awaitable<int> { co_return co_await wait.race(0.05, clock); });
    EXPECT_THROW(blockOn(task.value()), DeadlinePassed);
    EXPECT_EQ(*wait.cancelled, 1);
    EXPECT_TRUE(*wait.ended);
}

// The caller is cancelled while both wait: the deadline's child ends with the cancel too, and the
// caller hears of the cancel, not of a result, once the operation was cancelled and ended.
TEST(DeadlineRace, ACancelledCallerHearsOfTheCancelAfterTheOperationEnded) {
    EndlessWait wait;
    auto task = rt::Task<int>::spawn(rt::Executor::shared().executor(),
                                     [&]() -> asio::awaitable<int> { co_return co_await wait.race(3600); });
    rt::testsupport::waitUntil([&] { return wait.began->load(); });
    task.cancel();
    EXPECT_THROW(blockOn(task.value()), CancellationError);
    EXPECT_EQ(*wait.cancelled, 1);
    EXPECT_TRUE(*wait.ended);
}

// An hour's deadline: a test that waited for it would not end.
TEST(DeadlineRace, TheOperationsOwnOutcomeComesWithoutWaitingForTheDeadline) {
    std::atomic<int> cancelled{0};
    auto onCancel = [&] { ++cancelled; };
    const auto timeout = std::make_exception_ptr(DeadlinePassed());
    rt::Clock& clock = rt::Clock::system();
    EXPECT_EQ(blockOn(withDeadline<int>(clock, 3600, timeout, onCancel, []() -> asio::awaitable<int> { co_return 7; })), 7);
    EXPECT_THROW(blockOn(withDeadline<int>(clock, 3600, timeout, onCancel,
                                           []() -> asio::awaitable<int> {
                                               throw std::logic_error("refused");
                                               co_return 0;
                                           })),
                 std::logic_error);
    // The operation ended by itself: nothing cancelled it.
    EXPECT_EQ(cancelled, 0);
}

// An operation that fails with an error of its own once cancelled (a read whose connection the
// cancel closed): the caller still hears why it was cancelled, the deadline or its own cancel, not
// the operation's error.
TEST(DeadlineRace, TheCauseOfTheCancelIsHeardNotTheCancelledOperationsError) {
    struct ReadFailed : std::runtime_error {
        ReadFailed() : std::runtime_error("read failed") {}
    };
    auto failingWhenCancelled = []() -> asio::awaitable<int> {
        const bool elapsed = co_await rt::sleepUnlessCancelled(rt::Seconds(3600));
        if (!elapsed) throw ReadFailed();
        co_return 0;
    };
    const auto timeout = std::make_exception_ptr(DeadlinePassed());
    auto noCancel = [] {};
    rt::testing::ManualClock clock;
    auto deadline = raceToDeadline(clock, 0.05, [&]() -> asio::awaitable<int> {
        co_return co_await withDeadline<int>(clock, 0.05, timeout, noCancel, failingWhenCancelled);
    });
    EXPECT_THROW(blockOn(deadline.value()), DeadlinePassed);

    std::atomic<bool> began{false};
    auto task = rt::Task<int>::spawn(rt::Executor::shared().executor(), [&]() -> asio::awaitable<int> {
        auto operation = [&]() -> asio::awaitable<int> {
            began = true;
            co_return co_await failingWhenCancelled();
        };
        co_return co_await withDeadline<int>(clock, 3600, timeout, noCancel, operation);
    });
    rt::testsupport::waitUntil([&] { return began.load(); });
    task.cancel();
    EXPECT_THROW(blockOn(task.value()), CancellationError);
}

} // namespace
} // namespace muvelo
