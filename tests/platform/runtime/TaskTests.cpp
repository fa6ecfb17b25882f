/*
 * Checks how a Task hands over its value or error, how a cancel reaches sleeps, handlers and asio
 * waits, and which errors end up at the unobserved-error handler. Tests on the shared executor
 * meet the task at a known point: a promise passes out the continuation it is suspended on, or
 * waitUntil polls an atomic flag. A parked task moves on once the test resumes that continuation,
 * so the resume has to come before blocking on the task's value. Tests about exact times use
 * VirtualTimeExecutor, where the test itself moves the clock and runs the task, so plain bools and
 * vectors can carry the results.
 */
#include "platform/runtime/SerialQueue.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/testing/FaultRecorder.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/RuntimeTestSupport.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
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
    // The callback publishes the continuation through the promise, which is held by reference and
    // so must outlive the parked coroutine. A promise takes one value, so each park needs a
    // promise of its own.
    co_return co_await withCheckedContinuation<T>([&](Continuation<T> c) { parked.set_value(c); });
}

TEST(TaskTest, ValueReturnsWhatTheTaskReturnedOrRethrowsItsError) {
    auto answer = Task<int>::spawn(Executor::shared().executor(), []() -> asio::awaitable<int> { co_return 42; });
    auto failure = Task<std::string>::spawn(Executor::shared().executor(), []() -> asio::awaitable<std::string> {
        throw std::runtime_error("no route");
        // Never reached, but the co_return makes the lambda a coroutine. Without it the throw
        // would leave the call itself instead of being carried by the awaitable.
        co_return "";
    });
    EXPECT_EQ(blockOn(answer.value()), 42);
    EXPECT_EQ(blockOn(answer.value()), 42) << "a value can be read again";
    EXPECT_THROW(blockOn(failure.value()), std::runtime_error);
}

// Appends "capture released" to a shared log when the live copy is destroyed. Before that it
// runs whatever the waiter's own context has ready, as if the waiter's thread ran at that moment:
// a waiter resumed too early then logs before the release.
class TaskCaptureProbe {
public:
    // The context and the promise are kept as bare pointers because the destructor uses them, so
    // both must outlive the last probe moved from this one.
    TaskCaptureProbe(std::shared_ptr<std::vector<std::string>> log, asio::io_context& waiterContext,
                     std::promise<void>& released)
        : log_(std::move(log)), waiterContext_(&waiterContext), released_(&released) {}
    // Moving empties the source's log_, and the destructor takes a null log_ to mean a moved-from
    // shell. However often the lambda holding the probe is moved, one destructor reports; a second
    // set_value on the same promise would throw inside a destructor. Declaring this constructor
    // also rules out copies.
    TaskCaptureProbe(TaskCaptureProbe&& other) noexcept
        : log_(std::move(other.log_)), waiterContext_(other.waiterContext_), released_(other.released_) {}
    TaskCaptureProbe& operator=(TaskCaptureProbe&&) = delete;
    ~TaskCaptureProbe() {
        if (log_) {
            // A context that ran out of work stays stopped, and poll() on a stopped context runs
            // nothing. Without the restart, a waiter resumed too early could go unnoticed here.
            waiterContext_->restart();
            waiterContext_->poll();
            log_->push_back("capture released");
            // Signalled last: once the future is ready the test thread goes on to run the same
            // context and read the log, so the poll and the push must be over by then.
            released_->set_value();
        }
    }

private:
    std::shared_ptr<std::vector<std::string>> log_;
    asio::io_context* waiterContext_;
    std::promise<void>* released_;
};

