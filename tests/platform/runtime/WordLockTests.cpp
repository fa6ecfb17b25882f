#include "platform/runtime/detail/WordLock.h"

#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

namespace muvelo::platform::runtime {
namespace {

// Threads that each add to two plain counters under the lock, and fail over try_lock sometimes:
// a lock that let two holders in at once would lose increments or leave the counters apart (and the
// race build would report the unguarded accesses).
TEST(WordLockTest, HoldersExcludeEachOtherUnderContention) {
    detail::WordLock lock;
    long first = 0, second = 0;
    constexpr int threads = 8, rounds = 20000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                if ((i + t) % 7 == 0 && lock.try_lock()) {
                    std::lock_guard held(lock, std::adopt_lock);
                    ++first;
                    ++second;
                    continue;
                }
                std::lock_guard held(lock);
                ++first;
                ++second;
            }
        });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(first, static_cast<long>(threads) * rounds);
    EXPECT_EQ(second, first);
}

} // namespace
} // namespace muvelo::platform::runtime
