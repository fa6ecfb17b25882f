#include "platform/runtime/Continuation.h"
#include "platform/runtime/EventLoop.h"
#include "platform/runtime/SerialQueue.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/Timer.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "platform/runtime/testing/FaultRecorder.h"
#include "tests/support/RuntimeTestSupport.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <barrier>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace muvelo::platform::runtime {
namespace {

using testsupport::blockOn;

// A once-only gate with a parked continuation, the shape of the system's own resume gates: the
// first outcome wins, whether it arrives before or after the waiter parks.
class Gate {
public:
    void park(Continuation<int> waiter) {
        std::unique_lock lock(mutex_);
        if (!settled_) {
            waiter_.emplace(std::move(waiter));
            return;
        }
        auto error = error_;
        auto value = value_;
        lock.unlock();
        error ? waiter.resume(error) : waiter.resume(value);
    }

    void settle(int value, std::exception_ptr error = nullptr) {
        std::unique_lock lock(mutex_);
        if (settled_) {
            return;
        }
        settled_ = true;
        value_ = value;
        error_ = error;
        auto waiter = std::exchange(waiter_, std::nullopt);
        lock.unlock();
        if (waiter) {
            error ? waiter->resume(error) : waiter->resume(value);
        }
    }

private:
    std::mutex mutex_;
    bool settled_ = false;
    int value_ = 0;
    std::exception_ptr error_;
    std::optional<Continuation<int>> waiter_;
};

class ContinuationTest : public ::testing::Test {
protected:
    testing::FaultRecorder faults;
};

TEST_F(ContinuationTest, ResumesTheWaiterOnItsOwnQueueAndNeverInsideResume) {
    SerialQueue queue("continuation.waiter");
    for (bool fromAnotherThread : {false, true}) {
        SCOPED_TRACE(fromAnotherThread ? "resumed from another thread" : "resumed inside the body");
        std::thread resumer;
        blockOn([&]() -> asio::awaitable<void> {
            bool bodyReturned = false;
            int value = co_await withCheckedContinuation<int>([&](Continuation<int> continuation) {
                if (fromAnotherThread) {
                    resumer = std::thread([continuation] { continuation.resume(7); });
                } else {
                    continuation.resume(7);
                }
                bodyReturned = true;
            });
            EXPECT_TRUE(bodyReturned);
            EXPECT_TRUE(queue.isCurrent());
            EXPECT_EQ(value, 7);
        }(), queue.executor());
        if (resumer.joinable()) {
            resumer.join();
        }
    }
    EXPECT_EQ(faults.count(), 0u);
}

// Waiters of one chain, each parked in a continuation of its own; each, once resumed, resumes the
// next from its own step, the way a finished task resumes the one awaiting it.
struct ResumeChain {
    struct Sighting {
        int value = -1;
        bool resumerReturned = false;   // the one that resumed it had returned from resume()
        bool onItsLoop = false;
        std::uintptr_t frame = 0;
        int markerRunsBefore = 0;       // how often the marker had run when it ran
    };
    explicit ResumeChain(std::size_t n) : slots(n), seen(n), returned(n) {}

    std::vector<std::optional<Continuation<int>>> slots;
    std::vector<Sighting> seen;
    std::vector<std::atomic<bool>> returned;
    std::atomic<std::size_t> parked{0};
    std::atomic<int> markerRuns{0};
    std::promise<void> done;
};

[[gnu::noinline]] std::uintptr_t stackHere() { return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)); }

using testsupport::waitUntil;

// Parks waiter `i` of `chain` as a task over `loop`.
void parkWaiter(ResumeChain& chain, std::size_t i, asio::any_io_executor loop) {
    Task<>::spawn(loop, [&chain, i, loop]() -> asio::awaitable<void> {
        auto park = [&chain, i](Continuation<int> continuation) {
            chain.slots[i].emplace(std::move(continuation));
            ++chain.parked;
        };
        const int value = co_await withCheckedContinuation<int>(park, "resume chain");
        auto& seen = chain.seen[i];
        seen.value = value;
        seen.resumerReturned = i == 0 || chain.returned[i - 1].load();
        const auto current = EventLoop::current();
        seen.onItsLoop = current && *current == loop;
        seen.frame = stackHere();
        seen.markerRunsBefore = chain.markerRuns.load();
        if (i + 1 == chain.slots.size()) {
            chain.done.set_value();
            co_return;
        }
        chain.slots[i + 1]->resume(value + 1);
        chain.returned[i].store(true);
    });
}

