#include "platform/runtime/WorkCount.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace muvelo::platform::runtime {
namespace {

// Closing waits for the work that began and admits no more; a count nobody closed is closed by its
// owner's going, one closed before is not waited on again.
TEST(WorkCount, ClosingWaitsForWhatRunsAndAdmitsNoMore) {
    WorkCount count;
    ASSERT_TRUE(count.begin());
    ASSERT_TRUE(count.begin());
    EXPECT_EQ(count.running(), 2u);
    std::promise<void> release;
    std::thread worker([&count, ended = release.get_future()]() mutable {
        ended.wait();
        count.end();
        count.end();
    });
    auto closed = std::async(std::launch::async, [&count] { return count.close(); });
    // The closing cannot finish while work runs; it is closed (no more work) at once all the same.
    while (!count.isClosed()) std::this_thread::yield();
    EXPECT_FALSE(count.begin());
    release.set_value();
    EXPECT_TRUE(closed.get());
    worker.join();
    EXPECT_EQ(count.running(), 0u);
    count.closeUnlessClosed();  // closed already: returns at once
}

// A bounded closing gives up on work that never ends (its executor stopped) and says so; the owner
// then goes without waiting again.
TEST(WorkCount, ABoundedClosingGivesUpOnWorkThatNeverEnds) {
    WorkCount count;
    ASSERT_TRUE(count.begin());
    EXPECT_FALSE(count.close(std::chrono::milliseconds(1)));
    EXPECT_TRUE(count.isClosed());
    count.closeUnlessClosed();
    EXPECT_EQ(count.running(), 1u);
}

// The end of a scope ends its work, however the scope is left.
TEST(WorkCount, TheEndOfAScopeEndsItsWork) {
    WorkCount count;
    try {
        ASSERT_TRUE(count.begin());
        WorkCountEnd end(count);
        throw 1;
    } catch (int) {
    }
    EXPECT_EQ(count.running(), 0u);
    EXPECT_TRUE(count.close(std::chrono::seconds(0)));
}

} // namespace
} // namespace muvelo::platform::runtime
