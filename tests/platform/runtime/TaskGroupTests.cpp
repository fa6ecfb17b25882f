/*
 * Tests structured concurrency on coroutines: a group or race does not return before its children
 * have ended, and an error or cancellation reaches the children still running. Most tests spawn an
 * owning task on a virtual-time executor, advance the clock to a chosen moment and compare a log
 * written as each child finishes or is cancelled. Each test checks for wake-ups left over, the
 * order of log entries or the outcome handed to the owner, as its case requires. The last test
 * leaves virtual time and races children that end at once.
 */
#include "platform/runtime/TaskGroup.h"
#include "platform/runtime/testing/FaultRecorder.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/RuntimeTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace muvelo::platform::runtime {
namespace {

using testing::VirtualTimeExecutor;
using testsupport::blockOn;

using testsupport::Timeout;

// A child that sleeps `seconds` of virtual time, then returns `value`; `log` records how it ended.
auto sleeper(VirtualTimeExecutor& vt, double seconds, int value, std::vector<std::string>& log) {
    // The captures live in the closure, not in the coroutine's frame, so the closure has to exist
    // until the coroutine ends. vt and log are held by reference and must outlive it too.
    return [&vt, seconds, value, &log]() -> asio::awaitable<int> {
        try {
            co_await sleepFor(Seconds(seconds), ClockKind::continuous, vt.clock());
        } catch (const CancellationError&) {
            log.push_back("cancelled " + std::to_string(value));
            // Thrown on so that the group sees a cancelled child and not one that returned a
            // value.
            throw;
        }
        log.push_back("finished " + std::to_string(value));
        co_return value;
    };
}

TEST(TaskGroupTest, NextReturnsChildrenInTheOrderTheyEnd) {
    VirtualTimeExecutor vt;
    std::vector<std::string> log;
    std::optional<std::vector<int>> result;
    // The returned handle is dropped; the task still runs to its end, and the test sees it only
    // through the captured variables.
    Task<>::spawn(vt.executor(), [&]() -> asio::awaitable<void> {
        auto body = [&](TaskGroup<int>& group) -> asio::awaitable<std::vector<int>> {
            group.add(sleeper(vt, 3, 3, log));
            group.add(sleeper(vt, 1, 1, log));
            group.add(sleeper(vt, 2, 2, log));
            std::vector<int> order;
            for (;;) {
                // Waits for the next child to end, whichever it is; an empty result means that
                // none is left, which ends the loop.
                auto value = co_await group.next();
                if (!value) {
                    break;
                }
                order.push_back(*value);
            }
            EXPECT_TRUE(group.isEmpty());
            co_return order;
        };
        result = co_await withThrowingTaskGroup<int>(body);
    });
    // At 2.5 s the children of 1 and 2 s have ended but the third sleeps on, so the body cannot
    // have returned yet. The next second takes time to 3.5 and past its end.
    vt.advance(Seconds(2.5));
    EXPECT_FALSE(result.has_value());
    vt.advance(Seconds(1));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, (std::vector<int>{1, 2, 3}));
}

TEST(TaskGroupTest, AThrowingBodyCancelsAndAwaitsTheRemainingChildren) {
    VirtualTimeExecutor vt;
    std::vector<std::string> log;
    bool threw = false;
    Task<>::spawn(vt.executor(), [&]() -> asio::awaitable<void> {
        auto body = [&](TaskGroup<int>& group) -> asio::awaitable<void> {
            group.add(sleeper(vt, 100, 100, log));
            group.add(sleeper(vt, 200, 200, log));
            group.add([&vt]() -> asio::awaitable<int> {
                co_await sleepFor(Seconds(1), ClockKind::continuous, vt.clock());
                throw Timeout();
            });
            for (;;) {
                // At 1 s this rethrows the third child's Timeout, which leaves the body while the
                // two long sleepers are still running.
                const auto ended = co_await group.next();
                if (!ended) {
                    break;
                }
            }
        };
        try {
            co_await withThrowingTaskGroup<int>(body);
        } catch (const Timeout&) {
            threw = true;
            log.push_back("group ended");
        }
    });
    vt.advance(Seconds(1));
    EXPECT_TRUE(threw);
    // Two "cancelled" entries and "group ended" make three. Only the last place is checked, as the
    // two children may be cancelled in either order.
    EXPECT_EQ(log.size(), 3u);
    EXPECT_EQ(log.back(), "group ended") << "both children ended before the group returned";
    EXPECT_EQ(vt.clock().pendingWakes(), 0u);
}

