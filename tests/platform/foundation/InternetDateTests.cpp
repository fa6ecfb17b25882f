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

TEST(InternetDate, WritesEachFormInUTC) {
    using internetdate::Form;
    const Date leapNoon = Date::fromTimeIntervalSince1970(951825599.9);
    EXPECT_EQ(internetdate::format(leapNoon, Form::internet), "2000-02-29T11:59:59Z");
    EXPECT_EQ(internetdate::format(leapNoon, Form::day), "2000-02-29");
    EXPECT_EQ(internetdate::format(leapNoon, Form::dateAndTime), "2000-02-29 11:59:59");
    EXPECT_EQ(internetdate::format(leapNoon, Form::dateAndTimeWithOffset), "2000-02-29 11:59:59 +0000");
    EXPECT_EQ(internetdate::format(leapNoon, Form::stamp), "20000229-115959");
    EXPECT_EQ(internetdate::format(Date::fromTimeIntervalSince1970(-62135596800), Form::internet),
              "0001-01-01T00:00:00Z");

    // Milliseconds round to the nearest; one that rounds up to a whole second carries into the date.
    EXPECT_EQ(internetdate::format(Date::fromTimeIntervalSince1970(1740816930.25), Form::internetMilliseconds),
              "2025-03-01T08:15:30.250Z");
    EXPECT_EQ(internetdate::format(Date::fromTimeIntervalSince1970(951868799.9996), Form::internetMilliseconds),
              "2000-03-01T00:00:00.000Z");
    EXPECT_EQ(internetdate::format(Date::fromTimeIntervalSince1970(-0.25), Form::internetMilliseconds),
              "1969-12-31T23:59:59.750Z");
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
