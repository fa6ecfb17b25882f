// The provider's usage and expiry lines of a subscription row, and the byte counts they are written in.
#include "app/subscriptions/SubscriptionDraft.h"

#include <gtest/gtest.h>

#include <limits>

namespace muvelo {
namespace {

// Each check compares finished display text, so a change of rounding, wording or date format shows
// up here. Units step by 1024, and missing or negative counts must not spoil a line.
TEST(SubscriptionUsageTexts, BytesUsedTotalsAndExpiry) {
    struct Case {
        std::int64_t count;
        const char* text;
    };
    // Kilobytes are rounded to whole numbers, larger units keep one decimal unless it is zero:
    // 1536 is 1.5 KB and reads "2 KB", while 1572864 reads "1.5 MB" and 1048576 "1 MB". A negative
    // count reads as zero.
    for (const Case& row : std::vector<Case>{{0, "0 B"}, {512, "512 B"}, {1023, "1023 B"}, {1024, "1 KB"}, {1536, "2 KB"},
                                             {1572864, "1.5 MB"}, {1048576, "1 MB"}, {5368709120, "5 GB"},
                                             {1319413953331, "1.2 TB"}, {-5, "0 B"}}) {
        EXPECT_EQ(SubscriptionTexts::bytes(row.count).toStdString(), row.text) << row.count;
    }
    const auto en = AppLanguage::english;
    using Usage = SubscriptionUsage;
    EXPECT_EQ(SubscriptionTexts::used(Usage{std::nullopt, std::nullopt, 1 << 30, std::nullopt}, en), std::nullopt)
        << "no upload and no download: no line";
    // Upload and download are added: 1048576 + 524288 = 1572864.
    EXPECT_EQ(SubscriptionTexts::used(Usage{1048576, 524288, std::nullopt, std::nullopt}, en), QString("Used 1.5 MB"));
    // The negative upload counts as 0 before the sum, giving 512 and not 509.
    EXPECT_EQ(SubscriptionTexts::used(Usage{-3, 512, 1073741824, std::nullopt}, en), QString("Used 512 B of 1 GB"));
    const std::int64_t most = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(SubscriptionTexts::used(Usage{most, most, std::nullopt, std::nullopt}, en),
              QString("Used ") + SubscriptionTexts::bytes(most))
        << "a sum past 64 bits is the largest count";
    // Noon UTC, so every time zone has the same day.
    const Date day = Date::fromTimeIntervalSince1970(1798459200);  // 2026-12-28 12:00 UTC
    EXPECT_EQ(SubscriptionTexts::expiry(day, en), QString("Expires Dec 28, 2026"));
    EXPECT_TRUE(SubscriptionTexts::expiry(day, AppLanguage::simplifiedChinese).contains(QString::fromUtf8("2026年12月28日")));
}

} // namespace
} // namespace muvelo
