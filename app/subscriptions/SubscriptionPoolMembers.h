#pragma once

// The outbound directory's view of the subscription pools: each subscription's nodes, in pool order.

#include "app/proxies/OutboundDirectory.h"
#include "app/subscriptions/SubscriptionPool.h"

namespace muvelo {

class SubscriptionPoolMembers final : public OutboundDirectory::SubscriptionMembers {
public:
    std::vector<Member> members(const platform::store::ModelObject& subscription) const override {
        std::vector<Member> members;
        for (const SubscriptionPool::Node& node : SubscriptionPool::read(subscription).nodes) members.push_back({node.id, node.name});
        return members;
    }
};

} // namespace muvelo
