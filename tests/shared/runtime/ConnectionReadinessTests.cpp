/*
 * Tests how ConnectionReadiness::wait settles on one outcome among a connection's states, a
 * deadline and the task's cancellation. A fake connection hands states to the handler the wait
 * installs, Judge turns them into settlements, and waitReady supplies errors whose texts tell the
 * outcomes apart. Most tests run on VirtualWait, where time and queued work advance on demand; the
 * race and the failure during start use real threads and the shared executor. Throughout, a wait
 * that returns must leave the connection uncancelled, and one that throws must have cancelled it
 * once.
 */
#include "platform/runtime/Task.h"
#include "platform/runtime/testing/FaultRecorder.h"
#include "platform/runtime/testing/ManualClock.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "shared/runtime/ConnectionReadiness.h"
#include "SharedRuntimeTestSupport.h"

#include <asio/co_spawn.hpp>
#include <atomic>
#include <chrono>
#include <barrier>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace muvelo {
namespace {

using platform::runtime::Executor;
using platform::runtime::Seconds;
using platform::runtime::SerialQueue;
using platform::runtime::Task;
using platform::runtime::testing::ManualClock;
using platform::runtime::testing::VirtualTimeExecutor;
using testsupport::blockOn;
using testsupport::errorText;
using testsupport::testError;
using testsupport::waitUntil;

// error carries a text for waiting and failed; the tests leave it empty for the other kinds.
struct State {
    enum Kind { preparing, waiting, ready, failed, cancelled } kind;
    std::string error;
};

// A connection in the shape the wait needs, driven by the test.
class FakeConnection {
public:
    void setStateUpdateHandler(std::function<void(State)> handler) {
        std::lock_guard guard(mutex_);
        handler_ = std::move(handler);
    }
    // stateAtStart is delivered on the calling thread before start returns, so only a handler
    // installed beforehand sees it. The lock around the queue is released first, because
    // deliverNow takes the same mutex.
    void start(SerialQueue queue) {
        {
            std::lock_guard guard(mutex_);
            queue_.emplace(std::move(queue));
        }
        if (stateAtStart) {
            deliverNow(*stateAtStart);
        }
    }
    // Counts the call and sends no cancelled state in answer; a test that wants one delivers it
    // itself.
    void cancel() { ++cancels; }

    // On the connection's queue, like the platform.
    void deliver(State state) {
        // Needs start to have run, as queue_ is empty until then. The block holds a bare this, so
        // the connection has to outlive the queued delivery.
        queue_->async([this, state] { deliverNow(state); });
    }
    // Calls a copy of the handler with the mutex released. A handler that clears itself through
    // setStateUpdateHandler would otherwise lock the same mutex twice on one thread. In return, a
    // handler can still run shortly after it was replaced.
    void deliverNow(const State& state) {
        std::function<void(State)> handler;
        {
            std::lock_guard guard(mutex_);
            handler = handler_;
        }
        if (handler) {
            handler(state);
        }
    }
    bool hasHandler() {
        std::lock_guard guard(mutex_);
        return static_cast<bool>(handler_);
    }

    std::optional<State> stateAtStart;
    std::atomic<int> cancels{0};

private:
    std::mutex mutex_;
    std::function<void(State)> handler_;
    std::optional<SerialQueue> queue_;
};

using Judgement = std::optional<ConnectionReadiness::Settlement<std::string>>;

// Judges like the transport code: ready and failed decide, waiting is remembered, the rest is not
// decisive.
struct Judge {
    // Shared between copies: the wait gets a judge of its own, and the test still reads the number
    // of calls from the one it kept.
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

