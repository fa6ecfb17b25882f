#include "platform/runtime/Guarded.h"

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace muvelo::platform::runtime {
namespace {

struct Pair {
    long first = 0;
    long second = 0;
};

// Threads that step a pair of plain counters, some through with() and some through a locked view:
// a guard that let two holders in at once would lose steps or leave the two apart (and the race
// build would report the unguarded accesses). A const reader in the middle only ever sees them equal.
TEST(GuardedTest, EveryAccessHoldsTheValuesMutex) {
    Guarded<Pair> pair;
    const Guarded<Pair>& reader = pair;
    constexpr int threads = 6, rounds = 20000;
    std::vector<std::thread> workers;
    bool apart = false;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                if ((i + t) % 3 == 0) {
                    auto view = pair.lock();
                    ++view->first;
                    ++(*view).second;
                } else {
                    pair.with([](Pair& p) {
                        ++p.first;
                        ++p.second;
                    });
                }
            }
        });
    }
    std::thread watcher([&] {
        for (int i = 0; i < rounds; ++i) {
            if (reader.with([](const Pair& p) { return p.first != p.second; })) apart = true;
        }
    });
    for (auto& worker : workers) worker.join();
    watcher.join();
    EXPECT_FALSE(apart);
    EXPECT_EQ(pair.with([](const Pair& p) { return p.first; }), static_cast<long>(threads) * rounds);
    EXPECT_EQ(pair.lock()->second, static_cast<long>(threads) * rounds);
}

// with() hands back what the function returns; a locked view keeps others out until it goes, so a
// writer that came while it was held writes after it, however the threads are scheduled.
TEST(GuardedTest, ALockedViewHoldsOthersOffUntilItGoes) {
    Guarded<std::string> text(2, 'x');
    EXPECT_EQ(text.with([](const std::string& s) { return s.size(); }), 2u);
    std::atomic<bool> started{false};
    std::thread writer;
    {
        auto view = text.lock();
        view->clear();
        writer = std::thread([&] {
            started = true;
            text.with([](std::string& s) { s += 'b'; });
        });
        while (!started) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // room for a broken guard to let it in
        *view += 'a';
    }
    writer.join();
    EXPECT_EQ(text.with([](const std::string& s) { return s; }), "ab");
}

} // namespace
} // namespace muvelo::platform::runtime