// A chain of waiters that resume one another: none runs inside the resume() that resumed it, each
// on its own loop; on one loop they run one after another rather than one inside the other (the
// stack stays as deep as one step), and the loop's other work is not held up until the chain ends.
TEST_F(ContinuationTest, WaitersResumedByAResumedWaiterRunAfterItsStepOneAfterAnother) {
    struct Case {
        const char* name;
        bool alternateLoops;
        bool startedFromAStep;  // the chain's start is a handler run by runResumingStep
    };
    for (const Case c : {Case{"all on one loop", false, false}, Case{"each on the other of two loops", true, false},
                         Case{"all on one loop, from a resuming step", false, true},
                         Case{"each on the other of two loops, from a resuming step", true, true}}) {
        SCOPED_TRACE(c.name);
        constexpr std::size_t n = 600;
        ResumeChain chain(n);
        const asio::any_io_executor first = EventLoop::next(), second = EventLoop::next();
        for (std::size_t i = 0; i < n; ++i) parkWaiter(chain, i, c.alternateLoops && i % 2 ? second : first);
        waitUntil([&] { return chain.parked.load() == n; });
        auto done = chain.done.get_future();
        std::atomic<bool> startReturned{false}, firstRanInsideTheStep{false}, firstRanBeforeTheStepEnded{false};
        // The marker is queued on the first loop right behind the chain's start.
        asio::post(first, [&] {
            auto start = [&] {
                chain.slots[0]->resume(0);
                firstRanInsideTheStep = chain.seen[0].value == 0;
                startReturned = true;
                asio::post(first, [&] { ++chain.markerRuns; });
            };
            if (!c.startedFromAStep) return start();
            runResumingStep(first, start);
            firstRanBeforeTheStepEnded = chain.seen[0].value == 0;
        });
        ASSERT_EQ(done.wait_for(testsupport::hangGuard), std::future_status::ready);
        waitUntil([&] { return chain.markerRuns.load() == 1; });
        // Across loops a resumer may still be in its step when the last one ends: the chain outlives them.
        waitUntil([&] { return std::all_of(chain.returned.begin(), chain.returned.end() - 1, [](const auto& r) { return r.load(); }); });
        EXPECT_TRUE(startReturned.load());
        EXPECT_FALSE(firstRanInsideTheStep.load()) << "the first waiter ran inside the resume() of the start";
        // From a step the first waiter runs once the step has returned, without a turn of the loop.
        EXPECT_EQ(firstRanBeforeTheStepEnded.load(), c.startedFromAStep);
        std::uintptr_t lowest = UINTPTR_MAX, highest = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const auto& seen = chain.seen[i];
            ASSERT_EQ(seen.value, static_cast<int>(i)) << "waiter " << i;
            // Across loops the resumer runs on another thread, still inside its step meanwhile.
            if (!c.alternateLoops) {
                EXPECT_TRUE(seen.resumerReturned) << "waiter " << i << " ran inside the resume() of the one before";
            }
            EXPECT_TRUE(seen.onItsLoop) << "waiter " << i;
            if (c.alternateLoops && i % 2) continue;
            lowest = std::min(lowest, seen.frame);
            highest = std::max(highest, seen.frame);
        }
        EXPECT_LT(highest - lowest, 64u * 1024) << "the stack grew with the chain";
        EXPECT_EQ(chain.seen[n - 1].markerRunsBefore, 1) << "the loop's other work waited for the whole chain";
    }
    EXPECT_EQ(faults.count(), 0u);
}

// Two waiters on one strand: one resumed from the other's step, or from a resuming step on that
// strand, still comes after the work that step queued there before it, as a posted resumption does.
TEST_F(ContinuationTest, AWaiterOnTheResumersOwnStrandComesAfterWhatTheStepQueuedThere) {
    for (const bool fromAResumingStep : {false, true}) {
        SCOPED_TRACE(fromAResumingStep ? "resumed from a resuming step" : "resumed from a resumed waiter");
        const auto strand = asio::make_strand(EventLoop::next());
        std::optional<Continuation<void>> first, second;
        std::atomic<int> parked{0};
        std::vector<std::string> order;
        std::promise<void> done;
        auto resumeSecond = [&] {
            asio::post(strand, [&] { order.push_back("queued"); });
            second->resume();
        };
        auto waiter = [&](std::optional<Continuation<void>>& slot, bool resumesTheOther) -> asio::awaitable<void> {
            auto park = [&](Continuation<void> continuation) {
                slot.emplace(std::move(continuation));
                ++parked;
            };
            co_await withCheckedContinuation<void>(park, "strand waiter");
            if (!resumesTheOther) {
                order.push_back("resumed");
                done.set_value();
                co_return;
            }
            resumeSecond();
        };
        // From a resuming step only the second waits.
        if (!fromAResumingStep) asio::co_spawn(strand, waiter(first, true), asio::detached);
        asio::co_spawn(strand, waiter(second, false), asio::detached);
        waitUntil([&] { return parked.load() == (fromAResumingStep ? 1 : 2); });
        auto finished = done.get_future();
        if (fromAResumingStep) asio::post(strand, [&] { runResumingStep(strand, resumeSecond); });
        else asio::post(strand, [&] { first->resume(); });
        ASSERT_EQ(finished.wait_for(testsupport::hangGuard), std::future_status::ready);
        EXPECT_EQ(order, (std::vector<std::string>{"queued", "resumed"}));
    }
    EXPECT_EQ(faults.count(), 0u);
}

