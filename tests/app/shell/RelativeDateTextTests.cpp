// A moment relative to now in both languages: each unit at its boundaries, the one-unit words on
// both sides, and a moment ahead of now (a clock set back).
#include "app/shell/RelativeDateText.h"

#include <gtest/gtest.h>

#include <string>

namespace muvelo {
namespace {

TEST(RelativeDateText, TheLargestWholeUnitNamesTheDistanceInBothLanguages) {
    const Date now{800000000};
    struct Case {
        double secondsBack;
        const char* english;
        const char* chinese;
    };
    const Case cases[] = {
        {0, "now", "现在"},
        {0.5, "now", "现在"},
        {1, "1 second ago", "1秒钟前"},
        {59, "59 seconds ago", "59秒钟前"},
        {60, "1 minute ago", "1分钟前"},
        {5 * 60 + 59, "5 minutes ago", "5分钟前"},
        {3600, "1 hour ago", "1小时前"},
        {23 * 3600 + 3599, "23 hours ago", "23小时前"},
        {86400, "yesterday", "昨天"},
        {6 * 86400, "6 days ago", "6天前"},
        {7 * 86400, "last week", "上周"},
        {29 * 86400, "4 weeks ago", "4周前"},
        {30 * 86400, "last month", "上个月"},
        {364 * 86400, "12 months ago", "12个月前"},
        {365 * 86400, "last year", "去年"},
        {3 * 365 * 86400, "3 years ago", "3年前"},
        {-90, "in 1 minute", "1分钟后"},
        {-2 * 86400, "in 2 days", "2天后"},
        {-86400, "tomorrow", "明天"},
    };
    for (const Case& c : cases) {
        const Date date{now.timeIntervalSinceReferenceDate - c.secondsBack};
        EXPECT_EQ(relativeDateText(date, now, AppLanguage::english).toStdString(), c.english) << c.secondsBack;
        EXPECT_EQ(relativeDateText(date, now, AppLanguage::simplifiedChinese).toStdString(), c.chinese) << c.secondsBack;
    }
}

} // namespace
} // namespace muvelo
