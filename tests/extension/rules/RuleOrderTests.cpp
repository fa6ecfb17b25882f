/*
 * Checks how rules are put in index order: indexByID maps each id to its position in the list, and
 * precedesInIndex compares by nesting, then position, then id.
 */
#include "tests/support/RuleStoreSupport.h"

#include "extension/rules/RuleOrder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace muvelo {
namespace {

using testing_support::id;

AppRuleDTO orderedRule(std::uint8_t n, std::optional<UUID> parent = std::nullopt) {
    AppRuleDTO r;
    r.id = id(n);
    r.parentRuleID = parent;
    return r;
}

TEST(RuleOrder, FirstPositionCountsAndTopLevelComesFirst) {
    std::vector<AppRuleDTO> list{orderedRule(5, id(9)), orderedRule(3), orderedRule(5), orderedRule(1)};
    // Id 5 appears at 0 and 2 and keeps 0.
    RuleOrder order = indexByID(list);
    EXPECT_EQ(order.at(id(5)), 0);
    EXPECT_EQ(order.at(id(3)), 1);
    // A child listed first still sorts after every top-level rule; unpositioned rules go last by id.
    std::vector<AppRuleDTO> rules{orderedRule(7, id(3)), orderedRule(1), orderedRule(3), orderedRule(2),
                                  orderedRule(0)};
    // Ids 0 and 2 have no position, so they follow 3 and 1; 7 comes last despite position 0.
    RuleOrder positions{{id(7), 0}, {id(3), 1}, {id(1), 2}};
    std::stable_sort(rules.begin(), rules.end(),
                     [&](const AppRuleDTO& a, const AppRuleDTO& b) { return precedesInIndex(a, b, positions); });
    std::vector<UUID> sorted;
    for (const auto& r : rules) sorted.push_back(r.id);
    EXPECT_EQ(sorted, (std::vector<UUID>{id(3), id(1), id(0), id(2), id(7)}));
    // A rule must not precede itself, or std::stable_sort would have no valid ordering to work
    // with.
    EXPECT_FALSE(precedesInIndex(orderedRule(1), orderedRule(1), positions));
    EXPECT_TRUE(precedesInIndex(orderedRule(1), orderedRule(2), {}));
}

} // namespace
} // namespace muvelo
