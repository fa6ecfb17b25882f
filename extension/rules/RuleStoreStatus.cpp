/*
 * Counts gather in a locked map, while the group members sit in an immutable snapshot swapped
 * atomically, so reading the members never waits for countsLock_. Taking the counts zeroes them,
 * and a reply that was not sent returns them to be merged with newer ones.
 */
#include "extension/rules/RuleStoreStatus.h"

#include <limits>

namespace muvelo {

RuleStoreStatus::RuleStoreStatus() : members_(std::make_shared<const Members>()) {}

void RuleStoreStatus::add(std::int64_t& kept, std::int64_t count) {
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    // Comparing against largest - count keeps the test itself from overflowing, as kept + count
    // might; this relies on count being above zero, which both callers check.
    kept = kept > largest - count ? largest : kept + count;
}

void RuleStoreStatus::countMatch(const UUID& ruleID, std::int64_t times) {
    if (times <= 0) return;
    std::lock_guard hold(countsLock_);
    add(counts_[ruleID], times);
}

RuleStoreStatus::Counts RuleStoreStatus::takeMatchCounts() {
    Counts taken;
    std::lock_guard hold(countsLock_);
    for (auto& [id, count] : counts_) {
        if (count == 0) continue;
        taken.emplace(id, count);
        count = 0;
    }
    if (counts_.size() > keptSlots) std::erase_if(counts_, [](const auto& slot) { return slot.second == 0; });
    return taken;
}

void RuleStoreStatus::returnMatchCounts(const Counts& counts) {
    std::lock_guard hold(countsLock_);
    for (const auto& [id, count] : counts)
        if (count > 0) add(counts_[id], count);
}

void RuleStoreStatus::publishGroupMembers(Members members) {
    if (*groupMembers() == members) return;
    members_.store(std::make_shared<const Members>(std::move(members)), std::memory_order_release);
}

} // namespace muvelo
