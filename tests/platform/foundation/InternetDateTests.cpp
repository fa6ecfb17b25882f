#include "platform/foundation/InternetDate.h"

#include <gtest/gtest.h>

#include <optional>

namespace muvelo {
namespace {

using internetdate::Zone;

TEST(InternetDate, WritesWholeSecondsInUTC) {
    EXPECT_EQ(internetdate::format(Date::fromTimeIntervalSince1970(0)), "1970-01-01T00:00:00Z");
    EXPECT_EQ(internetdate::format(Date::fromTimeIntervalSince1970(951825599.9)), "2000-02-29T11:59:59Z");
    EXPECT_EQ(internetdate::format(Date::fromTimeIntervalSince1970(-0.5)), "1969-12-31T23:59:59Z");
}

TEST(InternetDate, ReadsByZoneForm) {
    struct Case {
        const char* text;
        std::optional<double> utcOnly;
        std::optional<double> anyOffset;
    };
    const Case cases[] = {
        {"2024-02-29T00:00:00Z", 1709164800, 1709164800},
        {"2024-02-29t00:00:00z", std::nullopt, 1709164800},
        {"2024-02-29T01:30:00+01:30", std::nullopt, 1709164800},
        {"2024-02-28T23:00:00-01:00", std::nullopt, 1709164800},
        {"2024-02-29T00:00:00+24:00", std::nullopt, std::nullopt},
        {"2023-02-29T00:00:00Z", std::nullopt, std::nullopt},
        {"2025-04-31T00:00:00Z", std::nullopt, std::nullopt},
        {"2025-01-02T03:04:05.5Z", std::nullopt, std::nullopt},
        {"2025-01-02T03:04:60Z", std::nullopt, std::nullopt},
        {"2025-01-02 03:04:05Z", std::nullopt, std::nullopt},
        {"2025-01-02T03:04:05", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto expected = [](std::optional<double> s) -> std::optional<Date> {
            if (!s) return std::nullopt;
            return Date::fromTimeIntervalSince1970(*s);
        };
        EXPECT_EQ(internetdate::parse(c.text, Zone::utcOnly), expected(c.utcOnly)) << c.text;
        EXPECT_EQ(internetdate::parse(c.text, Zone::anyOffset), expected(c.anyOffset)) << c.text;
    }
}

} // namespace
} // namespace muvelo
