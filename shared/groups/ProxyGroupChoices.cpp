// The member choice after tests: each automatic group's member, and the usable members of each
// load-balance group, decided from the stored results and handed to the rule store.

#include "shared/groups/ProxyGroupTester.h"
#include "shared/groups/ProxyGroupBalancer.h"
#include "shared/groups/ProxyGroupCurrentMember.h"

#include <algorithm>
#include <limits>

namespace muvelo {

namespace {

// Groups nest at most this deep below the group being decided.
constexpr int nestingLimit = 8;

} // namespace

ProxyGroupTester::MemberLatency ProxyGroupTester::latency(const OutboundReference& member, const ProxyGroupDTO& group,
                                                          int depth) const {
    std::lock_guard lock(mutex_);
    return latencyLocked(member, group, depth);
}

// A member that is itself a group has no result of its own: it takes the latency of the member
// that group uses now. The recursion passes the nested group along, so the result is looked up
// under the nested group's test URL, not the outer one's. The caller must hold mutex_.
ProxyGroupTester::MemberLatency ProxyGroupTester::latencyLocked(const OutboundReference& member,
                                                                const ProxyGroupDTO& group, int depth) const {
    if (auto id = member.entryID()) {
        if (const ProxyGroupDTO* nested = groupLocked(*id)) {
            // Group members are followed from depth 0 to 7; a ninth group in a row, met at depth
            // 8, counts as failing. This also ends the recursion when groups contain each other.
            if (depth >= nestingLimit) return MemberLatency::failing();
            auto choice = currentChoiceLocked(*nested);
            // A nested group without members can carry nothing, so it counts as failing rather
            // than untested.
            if (!choice) return MemberLatency::failing();
            return latencyLocked(*choice, *nested, depth + 1);
        }
    }
    auto key = resultKeyLocked(member, group);
    // REJECT and IDs found in no index have no key and stay untested, which the fallback rule
    // below tells apart from failing.
    if (!key) return MemberLatency::untested();
    auto stored = results_.find(*key);
    if (stored == results_.end()) return MemberLatency::untested();
    if (!stored->second.result.milliseconds) return MemberLatency::failing();
    return MemberLatency::measured(*stored->second.result.milliseconds);
}

std::optional<OutboundReference> ProxyGroupTester::currentChoice(const ProxyGroupDTO& group) const {
    std::lock_guard lock(mutex_);
    return currentChoiceLocked(group);
}

std::optional<OutboundReference> ProxyGroupTester::currentChoiceLocked(const ProxyGroupDTO& group) const {
    std::optional<OutboundReference> choice;
    if (auto chosen = choices_.find(group.id); chosen != choices_.end()) choice = chosen->second;
    return proxyGroupCurrentMember(group, choice);
}

// Nested groups are followed through choices_, which still holds the previous decision while this
// one is built, so the order of the groups in the snapshot does not change the outcome. A group's
// own selection is not read here; currentChoiceLocked puts it before the tested choice.
ProxyGroupTester::Decision ProxyGroupTester::decideLocked() const {
    Decision decision;
    for (const auto& group : snapshot_.groups) {
        if (group.kind == ProxyGroupKind::select) continue;
        if (group.members.empty()) {
            // An empty candidate list is recorded, not left out, and the group gets no choice.
            if (group.kind == ProxyGroupKind::loadBalance) decision.candidates.insert_or_assign(group.id, std::vector<OutboundReference>{});
            continue;
        }
        std::optional<OutboundReference> choice;
        switch (group.kind) {
        case ProxyGroupKind::select: break;
        case ProxyGroupKind::urlTest: {
            std::optional<OutboundReference> previous;
            if (auto found = choices_.find(group.id); found != choices_.end()) previous = found->second;
            choice = ProxyGroupBalancer::fastestMember(group.members, previous, group.toleranceMilliseconds,
                                   [&](const OutboundReference& member) -> std::optional<std::int64_t> {
                                       auto l = latencyLocked(member, group, 0);
                                       // Failing and untested members look the same to the
                                       // balancer: both have no time.
                                       if (l.kind != MemberLatency::Kind::measured) return std::nullopt;
                                       return l.milliseconds;
                                   });
            break;
        }
        case ProxyGroupKind::fallback: {
            // REJECT carries the group only when every member before it is known to have failed.
            bool allFailed = true;
            for (const auto& member : group.members) {
                if (member.isBlock()) {
                    // With A failing, then REJECT, then B measured, REJECT is chosen and B is not
                    // looked at. With A untested instead, REJECT is passed over and B is chosen.
                    if (!allFailed) continue;
                    choice = member;
                    break;
                }
                const MemberLatency l = latencyLocked(member, group, 0);
                if (l.kind == MemberLatency::Kind::measured) {
                    choice = member;
                    break;
                }
                if (l.kind == MemberLatency::Kind::untested) allFailed = false;
            }
            // Reached when no member is measured and no REJECT was taken, for example A untested
            // and B failing: the first member, A, carries the group.
            if (!choice) choice = group.members.front();
            break;
        }
        case ProxyGroupKind::loadBalance: {
            std::vector<OutboundReference> usable;
            for (const auto& member : group.members)
                if (latencyLocked(member, group, 0).kind == MemberLatency::Kind::measured) usable.push_back(member);
            // With no measured member, all members stay candidates, so the list is not empty and
            // front() below is valid.
            if (usable.empty()) usable = group.members;
            // Copied before the list is moved into the decision on the next line.
            choice = usable.front();
            decision.candidates.insert_or_assign(group.id, std::move(usable));
            break;
        }
        }
        if (choice) decision.choices.insert_or_assign(group.id, *choice);
    }
    return decision;
}

asio::awaitable<void> ProxyGroupTester::recomputeChoices() {
    {
        std::lock_guard lock(mutex_);
        Decision decision = decideLocked();
        // Copied before the decision is moved away; choices_ is thus current even before the rule
        // store has been told.
        choices_ = decision.choices;
        pendingHandOff_ = std::move(decision);
        // Results stored at once decide on several tasks; one of them hands off, always the newest
        // decision, so the rule store never ends on an older choice than the tester's.
        if (handingOff_) co_return;
        handingOff_ = true;
    }
    for (;;) {
        Decision next;
        std::function<asio::awaitable<void>(Choices, Candidates)> apply;
        {
            std::lock_guard lock(mutex_);
            if (!pendingHandOff_) {
                // Cleared under the same lock as the check for a pending decision. Otherwise a
                // decision stored between the two would find the flag still set and nobody left to
                // hand it off.
                handingOff_ = false;
                co_return;
            }
            next = std::move(*pendingHandOff_);
            pendingHandOff_.reset();
            // Copied out so that the call below runs without the lock; a decision made meanwhile
            // replaces the pending one and is picked up by the next round.
            apply = services_.applyGroupTestResults;
        }
        // The pending decision is already taken, so the loop ends through the check above, which
        // clears the flag.
        if (!apply) continue;
        try {
            co_await apply(std::move(next.choices), std::move(next.candidates));
        } catch (...) {
            std::lock_guard lock(mutex_);
            // Left set, the flag would make every later call return early, and the rule store
            // would get no further decision.
            handingOff_ = false;
            throw;
        }
    }
}

} // namespace muvelo
