// What the recovery offer reads of a configuration snapshot, and what it refuses.
#include "app/snapshot/ConfigSnapshot.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

TEST(ConfigSnapshotTest, ReadsTheDateOutboundsAndRulesAndRefusesAnythingElse) {
    std::optional<ConfigSnapshot> snapshot = ConfigSnapshot::decode(
        R"({"exportedAt":"2025-01-02T03:04:05Z","proxies":[{"kind":"proxy"},{"kind":"direct"},{"kind":"group"}],"rules":[],"extra":1})");
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->exportedAt.timeIntervalSince1970(), 1735787045);
    EXPECT_EQ(snapshot->proxies.size(), 3u) << "entries of every kind count";
    EXPECT_TRUE(snapshot->rules.empty());
    EXPECT_TRUE(ConfigSnapshot::decode(R"({"exportedAt":"2025-01-02T03:04:05.250+01:00","proxies":[],"rules":[]})"));

    for (const char* text : {"", "[]", "{}", R"({"exportedAt":"yesterday","proxies":[],"rules":[]})",
                             R"({"exportedAt":"2025-01-02T03:04:05Z","proxies":{},"rules":[]})",
                             R"({"exportedAt":1,"proxies":[],"rules":[]})", R"({"exportedAt":"2025-01-02T03:04:05Z","proxies":[]})",
                             "{\"exportedAt\":\"2025-01-02T03:04:05Z\",\"proxies\":[" }) {
        EXPECT_FALSE(ConfigSnapshot::decode(text)) << text;
    }
    // Nesting beyond the bounded parser's limit is refused, not followed.
    EXPECT_FALSE(ConfigSnapshot::decode(R"({"exportedAt":"2025-01-02T03:04:05Z","rules":[],"proxies":)" + std::string(10000, '[') +
                                        std::string(10000, ']') + "}"));

    testsupport::TempDir dir;
    EXPECT_FALSE(ConfigSnapshot::read(dir.file("missing.json")));
    dir.write("snapshot.json", R"({"exportedAt":"2025-01-02T03:04:05Z","proxies":[],"rules":[{}]})");
    ASSERT_TRUE(ConfigSnapshot::read(dir.file("snapshot.json")));
    EXPECT_EQ(ConfigSnapshot::read(dir.file("snapshot.json"))->rules.size(), 1u);
    EXPECT_THROW(ConfigRestoreService::restore(*snapshot), std::runtime_error) << "nothing is reported as restored";
}

} // namespace
} // namespace muvelo
