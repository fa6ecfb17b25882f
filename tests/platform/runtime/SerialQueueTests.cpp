/*
 * Tests that a serial queue runs one item at a time, honours cancellation and delays, and lets a
 * caller wait for a result without deadlock. Ordering, real deadlines and blocking calls run on
 * real threads; cancellation and odd delays run on virtual time, where the test decides when
 * anything happens. Results written by queued items are read only after a latch, an atomic flag or
 * a blocking call has shown that those items ran.
 */
#include "platform/runtime/SerialQueue.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/RuntimeTestSupport.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <cmath>
#include <gtest/gtest.h>
#include <latch>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

namespace muvelo::platform::runtime {
namespace {

using testing::VirtualTimeExecutor;
using testsupport::waitUntil;

TEST(SerialQueueTest, NeverRunsTwoItemsAtOnceAndKeepsEachSubmittersOrder) {
    SerialQueue queue("serial.order");
    constexpr int submitters = 4;
    constexpr int itemsEach = 500;
    std::atomic<int> running{0};
    std::atomic<int> overlaps{0};
    // Written without a lock: only the queue's serial execution keeps this safe (TSan checks it).
    std::vector<std::pair<int, int>> ran;
    // Counts all 4 * 500 = 2000 items down. Joining the submitters proves only that everything was
    // queued, so the results are read after this latch opens.
    std::latch finished(submitters * itemsEach);
    std::vector<std::thread> threads;
    for (int s = 0; s < submitters; ++s) {
        threads.emplace_back([&, s] {
            for (int i = 0; i < itemsEach; ++i) {
                queue.async([&, s, i] {
                    // running is back at 0 between items, so a previous value other than 0 means
                    // another item was still inside.
                    if (running.fetch_add(1) != 0) {
                        overlaps.fetch_add(1);
                    }
                    ran.emplace_back(s, i);
                    running.fetch_sub(1);
                    finished.count_down();
                });
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    finished.wait();
    EXPECT_EQ(overlaps.load(), 0);
    // Only the order within one submitter is promised. next[s] is the index expected from
    // submitter s, so items of different submitters may interleave freely, but a skipped, repeated
    // or swapped one fails.
    std::vector<int> next(submitters, 0);
    int total = queue.syncOrInline([&] {
        for (auto [s, i] : ran) {
            EXPECT_EQ(i, next[s]) << "submitter " << s;
            next[s] = i + 1;
        }
        return static_cast<int>(ran.size());
    });
    EXPECT_EQ(total, submitters * itemsEach);
}

TEST(SerialQueueTest, ACancelledWorkItemThatHasNotStartedNeverRuns) {
    VirtualTimeExecutor vt;
    SerialQueue queue = vt.makeQueue("serial.cancel");
    int ranNow = 0, ranLater = 0, kept = 0;
    WorkItem now([&] { ++ranNow; });
    WorkItem later([&] { ++ranLater; });
    WorkItem keep([&] { ++kept; });
    WorkItem gone([&] { ++ranLater; });
    // Cancelled before it is handed to the queue, whereas `now` is cancelled once queued but not
    // started, and `later` while its delay is running.
    gone.cancel();
    queue.async(now);
    queue.asyncAfter(Seconds(5), later);
    queue.asyncAfter(Seconds(5), keep);
    queue.asyncAfter(Seconds(5), gone);
    now.cancel();
    // At 4 s the 5 s delays are still open, so `later` can be cancelled in time; of the three
    // delayed items only `keep` then has a wake-up left.
    vt.advance(Seconds(4));
    later.cancel();
    // A cancelled item's wake-up is disarmed, whether it was cancelled before or after it was armed.
    EXPECT_EQ(vt.clock().pendingWakes(), 1u);
    // Time reaches 6 s, past the shared deadline, so an item that ignored its cancellation would
    // have run by now. ranLater counts for both `later` and `gone`.
    vt.advance(Seconds(2));
    EXPECT_EQ(ranNow, 0);
    EXPECT_EQ(ranLater, 0);
    EXPECT_EQ(kept, 1);
}

TEST(SerialQueueTest, AsyncAfterRunsOnTheQueueAtOrAfterItsDeadline) {
    SerialQueue queue("serial.after");
    Clock& clock = Clock::system();
    const UptimeInstant deadline = clock.uptimeNow() + std::chrono::milliseconds(20);
    std::atomic<bool> done{false};
    UptimeInstant ranAt{};
    bool onQueue = false;
    queue.asyncAfter(deadline, [&] {
        ranAt = clock.uptimeNow();
        onQueue = queue.isCurrent();
        // Set last, so once the waiting thread sees it, ranAt and onQueue are written and visible
        // too.
        done = true;
    });
    waitUntil([&] { return done.load(); });
    EXPECT_GE(ranAt, deadline);
    EXPECT_TRUE(onQueue);
}

TEST(SerialQueueTest, DelaysOfZeroOrLessRunAtOnceButNotInlineAndInfiniteOnesNever) {
    struct Case {
        const char* name;
        double delay;
        bool runs;
    };
    // NaN counts as no delay, so the work is not lost. 1e300 seconds is finite but does not fit
    // the clock, and is treated like infinity instead of overflowing into some early deadline.
    const Case cases[] = {
        {"NaN", std::nan(""), true},
        {"zero", 0.0, true},
        {"negative", -3.0, true},
        {"infinity", std::numeric_limits<double>::infinity(), false},
        {"past the clock's range", 1e300, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualTimeExecutor vt;
        SerialQueue queue = vt.makeQueue("serial.edges");
        int runs = 0;
        queue.asyncAfter(Seconds(c.delay), [&] { ++runs; });
        // Even a delay that is already over leaves the work for the executor, so the caller is not
        // re-entered.
        EXPECT_EQ(runs, 0);
        vt.runUntilIdle();
        EXPECT_EQ(runs, c.runs ? 1 : 0);
        // A further 1e9 seconds shows that nothing runs twice or late, and the zero wake count
        // that an endless delay leaves no timer behind.
        vt.advance(Seconds(1e9));
        EXPECT_EQ(runs, c.runs ? 1 : 0);
        EXPECT_EQ(vt.clock().pendingWakes(), 0u);
    }
}

TEST(SerialQueueTest, SyncOrInlineRunsOnTheQueueAndPassesBackValuesAndErrors) {
    SerialQueue queue("serial.sync");
    EXPECT_TRUE(queue.syncOrInline([&] { return queue.isCurrent(); }));
    EXPECT_THROW(queue.syncOrInline([] { throw std::runtime_error("failed"); }), std::runtime_error);
    // Called from the queue itself it runs inline instead of waiting on itself.
    const int nested = queue.syncOrInline([&] { return queue.syncOrInline([] { return 42; }); });
    EXPECT_EQ(nested, 42);
}

// Once the executor under the queue has stopped (the process is ending) nothing runs there any more:
// a blocking call runs in its caller instead of waiting for ever, and a queue's destructor that
// synchronises with it returns.
TEST(SerialQueueTest, SyncOrInlineOnAStoppedExecutorRunsInTheCaller) {
    asio::io_context context;
    // Without the guard run() would return as soon as it found no work, perhaps before the queue
    // had submitted its first item.
    auto keep = asio::make_work_guard(context);
    std::thread thread([&context] { context.run(); });
    SerialQueue queue("serial.stopped", context.get_executor());
    EXPECT_TRUE(queue.syncOrInline([&] { return queue.isCurrent(); }));
    // stop() makes run() return even though the guard is still held. After the join no thread
    // serves the context, so a call that waited for the queue would hang.
    context.stop();
    thread.join();
    EXPECT_EQ(queue.syncOrInline([] { return 7; }), 7);
    EXPECT_THROW(queue.syncOrInline([] { throw std::runtime_error("failed"); }), std::runtime_error);
}

} // namespace
} // namespace muvelo::platform::runtime
