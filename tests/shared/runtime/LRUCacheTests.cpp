/*
 * Checks a least-recently-used store by replaying tables of set and get steps, then checks the
 * awaitable cache with a coroutine on a virtual executor. Each table runs against two stores, one
 * looked up by its own key type and one by string views, so both must evict alike. A long run over
 * more keys than fit covers the capacity limit.
 */
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "shared/runtime/LRUCache.h"

#include <asio/co_spawn.hpp>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo {
namespace {

// Each step: set key=value, or get key expecting a value (nullptr: missing).
struct Step {
    enum { set, get } kind;
    // The keys are plain C strings, so one table can be turned into either lookup type.
    const char* key;
    const char* value;
};

// Lookups go through `Lookup`: the key type itself, or a view of it for a transparent store.
template <class Lookup, class Store>
void run(Store& store, const std::vector<Step>& steps) {
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.kind == Step::set ? "set " : "get ") + step.key);
        if (step.kind == Step::set) {
            // The value comes first and the key second; both are strings here, so a swap would
            // still compile.
            store.setValue(step.value, step.key);
        } else if (step.value) {
            EXPECT_EQ(store.value(Lookup(step.key)), step.value);
            // Both ways of reading are checked, the returned value and the pointer to it, and both
            // touch the same key, so the expected order is the same after either.
            const std::string* found = store.find(Lookup(step.key));
            // A fatal failure leaves only this helper: the remaining steps of the case are
            // skipped, and the caller goes on with the next store.
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(*found, step.value);
        } else {
            EXPECT_EQ(store.value(Lookup(step.key)), std::nullopt);
            EXPECT_EQ(store.find(Lookup(step.key)), nullptr);
        }
        // Checked after every step, which for capacity zero means that even a set leaves the store
        // empty.
        EXPECT_LE(store.count(), store.capacity());
    }
}

TEST(LRUStore, EvictsTheLeastRecentlyUsedEntry) {
    // Evictions show up as a get that expects nullptr. In the capacity 3 case, A, B, C are set and
    // C, already the newest, is read; D then pushes out A and E pushes out B, while C stays.
    const struct {
        const char* name;
        std::size_t capacity;
        std::vector<Step> steps;
    } cases[] = {
        {"a read refreshes an entry",
         2,
         {{Step::set, "A", "1"}, {Step::set, "B", "2"}, {Step::get, "A", "1"}, {Step::set, "C", "3"},
          {Step::get, "B", nullptr}, {Step::get, "A", "1"}, {Step::get, "C", "3"}}},
        {"replacing a value at a full cache evicts nothing",
         2,
         {{Step::set, "A", "1"}, {Step::set, "B", "2"}, {Step::set, "A", "9"}, {Step::get, "A", "9"},
          {Step::get, "B", "2"}}},
        {"a replaced entry becomes the most recent",
         2,
         {{Step::set, "A", "1"}, {Step::set, "B", "2"}, {Step::set, "A", "9"}, {Step::set, "C", "3"},
          {Step::get, "B", nullptr}, {Step::get, "A", "9"}}},
        {"reading the head keeps the order",
         3,
         {{Step::set, "A", "1"}, {Step::set, "B", "2"}, {Step::set, "C", "3"}, {Step::get, "C", "3"},
          {Step::set, "D", "4"}, {Step::get, "A", nullptr}, {Step::set, "E", "5"}, {Step::get, "B", nullptr},
          {Step::get, "C", "3"}}},
        {"a missing key changes nothing",
         2,
         {{Step::set, "A", "1"}, {Step::set, "B", "2"}, {Step::get, "Z", nullptr}, {Step::set, "C", "3"},
          {Step::get, "A", nullptr}, {Step::get, "B", "2"}}},
        {"a single entry is both ends",
         1,
         {{Step::set, "A", "1"}, {Step::set, "B", "2"}, {Step::get, "A", nullptr}, {Step::get, "B", "2"},
          {Step::set, "B", "3"}, {Step::get, "B", "3"}, {Step::set, "C", "4"}, {Step::get, "B", nullptr},
          {Step::get, "C", "4"}}},
        {"capacity zero keeps nothing", 0, {{Step::set, "A", "1"}, {Step::get, "A", nullptr}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LRUStore<std::string, std::string> store(c.capacity);
        run<std::string>(store, c.steps);
        LRUStore<std::string, std::string, LRUStringKeyHash, std::equal_to<>> viewed(c.capacity);
        run<std::string_view>(viewed, c.steps);
    }
}

TEST(LRUStore, StaysWithinItsCapacityOverLongUse) {
    LRUStore<int, int> store(64);
    for (int i = 0; i < 10000; ++i) {
        // 97 different keys compete for 64 places, so sets keep evicting and many keys return
        // after having been dropped.
        store.setValue(i, i % 97);
        if (i % 3 == 0) {
            // Reads walk the keys in another order than the writes, hitting some and missing
            // others, which reshuffles the entries between evictions.
            store.value((i * 7) % 97);
        }
        ASSERT_LE(store.count(), 64u);
    }
    // Once full, a set either replaces an entry or trades one for another, so the count stays at
    // the limit.
    EXPECT_EQ(store.count(), 64u);
}

TEST(LRUCache, AwaitsTheStoreOnItsOwnQueue) {
    platform::runtime::testing::VirtualTimeExecutor vt;
    LRUCache<std::string, std::string> cache(2, vt.executor());
    std::vector<std::optional<std::string>> seen;
    auto use = [&]() -> asio::awaitable<void> {
        co_await cache.setValue("one", "A");
        co_await cache.setValue("two", "B");
        // This read makes A newer than B, so storing C in a cache of two drops B.
        seen.push_back(co_await cache.value("A"));
        co_await cache.setValue("three", "C");
        seen.push_back(co_await cache.value("B"));
        seen.push_back(co_await cache.value("C"));
    };
    // The handler reports an exception that would otherwise end the coroutine unnoticed.
    asio::co_spawn(vt.executor(), use, [](std::exception_ptr error) { EXPECT_FALSE(error); });
    vt.runUntilIdle();
    EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{"one", std::nullopt, "three"}));
}

} // namespace
} // namespace muvelo
