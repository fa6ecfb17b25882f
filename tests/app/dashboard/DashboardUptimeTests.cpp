// The live card's uptime: whole minutes, never negative, days without a larger unit, and the redraws on
// whole-minute boundaries anchored at the session's start.
#include "app/dashboard/DashboardUptime.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

TEST(DashboardUptime, WholeMinutesWrittenWithDaysHoursAndMinutes) {
    const Date start{1000};
    struct Row {
        // Seconds after the start; a negative value is a clock standing before it.
        double after;
        std::int64_t minutes;
        const char* english;
        const char* chinese;
    };
    const Row rows[] = {
        {-300, 0, "0m", "0\u5206\u949f"},
        {59.9, 0, "0m", "0\u5206\u949f"},
        {60, 1, "1m", "1\u5206\u949f"},
        {3 * 3600 + 4 * 60 + 59, 184, "3h 4m", "3\u5c0f\u65f6 4\u5206\u949f"},
        {24 * 3600, 1440, "1d", "1\u5929"},
        {400 * 86400 + 60, 400 * 1440 + 1, "400d 1m", "400\u5929 1\u5206\u949f"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.after);
        // Seconds are dropped, not rounded: 3 h 4 min 59 s is 11099 s, which gives 184 minutes and
        // "3h 4m". Parts that are zero are left out, so 1440 minutes read "1d", while zero minutes
        // still read "0m".
        const std::int64_t minutes = DashboardUptime::elapsedMinutes(start, Date{1000 + row.after});
        EXPECT_EQ(minutes, row.minutes);
        EXPECT_EQ(DashboardUptime::text(minutes, false), row.english);
        EXPECT_EQ(DashboardUptime::text(minutes, true), row.chinese);
    }
}

TEST(DashboardUptime, TicksFallOnWholeMinutesFromTheStart) {
    const Date start{1000};
    // 630 s is ten and a half minutes in, so the next boundary is 660.
    EXPECT_DOUBLE_EQ(DashboardUptime::nextTick(start, Date{1000 + 630}).timeIntervalSinceReferenceDate, 1000 + 660);
    // Exactly on a boundary the answer is the following one, so the wait is never zero.
    EXPECT_DOUBLE_EQ(DashboardUptime::nextTick(start, Date{1000 + 660}).timeIntervalSinceReferenceDate, 1000 + 720);
    // Before the start the next tick is the start itself, not 940, the minute boundary counted
    // backwards from it.
    EXPECT_DOUBLE_EQ(DashboardUptime::nextTick(start, Date{900}).timeIntervalSinceReferenceDate, 1000);
}

} // namespace
} // namespace muvelo
