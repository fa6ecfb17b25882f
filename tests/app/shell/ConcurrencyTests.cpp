// The main actor's utilities, run on a virtual-time executor: nothing here sleeps for real.
#include "app/shell/DeadlineBoard.h"
#include "app/shell/FirstResult.h"
#include "app/shell/MainActor.h"
#include "app/shell/SerialAsyncQueue.h"
#include "app/shell/SingleFlight.h"
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/QtApplication.h"

#include <gtest/gtest.h>

#include <QThread>

#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace muvelo {
namespace {

using platform::runtime::Seconds;
using platform::runtime::Task;
using platform::runtime::sleepFor;
using platform::runtime::ClockKind;
using platform::runtime::testing::VirtualTimeExecutor;

// Checks the main actor's helpers in two settings. The tests on this fixture build an actor on a
// virtual executor and clock, so a wait ends when the test advances time, and a deadline can be
// approached to the millisecond. The MainActorExecutor tests use the real Qt application instead:
// work and descriptor callbacks arrive while the test processes events, so they wait for a
// condition rather than advance a clock. In both, work is posted first, then driven, and its
// recorded traces are compared last.
struct VirtualMainActor : ::testing::Test {
    // Must stay above actor: members are initialised in the order declared, and actor is built
    // from this object's executor and clock.
    VirtualTimeExecutor vt;
    MainActor actor{vt.executor(), vt.clock()};
};

// The board's limits: each ends at its own deadline, in deadline order whatever the order they came
// in, one dropped in time never fires, and however many waits come and go they share one wake.
TEST_F(VirtualMainActor, TimeLimitsEndAtTheirDeadlinesBehindOneWake) {
    auto board = DeadlineBoard::make(actor);
    std::vector<std::string> expired;
    // The name is copied into the callback because the argument is gone by the time a limit
    // expires; the list is shared by reference.
    auto note = [&expired](std::string name) { return [&expired, name] { expired.push_back(name); }; };
    // The returned handle keeps the limit alive, so each one is held in a local even where it is
    // not used again. Letting it go withdraws the limit.
    auto late = board->add(Seconds(3), note("3 s"));
    // Added second but due first, so the wake set for 3 s has to move forward to 1 s.
    auto early = board->add(Seconds(1), note("1 s"));
    auto dropped = board->add(Seconds(2), note("dropped"));
    auto middle = board->add(Seconds(2), note("2 s"));
    auto never = board->add(Seconds(std::numeric_limits<double>::infinity()), note("infinite"));
    EXPECT_EQ(vt.clock().pendingWakes(), 1u) << "an earlier limit takes the one wake over";
    // This limit shares its 2 s deadline with middle, so the removal must take out just one of two
    // equal deadlines: "2 s" still fires later, "dropped" does not.
    dropped.reset();
    vt.advance(Seconds(0.999));
    EXPECT_TRUE(expired.empty());
    vt.advance(Seconds(0.001));
    EXPECT_EQ(expired, std::vector<std::string>{"1 s"});
    // Goes from 1 s to 3 s in one step, crossing two deadlines, and both must still fire in order.
    vt.advance(Seconds(2));
    EXPECT_EQ(expired, (std::vector<std::string>{"1 s", "2 s", "3 s"}));
    EXPECT_EQ(vt.clock().pendingWakes(), 0u) << "an infinite limit holds no wake";

    // The handle dies at the end of each pass, long before its 10 s are up, so a thousand limits
    // are added and withdrawn with no time passing.
    for (int i = 0; i < 1000; ++i) {
        auto ended = board->add(Seconds(10), note("ended in time"));
    }
    EXPECT_EQ(vt.clock().pendingWakes(), 1u) << "waits that end in time leave the first wake, no more";
    // Passes the 10 s deadline, so the wake left over from the loop fires with just the infinite
    // limit still on the board.
    vt.advance(Seconds(11));
    EXPECT_EQ(expired.size(), 3u) << "a limit whose wait ended never fires";
    EXPECT_EQ(vt.clock().pendingWakes(), 0u) << "a wake that finds nothing due is not armed again";
}

TEST_F(VirtualMainActor, QueuedJobsRunInOrderEachAfterTheOneBeforeEndedEvenWhenItThrew) {
    SerialAsyncQueue queue(actor);
    std::vector<std::string> events;
    auto first = queue.enqueue([&]() -> asio::awaitable<int> {
        events.push_back("first starts");
        co_await sleepFor(Seconds(5), ClockKind::continuous, vt.clock());
        events.push_back("first throws");
        throw std::runtime_error("first failed");
    });
    auto second = queue.enqueue([&]() -> asio::awaitable<int> {
        events.push_back("second starts");
        co_await sleepFor(Seconds(1), ClockKind::continuous, vt.clock());
        events.push_back("second ends");
        co_return 2;
    });
    auto third = queue.enqueue([&]() -> asio::awaitable<void> {
        events.push_back("third runs");
        co_return;
    });
    // Runs what is ready without moving the clock, so the first job stops at its 5 s sleep and the
    // others have to wait behind it.
    vt.runUntilIdle();
    EXPECT_EQ(events, std::vector<std::string>{"first starts"}) << "the first job starts at once, alone";
    // Two steps are needed because the second job's sleep starts when the first job ends: at 5 s
    // the first throws and the second starts, at 6 s the second ends and the third runs.
    vt.advance(Seconds(5));
    vt.advance(Seconds(1));
    EXPECT_EQ(events, (std::vector<std::string>{"first starts", "first throws", "second starts", "second ends",
                                                "third runs"}));

    std::string firstError;
    int secondValue = 0;
    // The outcomes are fetched after the jobs have ended. The first job's exception was kept in
    // its handle and is thrown here, at value(), without having stopped the queue.
    Task<void>::spawn(actor.executor(), [&]() -> asio::awaitable<void> {
        try {
            co_await first.value();
        } catch (const std::runtime_error& e) {
            firstError = e.what();
        }
        secondValue = co_await second.value();
    });
    vt.runUntilIdle();
    EXPECT_EQ(firstError, "first failed");
    EXPECT_EQ(secondValue, 2);
}

TEST_F(VirtualMainActor, SingleFlightSharesOneRunAndItsOutcomeThenStartsAnew) {
    struct Case {
        const char* name;
        bool fails;
    };
    for (Case c : {Case{"value", false}, Case{"error", true}}) {
        SCOPED_TRACE(c.name);
        SingleFlight<int> flight(actor);
        int runs = 0;
        auto operation = [&]() -> asio::awaitable<int> {
            ++runs;
            co_await sleepFor(Seconds(2), ClockKind::continuous, vt.clock());
            if (c.fails) throw std::runtime_error("start failed");
            // The run count is part of the value: one shared run gives 41, while a second caller
            // starting its own run would raise the count and give 42.
            co_return 40 + runs;
        };
        std::vector<std::string> outcomes;
        auto caller = [&]() -> asio::awaitable<void> {
            try {
                outcomes.push_back(std::to_string(co_await flight.run(operation)));
            } catch (const std::runtime_error& e) {
                outcomes.push_back(e.what());
            }
        };
        Task<void>::spawn(actor.executor(), caller);
        Task<void>::spawn(actor.executor(), caller);
        // Lets both callers reach the flight before the clock moves, so the second one arrives
        // while the first run is still asleep.
        vt.runUntilIdle();
        EXPECT_TRUE(flight.isInFlight());
        vt.advance(Seconds(2));
        EXPECT_EQ(runs, 1);
        std::string expected = c.fails ? "start failed" : "41";
        EXPECT_EQ(outcomes, (std::vector<std::string>{expected, expected}));
        EXPECT_FALSE(flight.isInFlight());

        // In the error case this also shows that a failed run is not remembered: the next call
        // runs the operation again.
        Task<void>::spawn(actor.executor(), caller);
        vt.advance(Seconds(2));
        EXPECT_EQ(runs, 2) << "a call after the shared run has ended starts a new one";
    }
}

TEST_F(VirtualMainActor, FirstResultGivesTheOperationsOutcomeOrTimesOutWithoutCancellingIt) {
    struct Case {
        const char* name;
        double operationSeconds;
        bool operationThrows;
        std::string expected;
    };
    const Case cases[] = {
        {"value in time", 3, false, "value 7"},
        {"error in time", 3, true, "error operation failed"},
        {"limit first", 12, false, "timeout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool operationEnded = false;
        std::string outcome;
        Task<void>::spawn(actor.executor(), [&]() -> asio::awaitable<void> {
            try {
                // In the 12 s case this wait ends at 10 s while the operation runs on, so whatever
                // the operation refers to must outlive the wait. Here the variables belong to the
                // loop pass, which lasts until 14.5 s.
                int value = co_await firstResult<int>(
                    Seconds(10),
                    [&]() -> asio::awaitable<int> {
                        co_await sleepFor(Seconds(c.operationSeconds), ClockKind::continuous, vt.clock());
                        // Set before the throw, so the error case counts as ended too.
                        operationEnded = true;
                        if (c.operationThrows) throw std::runtime_error("operation failed");
                        co_return 7;
                    },
                    actor);
                outcome = "value " + std::to_string(value);
            } catch (const IPCError& e) {
                outcome = e.errorCase() == IPCError::Case::timeout ? "timeout" : "other IPC error";
            } catch (const std::runtime_error& e) {
                outcome = std::string("error ") + e.what();
            }
        });
        vt.runUntilIdle();
        // Just short of the 10 s limit: the 3 s operations have already given their outcome, and
        // the 12 s one must still have none.
        vt.advance(Seconds(9.5));
        EXPECT_EQ(outcome.empty(), c.operationSeconds > 9.5);
        // Reaches 14.5 s, past both the limit at 10 s and the slow operation's end at 12 s.
        vt.advance(Seconds(5));
        EXPECT_EQ(outcome, c.expected);
        EXPECT_TRUE(operationEnded) << "the loser runs on to its end";
        EXPECT_EQ(vt.clock().pendingWakes(), 0u);
    }
}

// A limit that is no positive finite number leaves no time: the wait fails at once; a huge one waits.
TEST_F(VirtualMainActor, FirstResultWithoutAUsableLimitTimesOutAtOnce) {
    struct Case {
        const char* name;
        double limit;
        std::string expected;
    };
    // The last row is the counterpart: 1e300 is positive and finite, so it must count as a very
    // long limit and leave the 3 s operation time to return 7.
    const Case cases[] = {
        {"infinite", std::numeric_limits<double>::infinity(), "timeout"},
        {"not a number", std::numeric_limits<double>::quiet_NaN(), "timeout"},
        {"zero", 0, "timeout"},
        {"negative", -5, "timeout"},
        {"beyond the clock", 1e300, "value 7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool operationEnded = false;
        std::string outcome;
        Task<void>::spawn(actor.executor(), [&]() -> asio::awaitable<void> {
            try {
                const int value = co_await firstResult<int>(
                    Seconds(c.limit),
                    [&]() -> asio::awaitable<int> {
                        co_await sleepFor(Seconds(3), ClockKind::continuous, vt.clock());
                        operationEnded = true;
                        co_return 7;
                    },
                    actor);
                outcome = "value " + std::to_string(value);
            } catch (const IPCError& e) {
                outcome = e.errorCase() == IPCError::Case::timeout ? "timeout" : "other IPC error";
            }
        });
        vt.runUntilIdle();
        // No time has been advanced yet, so a timeout seen here cannot come from a limit that ran
        // out.
        if (c.expected == "timeout") EXPECT_EQ(outcome, "timeout") << "before any time passed";
        vt.advance(Seconds(5));
        EXPECT_EQ(outcome, c.expected);
        // Holds for the timeout rows too: the operation is started even when the limit leaves no
        // time, and it ends at 3 s.
        EXPECT_TRUE(operationEnded);
        EXPECT_EQ(vt.clock().pendingWakes(), 0u);
    }
}

TEST(MainActorExecutor, RunsMainActorTasksOnTheGUIThreadThroughQueuedCalls) {
    QApplication& app = testsupport::qtApplication();
    MainActor actor = MainActorExecutor::install(&app);
    bool onGUIThread = false;
    bool ran = false;
    bool postedInline = true;
    Task<void>::spawn(actor.executor(), [&]() -> asio::awaitable<void> {
        onGUIThread = QThread::currentThread() == app.thread();
        ran = true;
        co_return;
    });
    // Read before any events are processed; after the wait below, ran would be true either way and
    // tell nothing.
    postedInline = ran;
    EXPECT_FALSE(postedInline) << "main-actor work never runs inside the call that posts it";
    // Queued calls are delivered while events are processed, so a plain blocking wait on this
    // thread would never see the task run.
    EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] { return ran; }));
    EXPECT_TRUE(onGUIThread);
}

