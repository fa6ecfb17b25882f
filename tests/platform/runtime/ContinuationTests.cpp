#include "platform/runtime/Continuation.h"
#include "platform/runtime/SerialQueue.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/Timer.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "platform/runtime/testing/FaultRecorder.h"
#include "tests/support/RuntimeTestSupport.h"

#include <atomic>
#include <barrier>
#include <gtest/gtest.h>
#include <mutex>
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
