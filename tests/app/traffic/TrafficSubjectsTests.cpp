/*
 * Checks that subject ids are turned into named subjects, cheapest lookups first. A fake source
 * answers for a few one-digit ids and counts its directory reads, so the test sees both the result
 * and what it cost. One lookup stays within rules and configurations, the next also needs the
 * directory, and the last asks for nothing.
 */
#include "app/traffic/TrafficSubjects.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

// The fixed text leaves room for one digit, so n must be 0 to 9; a larger number makes the UUID
// too long.
UUID id(int n) { return *UUID::fromString("00000000-0000-0000-0000-00000000000" + std::to_string(n)); }

TEST(TrafficSubjectsTest, RulesAndConfigurationsFirstThenTheDirectoryOnlyWhenNeeded) {
    struct Sources final : TrafficSubjectSources {
        mutable int directoryReads = 0;
        std::vector<TrafficSubject> rules(const std::set<UUID>& ids) const override {
            std::vector<TrafficSubject> found;
            if (ids.contains(id(1))) found.push_back({id(1), TrafficSubject::Kind::rule, trafficRuleSubjectName("", "Firefox"), id(9)});
            return found;
        }
        std::vector<TrafficSubject> configurations(const std::set<UUID>& ids) const override {
            std::vector<TrafficSubject> found;
            if (ids.contains(id(2))) found.push_back({id(2), TrafficSubject::Kind::configuration, "Work", std::nullopt});
            return found;
        }
        Directory directory() const override {
            ++directoryReads;
            Directory d;
            // Id 7 has no kind and must be missing from the result; id 3 comes back as a proxy
            // below, where the group's name has to win.
            d.groups = {{id(3), "Auto", TrafficSubject::Kind::group}, {id(7), "Odd", std::nullopt}};
            d.proxies = {{id(4), "Tokyo", TrafficSubject::Kind::proxy}, {id(3), "dup", TrafficSubject::Kind::proxy}};
            d.subscriptions = {{id(5), "Provider", TrafficSubject::Kind::subscription}};
            d.nodes = {{id(6), "HK 01", id(5)}};
            return d;
        }
    } sources;
    const int& directoryReads = sources.directoryReads;
    // Only rule and configuration ids: the directory is never read.
    auto two = trafficSubjects({id(1), id(2)}, sources);
    EXPECT_EQ(directoryReads, 0);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0], (TrafficSubject{id(1), TrafficSubject::Kind::rule, "Firefox", id(9)}));

    // Id 8 is unknown to every source and is left out without an error.
    auto all = trafficSubjects({id(1), id(2), id(3), id(4), id(5), id(6), id(7), id(8)}, sources);
    EXPECT_EQ(directoryReads, 1);
    std::vector<std::pair<UUID, std::string>> got;
    for (const auto& s : all) got.emplace_back(s.id, s.name);
    EXPECT_EQ(got, (std::vector<std::pair<UUID, std::string>>{
                       {id(1), "Firefox"}, {id(2), "Work"}, {id(3), "Auto"}, {id(4), "Tokyo"}, {id(5), "Provider"}, {id(6), "HK 01"}}));
    // A node's parent is its subscription.
    EXPECT_EQ(all.back().parentID, id(5));
    EXPECT_TRUE(trafficSubjects({}, sources).empty());
    EXPECT_EQ(trafficRuleSubjectName("Mine", "Firefox"), "Mine");
}

} // namespace
} // namespace muvelo
