#include "platform/runtime/EventLoop.h"
#include "platform/runtime/SerialQueue.h"
#include "tests/support/Descriptors.h"
#include "tests/support/RuntimeTestSupport.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <latch>
#include <mutex>
#include <sched.h>
#include <set>
#include <thread>
#include <vector>

namespace muvelo::platform::runtime {
namespace {

// The thread and the loop an item ran on.
struct EventLoopSighting {
    std::thread::id thread;
    std::optional<asio::any_io_executor> loop;
};

EventLoopSighting sightingOn(const SerialQueue& queue) {
    std::promise<EventLoopSighting> seen;
    queue.async([&] { seen.set_value({std::this_thread::get_id(), EventLoop::current()}); });
    auto future = seen.get_future();
    if (future.wait_for(testsupport::hangGuard) != std::future_status::ready) throw std::runtime_error("hang");
    return future.get();
}

TEST(EventLoopTest, EachLoopIsOneThreadOfItsOwnTakenInTurn) {
    ASSERT_GE(EventLoop::count(), 2u);
    EXPECT_FALSE(EventLoop::current()) << "the test thread is no loop";
    std::set<std::thread::id> threads;
    std::vector<asio::any_io_executor> loops;
    for (std::size_t i = 0; i < EventLoop::count(); ++i) {
        auto loop = EventLoop::next();
        for (const auto& other : loops) EXPECT_NE(loop, other) << "a loop given twice in one turn";
        loops.push_back(loop);
        SerialQueue queue("loop.turn", loop);
        auto first = sightingOn(queue);
        // Every item of the loop runs on the same thread, which knows its loop.
        for (int k = 0; k < 3; ++k) EXPECT_EQ(sightingOn(queue).thread, first.thread);
        ASSERT_TRUE(first.loop);
        EXPECT_EQ(*first.loop, loop);
        threads.insert(first.thread);
    }
    EXPECT_EQ(threads.size(), EventLoop::count());
}

TEST(EventLoopTest, ALoopOfItsOwnIsOneThreadApartFromTheSetThatKnowsItsLoop) {
    std::set<std::thread::id> setThreads;
    for (std::size_t i = 0; i < EventLoop::count(); ++i)
        setThreads.insert(sightingOn(SerialQueue("loop.set", EventLoop::next())).thread);
    const auto own = EventLoop::ofItsOwn("muvelo-own-test");
    SerialQueue queue("loop.own", own);
    const auto first = sightingOn(queue);
    EXPECT_EQ(setThreads.count(first.thread), 0u) << "it runs on a thread of the set";
    for (int k = 0; k < 3; ++k) EXPECT_EQ(sightingOn(queue).thread, first.thread);
    ASSERT_TRUE(first.loop) << "work on it does not know its loop";
    EXPECT_EQ(*first.loop, own);
    for (std::size_t i = 0; i < EventLoop::count(); ++i) EXPECT_NE(EventLoop::next(), own) << "the set hands it out";
}

TEST(EventLoopTest, QueuesOnOneLoopStaySerialAndKeepTheirContracts) {
    auto loop = EventLoop::next();
    SerialQueue a("loop.a", loop), b("loop.b", loop);
    // Work pinned to a loop picks that loop again for what it creates.
    std::promise<asio::any_io_executor> picked;
    a.async([&] { picked.set_value(EventLoop::currentOrNext()); });
    EXPECT_EQ(picked.get_future().get(), loop);

    constexpr int items = 2000;
    std::vector<int> ranA, ranB;  // written without a lock: the queues' serial order keeps it safe
    std::latch done(2 * items);
    std::thread other([&] {
        for (int i = 0; i < items; ++i) b.async([&, i] { ranB.push_back(i), done.count_down(); });
    });
    for (int i = 0; i < items; ++i) a.async([&, i] { ranA.push_back(i), done.count_down(); });
    other.join();
    done.wait();
    for (int i = 0; i < items; ++i) {
        ASSERT_EQ(ranA[static_cast<std::size_t>(i)], i);
        ASSERT_EQ(ranB[static_cast<std::size_t>(i)], i);
    }
    // isCurrent tells the queues apart although they share a thread.
    std::promise<std::pair<bool, bool>> current;
    a.async([&] { current.set_value({a.isCurrent(), b.isCurrent()}); });
    EXPECT_EQ(current.get_future().get(), std::make_pair(true, false));
    EXPECT_EQ(a.syncOrInline([&] { return a.isCurrent(); }), true);
}

TEST(EventLoopTest, EachLoopSharesOneQueueAndOtherTargetsGetTheirOwn) {
    auto first = EventLoop::next(), second = EventLoop::next();
    ASSERT_NE(first, second);
    // Every call for one loop gives the same queue: an item of one is current for the other.
    SerialQueue a = EventLoop::sharedQueue(first), again = EventLoop::sharedQueue(first);
    SerialQueue b = EventLoop::sharedQueue(second);
    std::promise<std::pair<bool, bool>> current;
    a.async([&] { current.set_value({again.isCurrent(), b.isCurrent()}); });
    EXPECT_EQ(current.get_future().get(), std::make_pair(true, false));
    auto seen = sightingOn(a);
    ASSERT_TRUE(seen.loop);
    EXPECT_EQ(*seen.loop, first);
    // A target that is no loop gets a new queue each time, still serial and running its items.
    auto pool = Executor::shared().executor();
    SerialQueue c = EventLoop::sharedQueue(pool), d = EventLoop::sharedQueue(pool);
    std::promise<bool> other;
    c.async([&] { other.set_value(d.isCurrent()); });
    EXPECT_FALSE(other.get_future().get());
    EXPECT_FALSE(sightingOn(c).loop);
}

// A loop's first timer or socket may come at the descriptor limit (a flood of connections): the
// loop must have its own descriptors by then, or asio's attempt to make them fails inside the
// handler and ends the process. Run alone, most loops here have had no timer or socket before.
TEST(EventLoopTest, AtTheDescriptorLimitEveryLoopStillMakesItsTimers) {
    const std::size_t loops = EventLoop::count();
    muvelo::testsupport::ExhaustedDescriptors exhausted(16);
    ASSERT_TRUE(exhausted.holds());

    std::atomic<std::size_t> made{0};
    for (std::size_t i = 0; i < loops; ++i) {
        const asio::any_io_executor loop = EventLoop::next();
        asio::post(loop, [loop, &made] {
            asio::steady_timer timer(loop);
            made.fetch_add(1);
        });
    }
    testsupport::waitUntil([&] { return made.load() == loops; });
    exhausted.release();
    EXPECT_EQ(made.load(), loops);
}

// The processors the calling thread may run on, in order.
std::vector<int> processorsOfThisThread() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> processors;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return processors;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &set)) processors.push_back(i);
    return processors;
}

