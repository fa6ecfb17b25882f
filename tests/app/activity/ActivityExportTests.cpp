// The activity log's text export, with a formatter that writes UTC times so that the texts are exact.
#include "app/activity/ActivityLogExport.h"
#include "app/diagnostics/Redaction.h"
#include "platform/foundation/InternetDate.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using Entry = ActivityLogExportEntry;

// 2025-03-04 10:00:00 UTC.
Date at(double secondsAfterTen) { return Date::fromTimeIntervalSince1970(1741082400 + secondsAfterTen); }
std::string utc(Date date) { return internetdate::format(date, internetdate::Form::dateAndTime); }

// Makes an entry whose time is given in seconds after 10:00:00, so 902 stands for 10:15:02.
Entry entry(double when, ActivityLogLevel level, std::string title, std::optional<std::string> details = std::nullopt,
            std::int64_t repeats = 1, ActivityLogCategory category = ActivityLogCategory::proxy,
            std::optional<ActivityLogMetadata> metadata = std::nullopt) {
    return {at(when), level, category, std::move(title), std::move(details), std::move(metadata), repeats};
}

// The export time is fixed at 1200 seconds, which gives the "Exported: 2025-03-04 10:20:00" line
// of the expected texts.
std::string format(const std::vector<Entry>& entries, const std::string& version = "2.4.1") {
    return ActivityLogExportFormatter::format(entries, version, at(1200), utc, normalizedWiFiDetails);
}

// The first two entries share second 902 (10:15:02) and are alike in the rest, so they become one
// line with 2 + 1 = 3 repeats. That leaves 3 lines for 4 entries, and the issue group shows the
// same 3.
TEST(ActivityExport, TheDocumentOfFourEntries) {
    const std::vector<Entry> entries{
        entry(902.1, ActivityLogLevel::warning, "Proxy Unreachable", "connection timed out", 2, ActivityLogCategory::proxy,
              ActivityLogMetadata{{"proxyName", "Tokyo"}}),
        entry(902.7, ActivityLogLevel::warning, "Proxy Unreachable", "connection timed out", 1, ActivityLogCategory::proxy,
              ActivityLogMetadata{{"proxyName", "Tokyo"}}),
        entry(1000, ActivityLogLevel::info, "Configuration Switched", "Home", 1, ActivityLogCategory::settings),
        entry(1025, ActivityLogLevel::error, "Extension Failed to Start", std::nullopt, 1, ActivityLogCategory::extension),
    };
    EXPECT_EQ(format(entries),
              "Muvelo Activity Log (v2.4.1)\n"
              "Exported: 2025-03-04 10:20:00\n"
              "Entries: 4 (3 lines after collapsing same-second repeats)\n"
              "--------------------------------------------------------------------------------\n"
              "\n"
              "TOP ISSUES (2 error/warning groups)\n"
              "  3  WARNING Proxy Unreachable: connection timed out  \u00B7 via Tokyo\n"
              "  1  ERROR   Extension Failed to Start\n"
              "\n"
              "--------------------------------------------------------------------------------\n"
              "\n"
              "[2025-03-04 10:15:02] WARNING [Proxy     ] Proxy Unreachable \u00D73  \u2500\u2500 connection timed out  \u00B7 via Tokyo\n"
              "[2025-03-04 10:16:40] INFO    [Settings  ] Configuration Switched  \u2500\u2500 Home\n"
              "[2025-03-04 10:17:05] ERROR   [Extension ] Extension Failed to Start\n");
}

TEST(ActivityExport, EmptyAndInfoOnlyDocumentsHaveNoTopIssues) {
    EXPECT_EQ(format({}, "unknown"),
              "Muvelo Activity Log (vunknown)\nExported: 2025-03-04 10:20:00\nEntries: 0\n" + std::string(80, '-') + "\n\n");
    const std::string infoOnly = format({entry(1, ActivityLogLevel::info, "A", std::nullopt, 5)});
    EXPECT_EQ(infoOnly.find("TOP ISSUES"), std::string::npos);
    EXPECT_NE(infoOnly.find("] A \u00D75\n"), std::string::npos);
}

