/*
 * Ranks rules for display and matching order: the sent list becomes a map from id to position, and
 * the comparison reads that map, falling back to the id.
 */
#include "extension/rules/RuleOrder.h"

namespace muvelo {

RuleOrder indexByID(const std::vector<AppRuleDTO>& rules) {
    RuleOrder order;
    order.reserve(rules.size());
    // For ids A, B, A the map is A=0, B=1: try_emplace ignores the second A.
    for (std::size_t i = 0; i < rules.size(); ++i) order.try_emplace(rules[i].id, static_cast<int>(i));
    return order;
}

bool precedesInIndex(const AppRuleDTO& a, const AppRuleDTO& b, const RuleOrder& order) {
    bool aTop = !a.parentRuleID;
    bool bTop = !b.parentRuleID;
    if (aTop != bTop) return aTop;
    if (!order.empty()) {
        auto pa = order.find(a.id);
        auto pb = order.find(b.id);
        bool hasA = pa != order.end();
        bool hasB = pb != order.end();
        if (hasA != hasB) return hasA;
        if (hasA && pa->second != pb->second) return pa->second < pb->second;
    }
    // Upper-case hexadecimal texts compare like the bytes they spell.
    return a.id < b.id;
}

} // namespace muvelo
