// The storage section over a folder of the test's own, and the activity look-back's note.
#include "app/diagnostics/DiagnosticSection.h"
#include "app/diagnostics/StorageSection.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace muvelo {
namespace {

// The depth argument counts levels below the folder, so with 2 the folder b/inner is listed but
// b/inner/deeper and the file in it are not.
TEST(StorageSection, ListsTwoLevelsSortedWithHiddenFiles) {
    testsupport::TempDir dir;
    std::filesystem::create_directories(dir.file("b/inner/deeper"));
    dir.write("b/one", "1");
    dir.write("b/two", "22");
    dir.write("b/inner/deeper/x", "333");
    dir.write(".hidden", "4444");
    dir.write("Zeta", "");
    const auto entries = storagesnapshot::list(dir.path(), 2);
    std::vector<std::string> names;
    for (const auto& entry : entries) names.push_back(entry.name);
    // Names are relative to the listed folder, and directories end in a slash. The order is by
    // character code, not by alphabet: the dot sorts before capitals and capitals before lower
    // case, so Zeta precedes b/.
    EXPECT_EQ(names, (std::vector<std::string>{".hidden", "Zeta", "b/", "b/inner/", "b/one", "b/two"}));
    EXPECT_EQ(entries[0].size, 4);
    // A directory has a modification time but no size, which is why size is optional and not zero.
    EXPECT_FALSE(entries[2].size);
    EXPECT_TRUE(entries[2].modified);
    EXPECT_EQ(entries[5].size, 2);
    // A folder that does not exist lists as empty and raises no error.
    EXPECT_TRUE(storagesnapshot::list(dir.file("missing"), 2).empty());
}

TEST(StorageSection, RenderedText) {
    const Date at = Date::fromTimeIntervalSince1970(1714557600);
    // The three counts print as outbounds, configurations and rules. The second date, 60 seconds
    // after the first, is the time of the break, hence 10:01:00 against 10:00:00. With no list of
    // broken files the parentheses stay empty.
    StoreContinuityRecord broken{3, 2, 7, at, at.addingTimeInterval(60), std::nullopt};
    EXPECT_EQ(storagesnapshot::render(std::vector<storagesnapshot::Entry>{{"Configuration.store", 4096, at}, {"dir/", std::nullopt, std::nullopt}},
                                      false, broken, {}),
              "## Configuration Storage\n\nApp Group Application Support:\n"
              "  Configuration.store  4096 B  2024-05-01T10:00:00Z\n  dir/  \u2014  \u2014\n"
              "Store files as opened: CHANGED while running \u2014 moved or deleted by another program\n"
              "Last recorded: 3 outbounds, 2 configurations, 7 rules at 2024-05-01T10:00:00Z; broke at 2024-05-01T10:01:00Z ()\n"
              "Backups outside the container (0):\n  (none)\n");
    // An empty list and an absent one are told apart: the first prints (empty), the second (not
    // available).
    const std::string empty = storagesnapshot::render(std::vector<storagesnapshot::Entry>{}, true, std::nullopt, {});
    EXPECT_NE(empty.find("App Group Application Support:\n  (empty)\nStore files as opened: still in place\n"
                         "Last recorded: nothing\n"),
              std::string::npos);
    EXPECT_NE(storagesnapshot::render(std::nullopt, true, std::nullopt, {}).find("  (not available)\n"), std::string::npos);
    broken.brokenFiles = std::vector<std::string>{"store", "-wal"};
    EXPECT_NE(storagesnapshot::render(std::nullopt, true, broken, {}).find("(store, -wal)\n"), std::string::npos);
}

TEST(ActivityLookBack, NotesTheOlderRowsLeftOut) {
    const Date now = Date::fromTimeIntervalSince1970(1714557600);
    std::vector<ActivityLogExportEntry> entries(2);
    entries[0].title = "newest";
    entries[1].title = "older";
    // The export with nothing left out serves as the baseline, so the next check proves that the
    // note is put in front and the rest stays unchanged.
    const std::string exported = renderActivityLookBack(entries, 0, "1.0", now);
    EXPECT_EQ(renderActivityLookBack(entries, 120, "1.0", now),
              "(120 older rows in the span left out: the newest 500 are kept)\n" + exported);
    EXPECT_NE(exported.find("newest"), std::string::npos);
    EXPECT_FALSE(exported.starts_with("("));
}

} // namespace
} // namespace muvelo
