#include "platform/system/AllocatorCaches.h"

#include <gtest/gtest.h>

namespace muvelo::platform::system {
namespace {

TEST(AllocatorCaches, TheThreadCacheBoundJoinsTheSettingsGivenAndNeverReplacesOneSetAlready) {
    struct Case {
        const char* given;
        std::optional<std::string> expected;
    } cases[] = {
        {"", "glibc.malloc.tcache_max=256"},
        {"glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2:glibc.malloc.tcache_max=256"},
        {"glibc.malloc.check=0:glibc.malloc.tcache_count=3",
         "glibc.malloc.check=0:glibc.malloc.tcache_count=3:glibc.malloc.tcache_max=256"},
        // The user's own bound, or an earlier start's, stays as it is.
        {"glibc.malloc.tcache_max=0", std::nullopt},
        {"glibc.malloc.arena_max=2:glibc.malloc.tcache_max=4096", std::nullopt},
        {"glibc.malloc.tcache_max", std::nullopt},
        // Names that only begin or end alike are other settings.
        {"glibc.malloc.tcache_max_extra=1", "glibc.malloc.tcache_max_extra=1:glibc.malloc.tcache_max=256"},
        {"x.glibc.malloc.tcache_max=1", "x.glibc.malloc.tcache_max=1:glibc.malloc.tcache_max=256"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(tunablesBoundingThreadCaches(c.given), c.expected);
    }
}

} // namespace
} // namespace muvelo::platform::system