// The live main actor watches descriptors with socket notifiers of the GUI thread, so the host client
// reads its replies there: a watch made on any thread calls back on the GUI thread while its
// descriptor has data, and none after it was let go.
TEST(MainActorExecutor, WatchesDescriptorsOnTheGUIThreadUntilTheWatchIsLetGo) {
    QApplication& app = testsupport::qtApplication();
    MainActorExecutor::install(&app);
    const auto watch = platform::runtime::MainQueue::descriptorWatch();
    // Has to stop the test on failure, since the lines below dereference the optional.
    ASSERT_TRUE(watch.has_value());
    EXPECT_TRUE(watch->isCurrent());
    bool elsewhere = true;
    // Joining first makes the other thread's write to the flag visible and ends its use of the
    // local.
    std::thread([&] { elsewhere = watch->isCurrent(); }).join();
    EXPECT_FALSE(elsewhere);

    struct Watched {
        int pair[2] = {-1, -1};
        int calls = 0;
        bool onGUIThread = true;
        std::shared_ptr<void> handle;
        // Non-blocking mode matters for the callback: its read loop ends when recv finds the
        // socket empty, where a blocking socket would hang the GUI thread.
        Watched() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair), 0); }
        ~Watched() {
            // The watch goes before the descriptors are closed, so it never refers to a closed
            // number that the system may hand out again.
            handle.reset();
            ::close(pair[0]);
            ::close(pair[1]);
        }
        std::function<void()> ready(QApplication& app) {
            // The callback keeps a pointer to this object, so the object must stay where it is for
            // as long as the watch lives.
            return [this, &app] {
                char buffer[64];
                // Empties the socket, because a socket notifier keeps reporting while unread data
                // remains.
                while (::recv(pair[0], buffer, sizeof buffer, 0) > 0) {
                }
                ++calls;
                // Stays false once a call has come on another thread, so a later correct call
                // cannot hide it.
                onGUIThread = onGUIThread && QThread::currentThread() == app.thread();
            };
        }
        void write() const { EXPECT_EQ(::send(pair[1], "x", 1, MSG_NOSIGNAL), 1); }
    };
    Watched here, fromThread;
    here.handle = watch->watch(here.pair[0], here.ready(app));
    // The GUI thread is blocked in join() meanwhile, so watch() has to return without waiting for
    // it. The join also makes the handle safe to read afterwards.
    std::thread([&] { fromThread.handle = watch->watch(fromThread.pair[0], fromThread.ready(app)); }).join();
    here.write();
    fromThread.write();
    EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] { return here.calls > 0 && fromThread.calls > 0; }));
    EXPECT_TRUE(here.onGUIThread);
    EXPECT_TRUE(fromThread.onGUIThread);

    // Let go on the GUI thread: data that comes after it is not reported, while the other watch's is.
    here.handle.reset();
    const int before = here.calls;
    const int other = fromThread.calls;
    // Written before the other socket, whose callback then marks the moment up to which events
    // were processed, so the unchanged count is not merely a matter of checking too early.
    here.write();
    fromThread.write();
    EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] { return fromThread.calls > other; }));
    EXPECT_EQ(here.calls, before);
}