TEST(ActivityExport, OnlyNeighboursOfOneSecondFoldWhileIssuesCountEveryEntry) {
    const std::string apart = format({entry(2, ActivityLogLevel::warning, "W"), entry(2.1, ActivityLogLevel::info, "I"),
                                      entry(2.2, ActivityLogLevel::warning, "W")});
    EXPECT_NE(apart.find("Entries: 3\n"), std::string::npos) << "no line was folded";
    EXPECT_NE(apart.find("  2  WARNING W\n"), std::string::npos) << "the group counts both";
    // Only 0.1 seconds apart, yet in seconds 2 and 3: the whole second decides, not the distance.
    const std::string seconds = format({entry(2.9, ActivityLogLevel::info, "A"), entry(3.0, ActivityLogLevel::info, "A")});
    EXPECT_NE(seconds.find("Entries: 2\n"), std::string::npos);
    // Folding adds the stored counts, 2 + 3 = 5, rather than counting the two entries.
    const std::string folded = format({entry(2.1, ActivityLogLevel::info, "A", std::nullopt, 2),
                                       entry(2.9, ActivityLogLevel::info, "A", std::nullopt, 3)});
    EXPECT_NE(folded.find("Entries: 2 (1 lines after collapsing same-second repeats)\n"), std::string::npos);
    EXPECT_NE(folded.find("] A \u00D75\n"), std::string::npos);
    const std::string zero = format({entry(1, ActivityLogLevel::error, "Z", std::nullopt, 0)});
    EXPECT_NE(zero.find("  1  ERROR   Z\n"), std::string::npos) << "a count of 0 counts as 1";
}

TEST(ActivityExport, TheHeadingSaysHowManyGroupsWereShownAndAlignsTheCounts) {
    std::vector<Entry> eleven;
    // Distinct titles give eleven groups, one more than the heading's list shows. Removing one
    // brings the number to exactly ten, where the "top 10 of" wording must vanish.
    for (int i = 0; i < 11; ++i) eleven.push_back(entry(i * 2, ActivityLogLevel::warning, "W" + std::to_string(i)));
    EXPECT_NE(format(eleven).find("TOP ISSUES (top 10 of 11 error/warning groups)\n"), std::string::npos);
    eleven.pop_back();
    EXPECT_NE(format(eleven).find("TOP ISSUES (10 error/warning groups)\n"), std::string::npos);
    EXPECT_NE(format({entry(1, ActivityLogLevel::error, "E")}).find("TOP ISSUES (1 error/warning group)\n"),
              std::string::npos);
    // Counts are right-aligned to the widest one: 120 takes three columns, so 7 gets two more
    // spaces in front.
    const std::string aligned =
        format({entry(1, ActivityLogLevel::error, "Big", std::nullopt, 120), entry(3, ActivityLogLevel::error, "Small", std::nullopt, 7)});
    EXPECT_NE(aligned.find("\n  120  ERROR   Big\n    7  ERROR   Small\n"), std::string::npos);
}

TEST(ActivityExport, IdentitiesNameTheAppThenTheProxyThenTheOtherKeys) {
    using Formatter = ActivityLogExportFormatter;
    // The app stands bare, the proxy follows "via", and other keys are written as key=value,
    // whatever the order in the metadata.
    EXPECT_EQ(Formatter::identity(ActivityLogMetadata{{"port", "443"}, {"proxyName", "P"}, {"bundleID", "B"}}), "B via P port=443");
    // An empty value counts as absent, so no gap is left where the app would stand.
    EXPECT_EQ(Formatter::identity(ActivityLogMetadata{{"bundleID", ""}, {"proxyName", "P"}}), "via P");
    // When no value is left the answer is nullopt, not an empty text, so a caller can tell that
    // there is nothing to append.
    EXPECT_EQ(Formatter::identity(ActivityLogMetadata{{"bundleID", ""}, {"x", ""}}), std::nullopt);
    EXPECT_EQ(Formatter::identity(ActivityLogMetadata{}), std::nullopt);
    EXPECT_EQ(Formatter::identity(std::nullopt), std::nullopt);
}

TEST(ActivityExport, OlderWiFiDetailsAreShownInTheMarkedForm) {
    // The network name itself holds a closing mark. The marked form wraps the name in single angle
    // quotes and doubles the mark inside it, so the name's end stays clear. The text after the
    // arrow keeps its plain quotes.
    const std::string text =
        format({entry(1, ActivityLogLevel::info, "Auto", std::string("Wi-Fi \"Caf\u00E9 \u203A 2\" \u2192 \"Home\""))});
    EXPECT_NE(text.find("\u2500\u2500 Wi-Fi \u2039Caf\u00E9 \u203A\u203A 2\u203A \u2192 \"Home\"\n"), std::string::npos) << text;
}

} // namespace
} // namespace muvelo
