#include <gtest/gtest.h>

#include <deque>
#include <memory>

#include "platform/net/detail/SocketConnection.h"

namespace muvelo::platform::net {
namespace {

// The queue against a deque, through runs of pushes and pops that cross its in-place first item,
// its spill-over list and the compaction of that list, its first and last items looked at after each. Items own heap memory, so a lost or twice
// moved item shows as a null or wrong value (and, under ASan, as a leak or a use after free).
TEST(SocketWorkQueueTest, KeepsFirstInFirstOutAcrossItsStorage) {
    struct Step {
        int push, pop;
    };
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"one at a time", {{1, 1}, {1, 1}, {1, 0}, {0, 1}}},
        {"two then drain", {{2, 2}, {2, 1}, {0, 1}}},
        {"spill and refill", {{5, 3}, {4, 2}, {1, 5}}},
        {"long run compacts", {{40, 20}, {10, 17}, {30, 40}, {5, 8}}},
        {"drain to empty mid run", {{3, 3}, {20, 20}, {1, 0}, {2, 3}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SocketWorkQueue<std::unique_ptr<int>> queue;
        std::deque<int> model;
        int next = 0;
        for (const auto& step : c.steps) {
            for (int i = 0; i < step.push; ++i) {
                if (i % 2) queue.push_back(std::make_unique<int>(next));
                else queue.emplace_back(std::make_unique<int>(next));
                model.push_back(next++);
            }
            ASSERT_EQ(queue.size(), model.size());
            for (std::size_t i = 0; i < model.size(); ++i) {
                ASSERT_TRUE(queue[i]) << "item " << i;
                EXPECT_EQ(*queue[i], model[i]) << "item " << i;
            }
            // The last item is where the next bytes read are added, wherever it is kept.
            const auto lastIsModels = [&] {
                if (model.empty()) return;
                ASSERT_TRUE(queue.back());
                EXPECT_EQ(*queue.back(), model.back());
            };
            lastIsModels();
            for (int i = 0; i < step.pop; ++i) {
                ASSERT_FALSE(queue.empty());
                ASSERT_TRUE(queue.front());
                EXPECT_EQ(*queue.front(), model.front());
                queue.pop_front();
                model.pop_front();
                lastIsModels();
            }
            EXPECT_EQ(queue.empty(), model.empty());
            EXPECT_EQ(queue.size(), model.size());
        }
        // A moved-from queue is empty and the moved-to one holds everything, in order.
        auto moved = std::move(queue);
        EXPECT_TRUE(queue.empty());
        ASSERT_EQ(moved.size(), model.size());
        for (std::size_t i = 0; i < model.size(); ++i) EXPECT_EQ(*moved[i], model[i]);
        moved.clear();
        EXPECT_TRUE(moved.empty());
        EXPECT_EQ(moved.size(), 0u);
    }
}

}  // namespace
}  // namespace muvelo::platform::net