// Main-queue work posted from a watch's callback runs on the GUI thread once the callback has returned,
// never inside it, and in the order it was posted, with main-queue work queued from elsewhere before it
// (which runs first) and after it.
TEST(MainActorExecutor, WorkPostedFromAWatchRunsAfterItInTheOrderPosted) {
    QApplication& app = testsupport::qtApplication();
    MainActorExecutor::install(&app);
    const auto watch = platform::runtime::MainQueue::descriptorWatch();
    ASSERT_TRUE(watch.has_value());
    using platform::runtime::MainQueue;

    struct Case {
        const char* name;
        // Posts from inside the callback; `note` records a run.
        std::function<void(const std::function<std::function<void()>(char)>& note)> post;
        std::string expected;
    };
    const Case cases[] = {
        {"one from the GUI thread", [](const auto& note) { MainQueue::async(note('a')); }, "a"},
        {"several from the GUI thread",
         [](const auto& note) {
             MainQueue::async(note('a'));
             MainQueue::async(note('b'));
             MainQueue::async(note('c'));
         },
         "abc"},
        {"behind work queued from another thread",
         [](const auto& note) {
             // The join fixes the order: e is queued before a and b are posted, which gives "eab".
             // It also means that async must not wait for the GUI thread, which is blocked here.
             std::thread([&] { MainQueue::async(note('e')); }).join();
             MainQueue::async(note('a'));
             MainQueue::async(note('b'));
         },
         "eab"},
        {"ahead of work queued from another thread after it",
         [](const auto& note) {
             MainQueue::async(note('a'));
             // Joined between the two posts, so e falls after a and before b, giving "aeb".
             std::thread([&] { MainQueue::async(note('e')); }).join();
             MainQueue::async(note('b'));
         },
         "aeb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair), 0);
        std::string order;
        bool inside = false;
        bool ranInside = false;
        bool offGUIThread = false;
        // Builds a job that adds its letter to the order when it runs. The letter is copied, while
        // the flags and the string are shared with this loop pass, which therefore has to outlast
        // the jobs.
        auto note = [&](char name) -> std::function<void()> {
            return [&, name] {
                // inside is true just while the case is posting, so a job that runs at that moment
                // leaves this set for good.
                ranInside = ranInside || inside;
                offGUIThread = offGUIThread || QThread::currentThread() != app.thread();
                order += name;
            };
        };
        bool posted = false;
        std::shared_ptr<void> handle = watch->watch(pair[0], [&] {
            char buffer[8];
            while (::recv(pair[0], buffer, sizeof buffer, 0) > 0) {
            }
            // The callback may be called more than once; posting again would add extra letters to
            // the order.
            if (posted) return;
            posted = true;
            inside = true;
            c.post(note);
            inside = false;
        });
        EXPECT_EQ(::send(pair[1], "x", 1, MSG_NOSIGNAL), 1);
        // Waits for the number of letters, not for the right text, so a wrong order shows up in
        // the comparison below instead of as a timeout.
        EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] { return order.size() >= c.expected.size(); }));
        EXPECT_EQ(order, c.expected);
        EXPECT_FALSE(ranInside) << "posted work ran inside the callback that posted it";
        EXPECT_FALSE(offGUIThread);
        // Let go while the descriptor is still open and the locals its callback uses still exist.
        handle.reset();
        ::close(pair[0]);
        ::close(pair[1]);
    }
}

} // namespace
} // namespace muvelo
