/*
 * Tests the pieces that let competing parties settle something once: a gate with a single winner,
 * continuations guarded by such a gate, a pump gate whose stop ends suspended waits, and a drain
 * that runs its end action when no write is outstanding. Some tests make the calls in a fixed
 * order and check the result; others line threads up at a barrier and repeat many rounds. In those
 * races the winner is left open, and the assertions cover what must hold either way: one outcome
 * per wait and one run per end action.
 */
#include "platform/runtime/Task.h"
#include "platform/runtime/testing/FaultRecorder.h"
#include "shared/runtime/OutboundDrain.h"
#include "shared/runtime/PumpIOGate.h"
#include "shared/runtime/ResumeGate.h"
#include "SharedRuntimeTestSupport.h"

#include <atomic>
#include <barrier>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace muvelo {
namespace {

using platform::runtime::Executor;
using platform::runtime::Task;
using testsupport::blockOn;
using testsupport::errorText;
using testsupport::testError;
using testsupport::waitUntil;

class GateTest : public ::testing::Test {
protected:
    // A continuation resumed twice or dropped unresumed would be reported here.
    platform::runtime::testing::FaultRecorder faults;
};

TEST_F(GateTest, OfManyConcurrentClaimsExactlyOneWins) {
    constexpr int threads = 8;
    for (int round = 0; round < 20; ++round) {
        ResumeGate gate;
        std::atomic<int> winners{0};
        // Holds the claimers back until all eight exist, so that the claims overlap instead of
        // running one after another.
        std::barrier start(threads);
        std::vector<std::thread> claimers;
        for (int i = 0; i < threads; ++i) {
            claimers.emplace_back([&] {
                start.arrive_and_wait();
                winners += gate.claim() ? 1 : 0;
            });
        }
        for (auto& t : claimers) {
            t.join();
        }
        ASSERT_EQ(winners.load(), 1);
        // A claim is final: the gate stays taken after the race is over.
        EXPECT_FALSE(gate.claim());
    }
}

TEST_F(GateTest, ConcurrentCompletionsResumeTheWaiterExactlyOnce) {
    constexpr int rounds = 100;
    constexpr int completers = 4;
    int values = 0;
    int errors = 0;
    for (int round = 0; round < rounds; ++round) {
        // Carries the continuation from the coroutine on the executor to this thread. The get
        // below blocks until the wait's body has run, so no completer starts without a
        // continuation.
        std::promise<GatedContinuation<int>> handedOut;
        auto wait = Task<int>::spawn(Executor::shared().executor(), [&] {
            return withGatedThrowingContinuation<int>([&](GatedContinuation<int> c) { handedOut.set_value(c); });
        });
        const GatedContinuation<int> continuation = handedOut.get_future().get();
        std::vector<std::thread> threads;
        std::barrier start(completers);
        for (int i = 0; i < completers; ++i) {
            threads.emplace_back([&start, continuation, i] {
                start.arrive_and_wait();
                // Even indices offer their own number and odd ones an error. With four completers
                // the only possible values are 0 and 2.
                i % 2 == 0 ? continuation.resume(i) : continuation.resume(testError("completion failed"));
            });
        }
        for (auto& t : threads) {
            t.join();
        }
        try {
            const int value = blockOn(wait.value());
            EXPECT_TRUE(value == 0 || value == 2);
            ++values;
        } catch (const testsupport::TestError&) {
            ++errors;
        }
    }
    EXPECT_EQ(values + errors, rounds);
    EXPECT_EQ(faults.count(), 0u);
}

TEST_F(GateTest, ACompletionAfterTheStopPathHasNoEffect) {
    std::optional<GatedContinuation<std::string>> lateCompletion;
    auto wait = withGatedThrowingContinuation<std::string>([&](GatedContinuation<std::string> c) {
        // Copies of a continuation share one gate, which is why the resume through stopPath also
        // shuts out this one.
        lateCompletion.emplace(c); // the platform's completion, still pending
        GatedContinuation<std::string> stopPath = c;
        stopPath.resume(testError("relay stopped"));
    });
    try {
        blockOn(std::move(wait));
        ADD_FAILURE() << "no error";
    } catch (const testsupport::TestError& error) {
        EXPECT_STREQ(error.what(), "relay stopped");
    }
    // This is the second resume for the same wait. The stop path has claimed the gate, so the data
    // is dropped and no fault is recorded.
    lateCompletion->resume("late data");
    EXPECT_FALSE(lateCompletion->gate()->claim());
    EXPECT_EQ(faults.count(), 0u);
}

TEST_F(GateTest, AWaitWithNoResumingPathEndsWithCancellationOnceAbandoned) {
    // The body lets its continuation go without resuming it. The waiter is not left hanging but
    // gets a CancellationError, and in this test one recorded fault is the expected result.
    auto wait = withGatedThrowingContinuation<void>([](GatedContinuation<void>) {});
    EXPECT_THROW(blockOn(std::move(wait)), CancellationError);
    EXPECT_EQ(faults.count(), 1u);
}

// ---- PumpIOGate ----

struct Parked {
    // Guards both members below, since the waits start on executor threads and may do so in
    // parallel.
    std::mutex mutex;
    std::vector<GatedContinuation<int>> continuations;
    int started = 0;
};

// Stays suspended until the stored continuation is resumed or the gate is stopped. gate and parked
// are held by reference and have to outlive the wait.
asio::awaitable<int> parkedWait(PumpIOGate& gate, Parked& parked) {
    co_return co_await gate.wait<int>([&parked](GatedContinuation<int> c) {
        std::lock_guard guard(parked.mutex);
        ++parked.started;
        parked.continuations.push_back(c);
    });
}

TEST_F(GateTest, AStopEndsEverySuspendedWaitAndEveryLaterOneWithTheFirstError) {
    PumpIOGate gate;
    Parked parked;
    std::vector<Task<int>> waits;
    for (int i = 0; i < 3; ++i) {
        waits.push_back(Task<int>::spawn(Executor::shared().executor(), [&] { return parkedWait(gate, parked); }));
    }
    // The stop has to meet waits that are already suspended. One that came later would be refused
    // without starting, which is checked separately below.
    waitUntil([&] { return gate.suspendedWaits() == 3; });

    gate.stop(testError("pump stopped"));
    // Does not change the error: the text of the first stop is expected for the suspended waits
    // and for the later one.
    gate.stop(testError("second stop"));
    for (auto& wait : waits) {
        try {
            blockOn(wait.value());
            ADD_FAILURE() << "no error";
        } catch (const testsupport::TestError& error) {
            EXPECT_STREQ(error.what(), "pump stopped");
        }
    }
    EXPECT_EQ(gate.suspendedWaits(), 0u);

    // Later waits never start their operation.
    try {
        blockOn(parkedWait(gate, parked));
        ADD_FAILURE() << "no error";
    } catch (const testsupport::TestError& error) {
        EXPECT_STREQ(error.what(), "pump stopped");
    }
    // Still 3 and not 4, because the refused wait never called the body that would have counted
    // it.
    EXPECT_EQ(parked.started, 3);
    // The operations' own completions, arriving late, change nothing.
    for (auto& c : parked.continuations) {
        // The stop has already claimed these gates, so the value goes nowhere and no waiter is
        // resumed a second time.
        c.resume(1);
    }
    EXPECT_EQ(faults.count(), 0u);
}

TEST_F(GateTest, ACompletedWaitLeavesNoWakeUpBehind) {
    PumpIOGate gate;
    // Resumes from inside the body, so the result is there before anyone else could deliver it.
    // The gate must drop its record of the wait in this case too; the count of 0 at the end covers
    // both the int and the void form.
    const int value = blockOn(gate.wait<int>([](GatedContinuation<int> c) { c.resume(42); }));
    EXPECT_EQ(value, 42);
    blockOn(gate.wait<void>([](GatedContinuation<void> c) { c.resume(); }));
    EXPECT_EQ(gate.suspendedWaits(), 0u);
}

TEST_F(GateTest, AStopRacingWithCompletionsEndsEachWaitOnce) {
    constexpr int rounds = 100;
    constexpr int waitsPerRound = 4;
    int completed = 0;
    int stopped = 0;
    for (int round = 0; round < rounds; ++round) {
        PumpIOGate gate;
        Parked parked;
        std::vector<Task<int>> waits;
        for (int i = 0; i < waitsPerRound; ++i) {
            waits.push_back(Task<int>::spawn(Executor::shared().executor(), [&] { return parkedWait(gate, parked); }));
        }
        waitUntil([&] {
            std::lock_guard guard(parked.mutex);
            // started is raised and the continuation stored under one lock, so reading 4 here
            // means that all four are in the vector. The completer can then walk it without taking
            // the lock.
            return parked.started == waitsPerRound;
        });
        std::barrier start(2);
        std::thread completer([&] {
            start.arrive_and_wait();
            for (auto& c : parked.continuations) {
                c.resume(7);
            }
        });
        start.arrive_and_wait();
        gate.stop(testError("stopped"));
        completer.join();
        for (auto& wait : waits) {
            try {
                // One round can hold both kinds of ending, as the stop may arrive when some of the
                // four waits have been completed and others have not.
                EXPECT_EQ(blockOn(wait.value()), 7);
                ++completed;
            } catch (const testsupport::TestError&) {
                ++stopped;
            }
        }
        EXPECT_EQ(gate.suspendedWaits(), 0u);
    }
    // 100 rounds of 4 waits give 400 endings; how they divide depends on the scheduling.
    EXPECT_EQ(completed + stopped, rounds * waitsPerRound);
    EXPECT_EQ(faults.count(), 0u);
}

// ---- OutboundDrain ----

TEST(OutboundDrain, RunsTheEndActionOnceNoWriteIsOutstanding) {
    struct Step {
        enum { begin, finish, end } kind;
        int runsAfter; // the end action's runs once the step is done
    };
    // In the stray case the first finish meets no outstanding write. If it took the count to -1,
    // the begin after it would bring it back to 0 and end would run the action at once; the table
    // expects 0 runs there and 1 after the last finish.
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"nothing outstanding: at once", {{Step::end, 1}}},
        {"after the second of two completions",
         {{Step::begin, 0}, {Step::begin, 0}, {Step::end, 0}, {Step::finish, 0}, {Step::finish, 1}}},
        {"a stray completion is ignored", {{Step::finish, 0}, {Step::begin, 0}, {Step::end, 0}, {Step::finish, 1}}},
        {"completions past zero run nothing more",
         {{Step::begin, 0}, {Step::end, 0}, {Step::finish, 1}, {Step::finish, 1}, {Step::begin, 1}, {Step::finish, 1}}},
        {"only the first end counts", {{Step::begin, 0}, {Step::end, 0}, {Step::end, 0}, {Step::finish, 1}}},
        {"writes finished before the end", {{Step::begin, 0}, {Step::finish, 0}, {Step::end, 1}}},
        {"a write after an end with nothing outstanding runs nothing more",
         {{Step::end, 1}, {Step::begin, 1}, {Step::finish, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OutboundDrain drain;
        int runs = 0;
        for (const auto& step : c.steps) {
            switch (step.kind) {
            case Step::begin:
                drain.begin();
                break;
            case Step::finish:
                // finishOne hands the action back instead of running it, and gives an empty one
                // unless this was the completion the end was waiting for. The caller has to run
                // what it gets, or the action is lost.
                if (auto action = drain.finishOne()) {
                    action();
                }
                break;
            case Step::end:
                // With nothing outstanding, end runs the action itself, so runs can already change
                // during this call.
                drain.end([&runs] { ++runs; });
                break;
            }
            // Compared after each step, so an action that runs too early fails even if the total
            // is right in the end.
            EXPECT_EQ(runs, step.runsAfter);
        }
    }
}

TEST(OutboundDrain, ConcurrentCompletionsRunTheEndActionExactlyOnce) {
    constexpr int writers = 4;
    constexpr int writesEach = 500;
    for (int round = 0; round < 20; ++round) {
        OutboundDrain drain;
        std::atomic<int> runs{0};
        // All 4 * 500 = 2000 writes are begun before any thread starts, so during the race the
        // count only falls and reaches zero a single time.
        for (int i = 0; i < writers * writesEach; ++i) {
            drain.begin();
        }
        std::barrier start(writers + 1);
        std::vector<std::thread> threads;
        for (int w = 0; w < writers; ++w) {
            threads.emplace_back([&] {
                start.arrive_and_wait();
                for (int i = 0; i < writesEach; ++i) {
                    if (auto action = drain.finishOne()) {
                        action();
                    }
                }
            });
        }
        start.arrive_and_wait();
        // Competes with the completions. If writes are left, the last completion is handed the
        // action; if none are, it runs here. Both ways come to one run.
        drain.end([&] { ++runs; });
        for (auto& t : threads) {
            t.join();
        }
        EXPECT_EQ(runs.load(), 1);
    }
}

// An end meets writes that begin and complete on two threads meanwhile, the count going to zero and
// back: the action runs once, from the end or from one completion, never from both or neither.
TEST(OutboundDrain, AnEndAmidWritesBegunAndCompletedRunsTheActionOnce) {
    for (int round = 0; round < 2000; ++round) {
        OutboundDrain drain;
        std::atomic<int> runs{0};
        std::barrier start(3);
        const auto write = [&] {
            start.arrive_and_wait();
            // Each thread finishes a write before it begins the next, so with two threads the
            // count moves between 0 and 2. It can be zero at many moments, and the end may fall on
            // any of them or in between.
            for (int i = 0; i < 8; ++i) {
                drain.begin();
                if (auto action = drain.finishOne()) action();
            }
        };
        std::thread first(write);
        std::thread second(write);
        start.arrive_and_wait();
        drain.end([&] { ++runs; });
        // Both joins come before the ASSERT, which returns from the test when it fails: destroying
        // a thread that is still joinable would end the whole program. They also make the count of
        // runs final.
        first.join();
        second.join();
        ASSERT_EQ(runs.load(), 1) << "round " << round;
        EXPECT_TRUE(drain.hasEnded());
    }
}

} // namespace
} // namespace muvelo