TEST(TaskGroupTest, RaceReturnsTheFirstOutcomeAfterCancellingAndAwaitingTheOther) {
    struct Case {
        const char* name;
        double first;
        double second;
        bool secondThrows;
        std::string expected;
        std::vector<std::string> log;
    };
    // Each log lists the winner's entry, the loser's cancellation and then the return. In the
    // second case the winner throws before it logs anything, so only two entries are expected.
    const Case cases[] = {
        {"first wins with a value", 1, 5, false, "value 1", {"finished 1", "cancelled 2", "race returned"}},
        {"second wins with an error", 5, 1, true, "error timeout", {"cancelled 1", "race returned"}},
        {"second wins with a value", 5, 1, false, "value 2", {"finished 2", "cancelled 1", "race returned"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualTimeExecutor vt;
        std::vector<std::string> log;
        std::string outcome;
        Task<>::spawn(vt.executor(), [&]() -> asio::awaitable<void> {
            // Written out instead of using sleeper() because this child must also be able to end
            // with an error of its own.
            auto second = [&]() -> asio::awaitable<int> {
                try {
                    co_await sleepFor(Seconds(c.second), ClockKind::continuous, vt.clock());
                } catch (const CancellationError&) {
                    log.push_back("cancelled 2");
                    throw;
                }
                if (c.secondThrows) {
                    throw Timeout();
                }
                log.push_back("finished 2");
                co_return 2;
            };
            try {
                outcome = "value " + std::to_string(co_await race<int>(sleeper(vt, c.first, 1, log), second));
            } catch (const Timeout&) {
                outcome = "error timeout";
            }
            log.push_back("race returned");
        });
        // Only up to just past the winner's end: a loser that is not cancelled is still asleep then.
        vt.advance(Seconds(std::min(c.first, c.second) + 0.5));
        // For delays of 1 and 5 s the clock stands at 1.5 here, so an outcome is present only if
        // race did not sit out the loser's full sleep.
        EXPECT_EQ(outcome, c.expected);
        EXPECT_EQ(log, c.log) << "the loser was cancelled and awaited before race returned";
        EXPECT_EQ(vt.clock().pendingWakes(), 0u) << "the loser's sleep was cancelled";
    }
}

TEST(TaskGroupTest, CancellingTheOwningTaskCancelsTheChildren) {
    VirtualTimeExecutor vt;
    std::vector<std::string> log;
    auto task = Task<>::spawn(vt.executor(), [&]() -> asio::awaitable<void> {
        auto body = [&](TaskGroup<int>& group) -> asio::awaitable<void> {
            group.add(sleeper(vt, 100, 1, log));
            group.add(sleeper(vt, 100, 2, log));
            // Returns once both children have ended, without throwing for their cancellation, so
            // the next entry must follow both of theirs.
            co_await group.waitAll();
            log.push_back("children ended");
            // Turns the owner's own cancellation into an error; without it the body would return
            // normally and value() below would have nothing to throw.
            co_await checkCancellation();
        };
        co_await withThrowingTaskGroup<int>(body);
    });
    // Lets the children start and fall asleep first, so the cancellation meets them in the middle
    // of a 100 s sleep.
    vt.advance(Seconds(1));
    task.cancel();
    vt.runUntilIdle();
    EXPECT_EQ(log, (std::vector<std::string>{"cancelled 1", "cancelled 2", "children ended"}));
    bool cancelled = false;
    // A second task is needed to await the first one's outcome, since value() is a coroutine
    // operation and the test body is not a coroutine.
    Task<>::spawn(vt.executor(), [&]() -> asio::awaitable<void> {
        try {
            co_await task.value();
        } catch (const CancellationError&) {
            cancelled = true;
        }
    });
    vt.runUntilIdle();
    EXPECT_TRUE(cancelled);
}

TEST(TaskGroupTest, AChildAddedAfterCancelAllStartsCancelled) {
    VirtualTimeExecutor vt;
    std::vector<std::string> log;
    Task<>::spawn(vt.executor(), [&]() -> asio::awaitable<void> {
        auto body = [&](TaskGroup<int>& group) -> asio::awaitable<void> {
            group.add(sleeper(vt, 1, 1, log));
            // Cancelling does not close the group: the child added next is accepted and runs as
            // far as its sleep, which throws at once. That is why runUntilIdle() is enough and no
            // time has to pass.
            group.cancelAll();
            group.add(sleeper(vt, 100, 2, log));
            // Exactly two children were added, so two takes empty the group. The error is caught
            // inside the loop, as otherwise the first one would leave the body and the second
            // child would not be taken.
            for (int taken = 0; taken < 2; ++taken) {
                try {
                    co_await group.next();
                } catch (const CancellationError&) {
                    log.push_back("taken cancelled");
                }
            }
        };
        co_await withThrowingTaskGroup<int>(body);
        log.push_back("group ended");
    });
    vt.runUntilIdle();
    ASSERT_FALSE(log.empty());
    // Checked before sorting, which loses the order. How the children's endings and the takes
    // interleave is left open, so the rest is compared as a sorted list.
    EXPECT_EQ(log.back(), "group ended");
    std::sort(log.begin(), log.end());
    EXPECT_EQ(log, (std::vector<std::string>{"cancelled 1", "cancelled 2", "group ended", "taken cancelled",
                                             "taken cancelled"}));
}

TEST(TaskGroupTest, RacesBetweenChildrenEndingTogetherResolveOnce) {
    // Declared ahead of the rounds so that one recorder spans them all and its count covers every
    // race.
    testing::FaultRecorder faults;
    // Neither child sleeps, so both may end before race has dealt with the first and either may
    // win. Repeating it gives different interleavings a chance; each round must still yield one
    // value.
    for (int round = 0; round < 100; ++round) {
        int winner = blockOn([]() -> asio::awaitable<int> {
            auto one = []() -> asio::awaitable<int> { co_return 1; };
            auto two = []() -> asio::awaitable<int> { co_return 2; };
            co_return co_await race<int>(one, two);
        }());
        EXPECT_TRUE(winner == 1 || winner == 2);
    }
    EXPECT_EQ(faults.count(), 0u);
}

} // namespace
} // namespace muvelo::platform::runtime
