// What recognising a body that is no YAML (nor Base64, whose decoded copy is the body itself) holds while
// it reads: nothing that grows with the number of its lines. Seen as the largest single allocation made during the reading (the sanitizer's allocation
// hooks where it runs, this program's own operator new elsewhere), a size, not a time.
#include "app/subscriptions/SubscriptionImport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define MUVELO_DETECTION_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MUVELO_DETECTION_ASAN 1
#endif
#endif

#ifdef MUVELO_DETECTION_ASAN
// The sanitizers' allocation hooks (declared here: not every compiler ships their header).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace {

std::atomic<bool> detectionWatching{false};
std::atomic<std::size_t> detectionLargest{0};

void noteDetectionAllocation(std::size_t size) {
    if (!detectionWatching.load(std::memory_order_relaxed)) return;
    std::size_t seen = detectionLargest.load(std::memory_order_relaxed);
    while (size > seen && !detectionLargest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
}

#ifdef MUVELO_DETECTION_ASAN
void detectionMallocHook(const volatile void*, std::size_t size) { noteDetectionAllocation(size); }
void detectionFreeHook(const volatile void*) {}
const int detectionHooked = __sanitizer_install_malloc_and_free_hooks(detectionMallocHook, detectionFreeHook);
#endif

} // namespace

#ifndef MUVELO_DETECTION_ASAN
void* operator new(std::size_t size) {
    noteDetectionAllocation(size);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace muvelo {
namespace {

std::size_t largestAllocationDetecting(const Bytes& body) {
    detectionLargest = 0;
    detectionWatching = true;
    std::size_t entries = 0;
    (void)SubscriptionFormat::detect(body, [&entries](SubscriptionEntry) { ++entries; }, [](std::size_t) {});
    detectionWatching = false;
    return detectionLargest.load();
}

Bytes linesOf(const std::string& line, std::size_t count) {
    std::string text;
    text.reserve(line.size() * count);
    for (std::size_t i = 0; i < count; ++i) text += line;
    return Bytes(text.begin(), text.end());
}

TEST(SubscriptionDetectionHeld, NothingGrowsWithTheNumberOfLines) {
#ifdef MUVELO_DETECTION_ASAN
    ASSERT_NE(detectionHooked, 0) << "the sanitizer took no allocation hook";
#endif
    // A line is a few bytes, so an index of lines or a copy of the body would be far above this.
    constexpr std::size_t bound = 256 * 1024;
    struct Case {
        const char* what;
        std::string line;
    };
    for (const Case& c : {Case{"comments", "#\n"}, Case{"words", "a, b\r\n"}, Case{"links of no known scheme", "x://y\n"},
                          Case{"lines of settings", "k: v\n"}}) {
        const Bytes body = linesOf(c.line, 400'000);
        EXPECT_LT(largestAllocationDetecting(body), bound) << c.what;
    }
}

} // namespace
} // namespace muvelo
