#include "app/traffic/TrafficCoding.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace muvelo {
namespace {

// The project's JSON objects keep their keys sorted; the names are the field names.
TEST(TrafficCodingTest, ReportsRoundTripUnderTheirFieldNames) {
    TrafficReport report;
    report.from = Date{10};
    report.to = Date{20};
    report.dimension = TrafficDimension::proxy;
    report.total = {1, 2, 3};
    report.rows = {{"direct", "outcome", std::nullopt, {1, 2, 3}, {{"curl", "process", std::nullopt, {1, 2, 3}, {}}}}};
    report.series = {{Date{10}, 1, 2}};
    report.dropped = TrafficDroppedSummary{5, 6, std::nullopt};
    nlohmann::json coded = report;
    std::vector<std::string> keys;
    for (auto it = coded.begin(); it != coded.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"dimension", "dropped", "from", "rows", "series", "to", "total"}));
    EXPECT_EQ(coded["dimension"], "proxy");
    EXPECT_FALSE(coded["rows"][0].contains("name"));
    EXPECT_EQ(coded.get<TrafficReport>(), report);

    nlohmann::json without = coded;
    without.erase("dropped");
    EXPECT_FALSE(without.get<TrafficReport>().dropped.has_value());
    without.erase("rows");
    EXPECT_ANY_THROW((void)without.get<TrafficReport>());
    EXPECT_ANY_THROW((void)nlohmann::json("24H").get<TrafficRange>());
    EXPECT_EQ(nlohmann::json("last-month").get<TrafficRange>(), TrafficRange::lastMonth);
    TrafficSubject subject{UUID::random(), TrafficSubject::Kind::node, "HK", UUID::random()};
    EXPECT_EQ(nlohmann::json(subject).get<TrafficSubject>(), subject);
}

} // namespace
} // namespace muvelo