    Judgement operator()(const State& state) const {
        ++*calls;
        switch (state.kind) {
        case State::ready:
            return ConnectionReadiness::Settlement<std::string>::ready();
        case State::failed:
            return ConnectionReadiness::Settlement<std::string>::failure(testError(state.error.c_str()));
        case State::waiting:
            return ConnectionReadiness::Settlement<std::string>::stillWaiting(state.error);
        // preparing and cancelled end up here. No settlement means that the wait goes on.
        default:
            return std::nullopt;
        }
    }
};

// The parameters are taken by value so that the coroutine frame owns them while the wait is
// suspended. deadlineSaw may be null; then only the error text shows what the deadline was given.
asio::awaitable<void> waitReady(std::shared_ptr<FakeConnection> connection, SerialQueue queue, Seconds timeout,
                                Judge judge, std::shared_ptr<std::optional<std::string>> deadlineSaw = nullptr) {
    std::function<std::exception_ptr(std::optional<std::string>)> onDeadline =
        [deadlineSaw](std::optional<std::string> last) {
            if (deadlineSaw) {
                *deadlineSaw = last;
            }
            // The last waiting error becomes part of the text: after a waiting state with
            // "ENETUNREACH" the wait throws "deadline after ENETUNREACH", and without one
            // "deadline after nothing".
            return testError(("deadline after " + last.value_or("nothing")).c_str());
        };
    std::function<std::exception_ptr()> onCancel = [] { return testError("cancelled by the caller"); };
    co_await ConnectionReadiness::wait<std::string>(std::move(connection), queue, timeout, std::move(onDeadline),
                                                    std::move(onCancel), std::move(judge));
}

// One wait on virtual time: nothing moves unless the test says so.
struct VirtualWait {
    // Declared first because the queue is made from it, and therefore destroyed last, after the
    // task and the queue.
    VirtualTimeExecutor vt;
    SerialQueue queue = vt.makeQueue("readiness");
    std::shared_ptr<FakeConnection> connection = std::make_shared<FakeConnection>();
    Judge judge;
    std::shared_ptr<std::optional<std::string>> deadlineSaw = std::make_shared<std::optional<std::string>>();
    std::optional<Task<void>> task;

    // Shared with the watching coroutine in start, which fills it in once the task has ended.
    std::shared_ptr<std::optional<std::string>> ended = std::make_shared<std::optional<std::string>>();

    // A test that wants stateAtStart has to set it before this call. The spawned lambda keeps
    // this, so the object must stay in place until the task is over.
    void start(Seconds timeout) {
        task.emplace(Task<void>::spawn(vt.executor(), [this, timeout] {
            return waitReady(connection, queue, timeout, judge, deadlineSaw);
        }));
        // The copied task still refers to the same wait, so the watcher sees the end of the one
        // the test cancels. The captures live in the lambda object and not in the coroutine frame;
        // co_spawn keeps that object alive until the coroutine is done, which a plain call on a
        // temporary would not.
        auto watch = [task = *task, ended = ended]() -> asio::awaitable<void> {
            try {
                co_await task.value();
                *ended = "";
            } catch (const std::exception& error) {
                *ended = error.what();
            }
        };
        asio::co_spawn(vt.executor(), std::move(watch), [](std::exception_ptr) {});
        // Brings the wait to the point where it is suspended, or to its end if it is already
        // decided, so the tests can look at handler and timer right away.
        vt.runUntilIdle();
    }