TEST(TaskTest, WaitersResumeOnlyAfterTheBodyReleasedItsCaptures) {
    struct Case {
        const char* name;
        bool throws;
    };
    // A body can be left by a return or by an exception, and the captures must be gone before the
    // waiter runs in both cases.
    const Case cases[] = {{"returns", false}, {"throws", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context waiterContext;
        auto log = std::make_shared<std::vector<std::string>>();
        std::promise<Continuation<void>> parked;
        std::promise<void> released;
        TaskCaptureProbe probe(log, waiterContext, released);
        auto task = Task<int>::spawn(Executor::shared().executor(),
                                     [probe = std::move(probe), &parked, throws = c.throws]() -> asio::awaitable<int> {
                                         co_await parkIn<void>(parked);
                                         if (throws) {
                                             throw std::runtime_error("body failed");
                                         }
                                         co_return 7;
                                     });
        std::promise<void> waited;
        asio::co_spawn(
            waiterContext,
            [&, log]() -> asio::awaitable<void> {
                try {
                    const int value = co_await task.value();
                    log->push_back("waiter got " + std::to_string(value));
                } catch (const std::runtime_error&) {
                    log->push_back("waiter got the error");
                }
                waited.set_value();
            },
            asio::detached);
        // Takes the waiter as far as its co_await on the task's value. The task cannot have ended,
        // since its body needs the resume below, so the log is still empty. Without this poll the
        // waiter would not be waiting yet when the body ends, and a resumption that came too early
        // could not show up.
        waiterContext.poll();
        ASSERT_TRUE(log->empty());
        Continuation<void> body = parked.get_future().get();
        body.resume();
        // The waiter's context is left alone until the release, which polls it itself.
        ASSERT_EQ(released.get_future().wait_for(testsupport::hangGuard), std::future_status::ready);
        waiterContext.restart();
        waiterContext.run_for(testsupport::hangGuard);
        ASSERT_EQ(waited.get_future().wait_for(testsupport::hangGuard), std::future_status::ready);
        const std::string waiterLine = c.throws ? "waiter got the error" : "waiter got 7";
        // The order is what is tested. Had the waiter been made ready before the captures went,
        // the probe's own poll would have run it, giving "waiter got 7" and then "capture
        // released".
        EXPECT_EQ(*log, (std::vector<std::string>{"capture released", waiterLine}));
    }
}

TEST(TaskTest, CancelEndsASleepWithCancellationError) {
    for (ClockKind kind : {ClockKind::continuous, ClockKind::uptime}) {
        SCOPED_TRACE(kind == ClockKind::uptime ? "uptime" : "continuous");
        std::atomic<bool> sleeping{false};
        std::atomic<bool> sawCancelled{false};
        auto task = Task<>::spawn(Executor::shared().executor(), [&, kind]() -> asio::awaitable<void> {
            // Set before the sleep begins, so the cancel may land just before the sleep or in the
            // middle of it. Either way the sleep has to throw.
            sleeping = true;
            try {
                co_await sleepFor(std::chrono::hours(1), kind);
            } catch (const CancellationError&) {
                sawCancelled = true;
            }
            // Catching the first CancellationError does not undo the cancel: this second sleep
            // throws as well, and its error leaves the body and becomes the task's result. If it
            // did sleep, blockOn would be held up for an hour.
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
        // The coroutine reads its captures from the lambda object, a temporary that lives until
        // the end of this full expression. That is long enough because blockOn waits for the
        // coroutine to finish.
        const auto end = blockOn([kind, &clock]() -> asio::awaitable<std::chrono::nanoseconds> {
            co_await sleepFor(milliseconds(15), kind);
            co_return clock.now(kind);
        }());
        // Only the lower bound is checked, since a loaded machine may wake the sleeper at any
        // later time.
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
    // 29.999 s leaves the sleep one millisecond short of its 30 s; the 0.001 s added next reaches
    // the deadline exactly.
    vt.advance(Seconds(29.999));
    EXPECT_FALSE(woke);
    vt.advance(Seconds(0.001));
    EXPECT_TRUE(woke);
}

// The sleep that reports instead of throwing: true only once its time passed; false for a task
// cancelled while it slept and for a sleep begun after the cancel.
TEST(TaskTest, SleepUnlessCancelledTellsTheTimeFromTheCancel) {
    VirtualTimeExecutor vt;
    std::vector<bool> ends;
    auto task = Task<>::spawn(vt.executor(), [&]() -> asio::awaitable<void> {
        ends.push_back(co_await sleepUnlessCancelled(Seconds(30), ClockKind::continuous, vt.clock()));
        ends.push_back(co_await sleepUnlessCancelled(Seconds(30), ClockKind::continuous, vt.clock()));
        ends.push_back(co_await sleepUnlessCancelled(Seconds(30), ClockKind::continuous, vt.clock()));
    });
    vt.advance(Seconds(30));
    EXPECT_EQ(ends, std::vector<bool>{true});
    vt.advance(Seconds(10));
    task.cancel();
    // Advancing by zero runs what the cancel made ready without moving the clock. The first sleep
    // ran from 0 to 30 s and gave true; the second began at 30 s and was cancelled at 40 s, 20 s
    // early; the third began after the cancel and gave false without any time passing.
    vt.advance(Seconds(0));
    EXPECT_EQ(ends, (std::vector<bool>{true, false, false}));
    // Does not throw: the task was cancelled, but its body returned normally, and that is the
    // outcome value() gives.
    blockOn(task.value());
}

// A cancel that comes after the sleep's time passed but before the sleeping task ran again still
// counts: the task, told it slept, would go on after its owner had let it go.
TEST(TaskTest, SleepUnlessCancelledSaysCancelledForACancelBetweenTheWakeAndTheResumption) {
    VirtualTimeExecutor vt;
    std::vector<bool> ends;
    auto task = Task<>::spawn(vt.executor(), [&]() -> asio::awaitable<void> {
        ends.push_back(co_await sleepUnlessCancelled(Seconds(30), ClockKind::continuous, vt.clock()));
    });
    // Starts the task so that its sleep is armed first. The cancel scheduled below shares the 30 s
    // deadline and has to be armed second to fall between the wake and the resumption.
    vt.runUntilIdle();
    // Due at the same instant, armed after the sleep's wake: it runs once the sleep has ended, before
    // the task it resumes.
    auto cancel = vt.clock().schedule(ClockKind::continuous, vt.clock().deadlineAfter(ClockKind::continuous, Seconds(30)),
                                      vt.executor(), [&task] { task.cancel(); });
    vt.advance(Seconds(30));
    EXPECT_EQ(ends, std::vector<bool>{false});
    blockOn(task.value());
}

TEST(TaskTest, CancellationHandlerRunsOnTheCancellingThreadWhileTheBodyRuns) {
    std::promise<Continuation<void>> parked;
    std::atomic<int> handlerRuns{0};
    // Needs no lock: the handler writes it on the thread that calls cancel(), which is the thread
    // that reads it afterwards.
    std::thread::id handlerThread;
    auto task = Task<>::spawn(Executor::shared().executor(), [&]() -> asio::awaitable<void> {
        auto onCancel = [&] {
            handlerThread = std::this_thread::get_id();
            handlerRuns.fetch_add(1);
        };
        co_await withCancellationHandler(onCancel, parkIn<void>(parked));
    });
    // Ready once the body is suspended inside withCancellationHandler, so the cancel below finds
    // the body under way.
    Continuation<void> body = parked.get_future().get();
    task.cancel();
    EXPECT_EQ(handlerRuns.load(), 1);
    EXPECT_EQ(handlerThread, std::this_thread::get_id());
    // The cancel ran the handler but left the continuation parked, so the test still has to resume
    // it. The body then returns normally and blockOn does not throw.
    body.resume();
    blockOn(task.value());
    // The handler is a local of the body and is gone by now, so a cancel after the end must not
    // call it again.
    task.cancel();
    EXPECT_EQ(handlerRuns.load(), 1);
}

TEST(TaskTest, CancellationHandlerRunsAtOnceWhenTheTaskIsAlreadyCancelled) {
    std::promise<Continuation<void>> parked;
    std::vector<std::string> events;
    auto task = Task<>::spawn(Executor::shared().executor(), [&]() -> asio::awaitable<void> {
        // Holds the body here until the test has cancelled the task, so that the handler is
        // installed on a task already cancelled. The resumed park itself returns normally in spite
        // of the cancel.
        co_await parkIn<void>(parked);
        auto onCancel = [&] { events.push_back("handler"); };
        co_await withCancellationHandler(onCancel, [&]() -> asio::awaitable<void> {
            events.push_back("body");
            co_return;
        }());
        const bool cancelled = co_await isTaskCancelled();
        events.push_back(cancelled ? "cancelled" : "not cancelled");
        // Turns the cancelled state into a CancellationError, which ends the body before
        // "unreachable" is logged and comes out of value(). Up to here the cancel stopped nothing:
        // the handler ran first, and the guarded body still ran after it.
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
                // Takes the executor the coroutine is running on, which is the queue's after a hop
                // and the task's own otherwise, so one lambda covers both cases.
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
            // The wait is a plain asio operation, so the cancel shows as its operation_aborted
            // code, which use_awaitable throws as a system_error, and not as CancellationError.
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
            // Equal tokens mean that the hop belongs to the same task and did not start another.
            seen.push_back(co_await currentTask() == outer);
            co_return 1;
        };
        int one = co_await runOn(target.executor(), body);
        seen.push_back(one == 1);
        seen.push_back(caller.isCurrent());
        co_return seen;
    }(), caller.executor());
    // In order: the body ran on the target, it was still the same task, its value 1 came back, and
    // the caller continued on its own queue.
    EXPECT_EQ(result, (std::vector<bool>{true, true, true, true}));
}

// A task parked on a continuation holds its context's work, so run() does not return under it, and
// hands the work back once it has ended: over an io_context, over a queue's strand, and parked in a
// hop onto a queue.
TEST(TaskTest, AParkedTaskKeepsItsContextRunningUntilItHasEnded) {
    enum class Where { context, queue, hop };
    const struct {
        const char* name;
        Where where;
    } cases[] = {{"task over the context", Where::context},
                 {"task over a queue", Where::queue},
                 {"parked after a hop onto a queue", Where::hop}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context context;
        SerialQueue queue("task.work", context.get_executor());
        std::promise<Continuation<void>> parked;
        auto parkedWait = parked.get_future();
        const asio::any_io_executor base = c.where == Where::queue ? queue.executor() : context.get_executor();
        auto task = Task<int>::spawn(base, [&, where = c.where]() -> asio::awaitable<int> {
            if (where == Where::hop) {
                co_await runOn(queue.executor(), [&] { return parkIn(parked); });
            } else {
                co_await parkIn(parked);
            }
            co_return 7;
        });
        while (parkedWait.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            // run_one returns 0 when the context has no work left. Leaving the loop then lets the
            // assertion below report it instead of spinning forever.
            if (context.run_one() == 0) {
                break;
            }
        }
        ASSERT_EQ(parkedWait.wait_for(std::chrono::seconds(0)), std::future_status::ready)
            << "the context ran out of work before the task parked";
        // Runs whatever is ready without blocking. A context whose work count drops to zero here
        // becomes stopped, so stopped() staying false shows that the parked task still counts as
        // work.
        context.poll();
        EXPECT_FALSE(context.stopped()) << "the context ran out of work under a parked task";
        parkedWait.get().resume();
        // Returns early once the work is gone and leaves the context stopped. If the ended task
        // kept its work, this would run to the time limit and stopped() would be false.
        context.run_for(testsupport::hangGuard);
        EXPECT_TRUE(context.stopped()) << "the ended task still holds its context's work";
        EXPECT_EQ(blockOn(task.value()), 7);
    }
}

TEST(TaskTest, OutsideATaskNothingIsCancelled) {
    std::promise<bool> cancelled;
    asio::co_spawn(
        Executor::shared().executor(),
        [&]() -> asio::awaitable<void> {
            // co_spawn starts this coroutine directly, with no Task around it, so the check has no
            // cancel to find and returns normally.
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
    std::atomic<int> napping{0};
    for (int i = 0; i < tasks; ++i) {
        running.push_back(Task<int>::spawn(Executor::shared().executor(), [i, &napping]() -> asio::awaitable<int> {
            int naps = 0;
            for (;;) {
                // The naps last 0, 50, 100, 150 or 200 microseconds, and odd tasks use the other
                // clock: task 7 naps 100 microseconds on uptime. The cancels therefore meet tasks
                // at many different points of a sleep. The loop has no exit but the exception a
                // cancelled sleep throws.
                co_await sleepFor(std::chrono::microseconds(50 * (i % 5)),
                                  i % 2 ? ClockKind::uptime : ClockKind::continuous);
                // Counts a task's first nap alone, so the total stops at exactly 40 and the
                // equality test in waitUntil cannot be overshot.
                if (++naps == 1) napping.fetch_add(1);
            }
            co_return naps;
        }));
    }
    // Every task is in its loop of naps when the cancels come.
    waitUntil([&] { return napping.load() == tasks; });
    // Cancels every task before waiting for one, so that many of them are ending at the same time.
    for (auto& task : running) {
        task.cancel();
    }
    for (auto& task : running) {
        EXPECT_THROW(blockOn(task.value()), CancellationError);
    }
    EXPECT_EQ(faults.count(), 0u);
}

// The errors that reach the unobserved-error handler: those of a task whose value nobody asked for,
// once its last handle has gone; never a cancellation or an error of a task that was cancelled.
std::mutex unobservedMutex;
// Lives at namespace scope because noteUnobserved is a plain function without captures. Access
// goes through unobservedMutex.
std::vector<std::string> unobservedSeen;

void noteUnobserved(std::exception_ptr error) noexcept {
    std::lock_guard lock(unobservedMutex);
    try {
        // An exception_ptr cannot be looked into directly, so it is rethrown to reach what(). "?"
        // stands for an error not derived from std::exception.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        unobservedSeen.push_back(e.what());
    } catch (...) {
        unobservedSeen.push_back("?");
    }
}

std::vector<std::string> unobservedSoFar() {
    std::lock_guard lock(unobservedMutex);
    // Returns a copy made under the lock, so callers can compare it without holding the mutex.
    return unobservedSeen;
}

TEST(TaskTest, AnErrorNobodyAsksForGoesToTheUnobservedErrorHandler) {
    const UnobservedTaskErrorHandler previous = setUnobservedTaskErrorHandler(&noteUnobserved);
    {
        std::lock_guard lock(unobservedMutex);
        // The list outlives a single run of this test, so entries from an earlier run in the same
        // process have to go first.
        unobservedSeen.clear();
    }
    VirtualTimeExecutor vt;
    auto throwing = [](std::string what) {
        return [what]() -> asio::awaitable<void> {
            throw std::runtime_error(what);
            co_return;
        };
    };
    // Dropped at once: reported as the task ends.
    Task<void>::spawn(vt.executor(), throwing("dropped"));
    // Awaited: its waiter has it.
    auto awaited = Task<void>::spawn(vt.executor(), throwing("awaited"));
    bool caught = false;
    Task<void>::spawn(vt.executor(), [awaited, &caught]() -> asio::awaitable<void> {
        try {
            co_await awaited.value();
        } catch (const std::runtime_error&) {
            caught = true;
        }
    });
    // Kept but never awaited: reported once the handle goes.
    std::optional<Task<void>> kept = Task<void>::spawn(vt.executor(), throwing("kept"));
    // Cancelled while it waits, its wait ending in an error of its own.
    auto cancelled = Task<void>::spawn(vt.executor(), [&vt]() -> asio::awaitable<void> {
        (void)co_await sleepUnlessCancelled(Seconds(10), ClockKind::continuous, vt.clock());
        // The sleep's result is ignored and the body throws regardless. This error must stay
        // unreported because its task was cancelled by then.
        throw std::runtime_error("after the cancel");
    });
    Task<void>::spawn(vt.executor(), []() -> asio::awaitable<void> {
        // Nobody cancelled this task or kept its handle, yet its error is a cancellation and so
        // must not be reported.
        throw CancellationError();
        co_return;
    });
    Task<int>::spawn(vt.executor(), []() -> asio::awaitable<int> { co_return 1; });
    // Runs everything that is ready without moving the clock: the short tasks end, while the one
    // to be cancelled stays in its 10 s sleep.
    vt.runUntilIdle();
    cancelled.cancel();
    // One second is well short of the 10 s sleep, so it is the cancel that ends it.
    vt.advance(Seconds(1));
    EXPECT_TRUE(caught);
    // "kept" has failed by now but is absent, since its handle still exists and someone could yet
    // ask for the value.
    EXPECT_EQ(unobservedSoFar(), std::vector<std::string>{"dropped"});
    kept.reset();
    EXPECT_EQ(unobservedSoFar(), (std::vector<std::string>{"dropped", "kept"}));
    // Puts the earlier handler back so that later tests are unaffected, and checks that the call
    // returns the handler it replaces.
    EXPECT_EQ(setUnobservedTaskErrorHandler(previous), &noteUnobserved);
    // Without a handler nothing is reported, and nothing else changes.
    Task<void>::spawn(vt.executor(), throwing("unhandled"));
    vt.runUntilIdle();
    // Still "dropped" and "kept": the "unhandled" error added nothing to the list.
    EXPECT_EQ(unobservedSoFar().size(), 2u);
}

} // namespace
} // namespace muvelo::platform::runtime
