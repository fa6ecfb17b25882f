#include "app/traffic/TrafficBytes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace muvelo {
namespace {

TEST(TrafficBytesTest, UnitsAndFractionDigits) {
    struct Case {
        uint64_t bytes;
        const char* locale;
        const char* text;
    };
    const Case cases[] = {
        {0, "en_US", "0 B"},
        {1023, "en_US", "1023 B"},
        {1024, "en_US", "1 KB"},
        {1800, "en_US", "2 KB"},
        {1572864, "en_US", "1.5 MB"},
        {1572864, "de_DE", "1,5 MB"},
        {1048576, "en_US", "1 MB"},
        {1099511627776ull, "en_US", "1 TB"},
        {1125899906842624ull, "en_US", "1024 TB"},
        {std::numeric_limits<uint64_t>::max(), "en_US", "16777216 TB"},
    };
    for (const Case& c : cases) EXPECT_EQ(formatTrafficBytes(c.bytes, c.locale), c.text) << c.bytes << " " << c.locale;
}

TEST(TrafficBytesTest, RatesRoundAndRefuseWhatNoCountHolds) {
    EXPECT_EQ(formatTrafficRate("en_US", -3.2), "0 B/s");
    EXPECT_EQ(formatTrafficRate("en_US", std::nan("")), "0 B/s");
    EXPECT_EQ(formatTrafficRate("en_US", 0.4), "0 B/s");
    EXPECT_EQ(formatTrafficRate("en_US", 1023.6), "1 KB/s");
    EXPECT_EQ(formatTrafficRate("en_US", INFINITY), std::nullopt);
    EXPECT_EQ(formatTrafficRate("en_US", 1e30), std::nullopt);
}

} // namespace
} // namespace muvelo
