#include "platform/foundation/StandardizedPath.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

TEST(StandardizedPath, ReadsARelativePathEachWay) {
    struct Case {
        const char* path;
        const char* kept;
        const char* rooted;
        const char* absolute;
    };
    const Case cases[] = {
        {"//usr///bin/../lib/", "/usr/lib", "/usr/lib", "/usr/lib"},
        {"/..", "/", "/", "/"},
        {"../a/./b", "../a/b", "a/b", "/a/b"},
        {"a/../../b/", "../b", "b", "/b"},
        {"a/..", ".", "", "/"},
        {"./", ".", "", "/"},
        {"", "", "", "/"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(standardizedPath(c.path), c.kept) << c.path;
        EXPECT_EQ(standardizedPath(c.path, RelativePath::rooted), c.rooted) << c.path;
        EXPECT_EQ(standardizedPath(c.path, RelativePath::absolute), c.absolute) << c.path;
    }
}

} // namespace
} // namespace muvelo