// A resuming step that throws: the exception leaves it as before, and the waiter it resumed still
// runs, later, through the loop.
TEST_F(ContinuationTest, AResumingStepThatThrowsLeavesItsWaitersPosted) {
    const asio::any_io_executor loop = EventLoop::next();
    std::optional<Continuation<int>> slot;
    std::atomic<int> parked{0};
    std::promise<int> resumed;
    Task<>::spawn(loop, [&]() -> asio::awaitable<void> {
        auto park = [&](Continuation<int> continuation) {
            slot.emplace(std::move(continuation));
            ++parked;
        };
        resumed.set_value(co_await withCheckedContinuation<int>(park, "thrown step"));
    });
    waitUntil([&] { return parked.load() == 1; });
    auto value = resumed.get_future();
    std::promise<bool> ranWhenCaught;
    asio::post(loop, [&] {
        try {
            runResumingStep(loop, [&] {
                slot->resume(5);
                throw std::runtime_error("step failed");
            });
        } catch (const std::runtime_error&) {
            ranWhenCaught.set_value(value.wait_for(std::chrono::seconds(0)) == std::future_status::ready);
        }
    });
    auto caught = ranWhenCaught.get_future();
    ASSERT_EQ(caught.wait_for(testsupport::hangGuard), std::future_status::ready);
    EXPECT_FALSE(caught.get()) << "the waiter ran inside the step that threw";
    ASSERT_EQ(value.wait_for(testsupport::hangGuard), std::future_status::ready);
    EXPECT_EQ(value.get(), 5);
    EXPECT_EQ(faults.count(), 0u);
}

TEST_F(ContinuationTest, ThrowsTheErrorItIsResumedWithOrThatTheBodyThrows) {
    auto viaResume = []() -> asio::awaitable<int> {
        co_return co_await withCheckedContinuation<int>([](Continuation<int> continuation) {
            continuation.resume(std::make_exception_ptr(std::runtime_error("refused")));
        });
    };
    auto viaBody = []() -> asio::awaitable<void> {
        co_await withCheckedContinuation<void>([](Continuation<void>) { throw std::runtime_error("refused"); });
    };
    EXPECT_THROW(
        {
            try {
                blockOn(viaResume());
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "refused");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_THROW(blockOn(viaBody()), std::runtime_error);
    EXPECT_EQ(faults.count(), 0u);
}

TEST_F(ContinuationTest, ConcurrentResumesResumeTheWaiterExactlyOnce) {
    constexpr int rounds = 200;
    constexpr int resumers = 4;
    // Each round the body publishes its continuation, and every resumer resumes it at once, half with
    // a value and half with an error.
    std::optional<Continuation<int>> current;
    std::barrier published(resumers + 1);
    std::barrier roundOver(resumers + 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < resumers; ++i) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < rounds; ++round) {
                published.arrive_and_wait();
                Continuation<int> continuation = *current;
                if (i % 2 == 0) {
                    continuation.resume(i);
                } else {
                    continuation.resume(std::make_exception_ptr(std::runtime_error("error")));
                }
                roundOver.arrive_and_wait();
            }
        });
    }
    int continued = 0;
    blockOn([&]() -> asio::awaitable<void> {
        for (int round = 0; round < rounds; ++round) {
            try {
                co_await withCheckedContinuation<int>([&](Continuation<int> continuation) {
                    current = continuation;
                    published.arrive_and_wait();
                });
            } catch (const std::runtime_error&) {
            }
            ++continued;
            roundOver.arrive_and_wait();
            current.reset();
        }
    }());
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(continued, rounds);
    EXPECT_EQ(faults.count(), static_cast<std::size_t>(rounds * (resumers - 1)));
}

TEST_F(ContinuationTest, ALeakedContinuationEndsTheWaitWithCancellation) {
    auto leak = []() -> asio::awaitable<void> {
        co_await withCheckedContinuation<void>([](Continuation<void>) {}, "receive(minimumLength:)");
    };
    EXPECT_THROW(blockOn(leak()), CancellationError);
    ASSERT_EQ(faults.count(), 1u);
    EXPECT_EQ(faults.lines()[0], "receive(minimumLength:) leaked its continuation");
}