TEST(EventLoopTest, LoopsFollowTheProcessorsTheProcessMayRunOnNotTheMachines) {
    const std::vector<int> mine = processorsOfThisThread();
    ASSERT_FALSE(mine.empty());
    // Under taskset (or a container's cpuset) the machine has more processors than the process may use.
    EXPECT_LE(EventLoop::count(), std::max<std::size_t>(2, mine.size()));
    EXPECT_EQ(EventLoop::count(), std::max<std::size_t>(2, processorsAllowed()));
    const std::size_t unnarrowed = processorsAllowed();
    EXPECT_LE(unnarrowed, mine.size());
    // Narrowed to fewer, on a thread of the test's own so that no other thread's mask changes.
    for (const std::size_t keep : {std::size_t(1), std::size_t(2), mine.size()}) {
        if (keep > mine.size()) continue;
        std::size_t seen = 0;
        std::thread([&] {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (std::size_t i = 0; i < keep; ++i) CPU_SET(mine[i], &set);
            if (::sched_setaffinity(0, sizeof set, &set) == 0) seen = processorsAllowed();
        }).join();
        EXPECT_EQ(seen, std::min(keep, unnarrowed)) << keep << " processors allowed";
    }
}

TEST(EventLoopTest, ACPUQuotaCountsTheProcessorsItKeepsBusyRoundedUp) {
    struct Case {
        const char* quota;
        const char* period;
        std::optional<std::size_t> processors;
    };
    const Case cases[] = {
        {"max", "100000", std::nullopt},  // cgroup v2: no limit
        {"-1", "100000", std::nullopt},   // cgroup v1: no limit
        {"200000", "100000", 2},
        {"150000", "100000", 2},          // a part of a processor still wants a loop
        {"50000", "100000", 1},
        {"1", "1000000", 1},
        {"400000", "0", std::nullopt},
        {"", "100000", std::nullopt},
        {"12x", "100000", std::nullopt},
        {"99999999999999999999999", "100000", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(processorsOfQuota(c.quota, c.period), c.processors) << c.quota << " " << c.period;
}

}  // namespace
}  // namespace muvelo::platform::runtime