    // "" when the wait returned, the error's text when it threw, none while it runs.
    std::optional<std::string> outcome() {
        // Runs work that is already queued without moving the clock, so none means that the wait
        // really is suspended.
        vt.runUntilIdle();
        return *ended;
    }
};

class ConnectionReadinessTest : public ::testing::Test {
protected:
    platform::runtime::testing::FaultRecorder faults;
};

TEST_F(ConnectionReadinessTest, AReadyStateEndsTheWaitAndLeavesTheConnectionToTheCaller) {
    VirtualWait wait;
    wait.start(Seconds(10));
    // The one pending wake is the deadline. The count has to be back at 0 after the ready state,
    // or a timer would remain for a wait that is over.
    EXPECT_EQ(wait.vt.clock().pendingWakes(), 1u);
    wait.connection->deliver({State::preparing, ""}); // not decisive
    wait.vt.runUntilIdle();
    EXPECT_TRUE(wait.connection->hasHandler());
    wait.connection->deliver({State::ready, ""});
    EXPECT_EQ(wait.outcome(), "");
    EXPECT_FALSE(wait.connection->hasHandler());
    EXPECT_EQ(wait.connection->cancels.load(), 0);
    EXPECT_EQ(wait.vt.clock().pendingWakes(), 0u);
}

TEST_F(ConnectionReadinessTest, TheDeadlineGetsTheLastWaitingErrorAndCancelsTheConnection) {
    VirtualWait wait;
    wait.start(Seconds(10));
    wait.connection->deliver({State::waiting, "ECONNREFUSED"});
    // Replaces the first error, so the deadline is given this one and not "ECONNREFUSED".
    wait.connection->deliver({State::waiting, "ENETUNREACH"});
    // Stops just short of the 10 seconds, where the wait must still run; the 0.1 seconds that
    // follow complete the timeout.
    wait.vt.advance(Seconds(9.9));
    EXPECT_EQ(wait.outcome(), std::nullopt);
    wait.vt.advance(Seconds(0.1));
    EXPECT_EQ(wait.outcome(), "deadline after ENETUNREACH");
    EXPECT_EQ(*wait.deadlineSaw, "ENETUNREACH");
    EXPECT_EQ(wait.connection->cancels.load(), 1);

    // A ready state after the deadline is never judged.
    const int judged = wait.judge.calls->load();
    wait.connection->deliver({State::ready, ""});
    wait.vt.runUntilIdle();
    EXPECT_EQ(wait.judge.calls->load(), judged);
    EXPECT_EQ(wait.connection->cancels.load(), 1);
}

TEST_F(ConnectionReadinessTest, OnlyTheFirstDecisiveStateIsActedOn) {
    VirtualWait wait;
    wait.start(Seconds(10));
    wait.connection->deliver({State::failed, "TLS handshake failed"});
    // Queued behind the failure, this state is dropped before it reaches the judge, which is why
    // the number of calls stays at 1.
    wait.connection->deliver({State::cancelled, ""});
    EXPECT_EQ(wait.outcome(), "TLS handshake failed");
    EXPECT_EQ(wait.judge.calls->load(), 1);
    EXPECT_EQ(wait.connection->cancels.load(), 1);
    EXPECT_EQ(wait.vt.clock().pendingWakes(), 0u);
}

TEST_F(ConnectionReadinessTest, CancellingTheTaskThrowsTheCallersErrorAndCancelsTheConnection) {
    VirtualWait wait;
    wait.start(Seconds(10));
    // No state has decided anything yet, so the cancellation alone ends the wait. What is thrown
    // is the error made by onCancel and not a general cancellation error.
    wait.task->cancel();
    EXPECT_EQ(wait.outcome(), "cancelled by the caller");
    EXPECT_EQ(wait.connection->cancels.load(), 1);
    EXPECT_FALSE(wait.connection->hasHandler());
    EXPECT_EQ(wait.vt.clock().pendingWakes(), 0u);
}

TEST_F(ConnectionReadinessTest, AZeroTimeoutDecidesUnlessADecisiveStateCameFirst) {
    {
        VirtualWait wait;
        wait.start(Seconds(0));
        EXPECT_EQ(wait.outcome(), "deadline after nothing");
        EXPECT_EQ(wait.connection->cancels.load(), 1);
    }
    {
        VirtualWait wait;
        // Delivered from inside the connection's start, this state settles the wait before the
        // zero deadline gets its turn. In the block above nothing competes with the deadline.
        wait.connection->stateAtStart = State{State::ready, ""};
        wait.start(Seconds(0));
        EXPECT_EQ(wait.outcome(), "");
        EXPECT_EQ(wait.connection->cancels.load(), 0);
    }
}

// A ready state, the deadline and the task's cancellation from three threads at once: exactly one
// decides, and the connection is cancelled exactly when it was not the ready state.
TEST_F(ConnectionReadinessTest, ReadyDeadlineAndCancellationRacingDecideOnce) {
    constexpr int rounds = 200;
    int ready = 0;
    int failed = 0;
    for (int round = 0; round < rounds; ++round) {
        // Declared before the queue, which is given this clock, so the clock is destroyed after
        // it.
        ManualClock clock;
        SerialQueue queue("readiness.race", Executor::shared().executor(), clock);
        auto connection = std::make_shared<FakeConnection>();
        Judge judge;
        auto task = Task<void>::spawn(Executor::shared().executor(),
                                      [&] { return waitReady(connection, queue, Seconds(5), judge); });
        // Handler and deadline both have to be in place before the race; otherwise a state or the
        // clock could move before the wait is able to notice.
        waitUntil([&] { return connection->hasHandler() && clock.pendingWakes() == 1; });
        std::barrier start(3);
        std::thread stater([&] {
            start.arrive_and_wait();
            connection->deliverNow({State::ready, ""});
        });
        std::thread deadline([&] {
            start.arrive_and_wait();
            clock.advance(Seconds(5));
        });
        start.arrive_and_wait();
        // The test's own thread is the third party at the barrier. The winner differs from round
        // to round, so no particular split is expected, only that the number of cancels matches
        // the outcome.
        task.cancel();
        stater.join();
        deadline.join();
        try {
            blockOn(task.value());
            EXPECT_EQ(connection->cancels.load(), 0);
            ++ready;
        } catch (const testsupport::TestError&) {
            EXPECT_EQ(connection->cancels.load(), 1);
            ++failed;
        }
        EXPECT_FALSE(connection->hasHandler());
    }
    EXPECT_EQ(ready + failed, rounds);
    EXPECT_EQ(faults.count(), 0u);
}

// A failure that arrives from another thread while the wait is still starting: the cancel it
// triggers is slow, and the wait must not end before it has run.
class FailsFromAnotherThreadAtStart {
public:
    // The deliverer's copy of the handler may hold the last reference: the connection then ends on
    // that thread, which cannot join itself and only has to return.
    ~FailsFromAnotherThreadAtStart() {
        // Not joinable means that start never ran. Otherwise one of the two branches has to be
        // taken, since destroying a std::thread that is still joinable calls std::terminate.
        if (!deliverer_.joinable()) return;
        if (deliverer_.get_id() == std::this_thread::get_id()) {
            deliverer_.detach();
        } else {
            deliverer_.join();
        }
    }
    void setStateUpdateHandler(std::function<void(State)> handler) {
        std::lock_guard guard(mutex_);
        handler_ = std::move(handler);
    }
    // Ignores the queue and calls the handler straight from a new thread, possibly before start
    // has returned to the wait.
    void start(SerialQueue) {
        deliverer_ = std::thread([this] {
            std::function<void(State)> handler;
            {
                std::lock_guard guard(mutex_);
                handler = handler_;
            }
            if (handler) handler({State::failed, "refused"});
        });
    }
    void cancel() {
        // The count goes up only after the sleep. If the wait ended before cancel was through, the
        // test would read 0 instead of 1.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ++cancels;
    }
    std::atomic<int> cancels{0};

private:
    std::mutex mutex_;
    std::function<void(State)> handler_;
    std::thread deliverer_;
};

asio::awaitable<void> waitFailing(std::shared_ptr<FailsFromAnotherThreadAtStart> connection, SerialQueue queue) {
    std::function<std::exception_ptr(std::optional<std::string>)> onDeadline = [](auto) {
        return testError("deadline");
    };
    std::function<std::exception_ptr()> onCancel = [] { return testError("cancelled"); };
    Judge judge;
    // An hour keeps the deadline out of the contest, and any ending other than the failure would
    // show in the error text.
    co_await ConnectionReadiness::wait<std::string>(std::move(connection), queue, Seconds(3600), std::move(onDeadline),
                                                    std::move(onCancel), std::move(judge));
}

TEST_F(ConnectionReadinessTest, AFailureDuringTheStartEndsTheWaitOnlyAfterTheConnectionIsCancelled) {
    for (int round = 0; round < 5; ++round) {
        auto connection = std::make_shared<FailsFromAnotherThreadAtStart>();
        SerialQueue queue("readiness.start");
        // The lambda refers to locals of this round; they stay alive because blockOn waits for the
        // task.
        auto task = Task<void>::spawn(Executor::shared().executor(), [&] { return waitFailing(connection, queue); });
        std::exception_ptr error;
        try {
            blockOn(task.value());
        } catch (...) {
            error = std::current_exception();
        }
        EXPECT_EQ(errorText(error), "refused");
        // Read straight after the wait has ended, with no further waiting, since the order of the
        // two is what is being tested.
        EXPECT_EQ(connection->cancels.load(), 1);
    }
}

} // namespace
} // namespace muvelo