TEST_F(ContinuationTest, ASecondResumeIsReportedAndIgnored) {
    int value = blockOn([]() -> asio::awaitable<int> {
        co_return co_await withCheckedContinuation<int>([](Continuation<int> continuation) {
            continuation.resume(1);
            continuation.resume(2);
        });
    }());
    EXPECT_EQ(value, 1);
    ASSERT_EQ(faults.count(), 1u);
    EXPECT_EQ(faults.lines()[0], "withCheckedContinuation tried to resume its continuation more than once");
}

// A wait on a callback interface, ended by whichever comes first of its completion and the task's
// cancellation, through one gate.
asio::awaitable<int> cancellableWait(std::function<void(std::function<void(int)>)> start) {
    auto gate = std::make_shared<Gate>();
    auto onCancel = [gate] { gate->settle(0, std::make_exception_ptr(CancellationError())); };
    auto begin = [gate, start](Continuation<int> continuation) {
        gate->park(std::move(continuation));
        start([gate](int value) { gate->settle(value); });
    };
    co_return co_await withCancellationHandler(onCancel, withCheckedContinuation<int>(begin));
}

TEST_F(ContinuationTest, ACancelledWaitResumesWithTheCancellationAndIgnoresTheLateCompletion) {
    std::promise<std::function<void(int)>> started;
    auto task = Task<int>::spawn(Executor::shared().executor(), [&] {
        return cancellableWait([&](std::function<void(int)> complete) { started.set_value(std::move(complete)); });
    });
    auto complete = started.get_future().get();
    task.cancel();
    EXPECT_THROW(blockOn(task.value()), CancellationError);
    complete(5);
    EXPECT_EQ(faults.count(), 0u);
}

TEST_F(ContinuationTest, CancellationRacingWithCompletionEndsTheWaitOnce) {
    constexpr int rounds = 100;
    int completed = 0;
    int cancelled = 0;
    for (int round = 0; round < rounds; ++round) {
        std::promise<std::function<void(int)>> started;
        auto task = Task<int>::spawn(Executor::shared().executor(), [&] {
            return cancellableWait([&](std::function<void(int)> complete) { started.set_value(std::move(complete)); });
        });
        auto complete = started.get_future().get();
        std::barrier start(2);
        std::thread completer([&] {
            start.arrive_and_wait();
            complete(round);
        });
        start.arrive_and_wait();
        task.cancel();
        completer.join();
        try {
            EXPECT_EQ(blockOn(task.value()), round);
            ++completed;
        } catch (const CancellationError&) {
            ++cancelled;
        }
    }
    EXPECT_EQ(completed + cancelled, rounds);
    EXPECT_EQ(faults.count(), 0u);
}

using testsupport::Timeout;

// A callback interface that completes after `delay` seconds of virtual time.
struct SlowSource {
    testing::VirtualTimeExecutor& vt;
    double delay;
    std::vector<Timer> pending;

    void receive(std::function<void(int)> completion) {
        pending.push_back(Timer::once(vt.executor(), Seconds(delay), [completion] { completion(7); },
                                      ClockKind::continuous, vt.clock()));
    }
};

// The wait of a callback interface with a time limit: the first of the completion and the limit
// resumes the waiter, through one once-only gate; the loser is dropped.
asio::awaitable<int> receiveWithin(SlowSource& source, Seconds limit, Clock& clock) {
    auto gate = std::make_shared<std::atomic<bool>>(false);
    Timer deadline;
    auto start = [&](Continuation<int> continuation) {
        source.receive([gate, continuation](int value) {
            if (!gate->exchange(true)) {
                continuation.resume(value);
            }
        });
        deadline = Timer::once(
            source.vt.executor(), limit,
            [gate, continuation] {
                if (!gate->exchange(true)) {
                    continuation.resume(std::make_exception_ptr(Timeout()));
                }
            },
            ClockKind::continuous, clock);
    };
    co_return co_await withCheckedContinuation<int>(start, "receive(within:)");
}

TEST_F(ContinuationTest, AWaitWithATimeLimitEndsOnceByWhicheverComesFirst) {
    struct Case {
        double completesAfter;
        double limit;
        const char* expected;
    };
    for (const Case& c : {Case{1, 5, "value 7"}, Case{10, 5, "timeout"}, Case{5, 0, "timeout"}}) {
        SCOPED_TRACE(c.expected);
        testing::VirtualTimeExecutor vt;
        SlowSource source{vt, c.completesAfter, {}};
        std::string outcome;
        Task<>::spawn(vt.executor(), [&]() -> asio::awaitable<void> {
            try {
                const int value = co_await receiveWithin(source, Seconds(c.limit), vt.clock());
                outcome = "value " + std::to_string(value);
            } catch (const Timeout&) {
                outcome = "timeout";
            }
        });
        vt.advance(Seconds(20));
        EXPECT_EQ(outcome, c.expected);
    }
    EXPECT_EQ(faults.count(), 0u);
}

} // namespace
} // namespace muvelo::platform::runtime
