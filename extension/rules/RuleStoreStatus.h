#pragma once

// What a status reply reads of the rule store, kept where any thread reads it without entering the
// store's actor: the rule match counts since the previous reply, behind a lock of their own, and the
// member each policy group routes through, published whole by the store after every change of its
// groups or member choices. A status round trip then costs no hand-over to the store and back.

#include "platform/foundation/UUID.h"
#include "shared/model/OutboundReference.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace muvelo {

class RuleStoreStatus {
public:
    using Counts = std::unordered_map<UUID, std::int64_t>;
    using Members = std::unordered_map<UUID, OutboundReference>;

    RuleStoreStatus();
    RuleStoreStatus(const RuleStoreStatus&) = delete;
    RuleStoreStatus& operator=(const RuleStoreStatus&) = delete;

    // A count that would pass the largest value stays there until it is taken.
    void countMatch(const UUID& ruleID, std::int64_t times = 1);
    // The counts since the previous call, none of them zero; counting starts afresh.
    Counts takeMatchCounts();
    // Counts taken for a reply that was never sent go back, added to those counted since; counts
    // of zero or less are ignored.
    void returnMatchCounts(const Counts& counts);

    // The members as last published; never null.
    std::shared_ptr<const Members> groupMembers() const { return members_.load(std::memory_order_acquire); }
    void publishGroupMembers(Members members);

private:
    // A rule keeps its slot after a take, so counting allocates nothing once a rule has been seen;
    // idle slots go once there are more than this.
    static constexpr std::size_t keptSlots = 4096;
    static void add(std::int64_t& kept, std::int64_t count);

    std::mutex countsLock_;
    Counts counts_;  // zero: a kept slot
    std::atomic<std::shared_ptr<const Members>> members_;
};

} // namespace muvelo
