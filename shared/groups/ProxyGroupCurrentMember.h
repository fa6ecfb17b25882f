#pragma once

// The member a policy group routes through now, in one place for the rule store and the group tester.
// A selection counts only while it is still one of the group's members, and so does a tested choice:
// after an edit that drops a member, neither keeps pointing at it.

#include "shared/model/OutboundReference.h"
#include "shared/model/ProxyGroupDTO.h"

#include <optional>

namespace muvelo {

bool proxyGroupHasMember(const ProxyGroupDTO& group, const OutboundReference& member);

// The group's selection while it is one of its members; none otherwise.
std::optional<OutboundReference> proxyGroupPinnedMember(const ProxyGroupDTO& group);

// The pinned member; else, for a kind other than select, `choice` while it is one of the members; else
// the first member; none for a group without members.
std::optional<OutboundReference> proxyGroupCurrentMember(const ProxyGroupDTO& group,
                                                         const std::optional<OutboundReference>& choice);

} // namespace muvelo
