/*
 * Replaces the global operator new and delete for the whole test program, so heap allocations are
 * counted while countAllocations is set. Both forms of new share one malloc wrapper, and every
 * delete here must therefore release with free.
 */
#include <cstdlib>
#include <new>

#include "CatalogueHarness.h"

namespace muvelo::testing {
std::atomic<bool> countAllocations{false};
std::atomic<long> allocations{0};
} // namespace muvelo::testing

namespace {
void* allocate(std::size_t size) {
    if (muvelo::testing::countAllocations.load(std::memory_order_relaxed)) ++muvelo::testing::allocations;
    // malloc(0) may return null, which would be mistaken for exhaustion, so an empty request asks
    // for one byte.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
} // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
