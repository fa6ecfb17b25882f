#pragma once

// The outbound directory's view of the subscription pools: each subscription's nodes, in pool order.

#include "app/entities/OutboundDirectory.h"
#include "app/entities/SubscriptionPool.h"

namespace muvelo {

class SubscriptionPoolMembers final : public OutboundDirectory::SubscriptionMembers {
public:
    std::vector<Member> members(const platform::store::ModelObject& subscription) const override {
        std::vector<Member> members;
        for (const SubscriptionPool::Member& member : SubscriptionProfile::of(subscription).pool().members) {
            members.push_back({member.id, member.name});
        }
        return members;
    }
};

} // namespace muvelo
