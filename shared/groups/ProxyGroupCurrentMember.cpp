/*
 * Picks a group's member in three steps, pin, tested choice, first member, where a reference that
 * is no longer a member falls through to the next step.
 */
#include "shared/groups/ProxyGroupCurrentMember.h"

#include <algorithm>

namespace muvelo {

bool proxyGroupHasMember(const ProxyGroupDTO& group, const OutboundReference& member) {
    return std::find(group.members.begin(), group.members.end(), member) != group.members.end();
}

std::optional<OutboundReference> proxyGroupPinnedMember(const ProxyGroupDTO& group) {
    if (group.selection && proxyGroupHasMember(group, *group.selection)) return group.selection;
    return std::nullopt;
}

std::optional<OutboundReference> proxyGroupCurrentMember(const ProxyGroupDTO& group,
                                                         const std::optional<OutboundReference>& choice) {
    if (auto pinned = proxyGroupPinnedMember(group)) return pinned;
    // With members A and B, a selection of C and a choice of B, a urlTest group gives B but a
    // select group gives A.
    if (group.kind != ProxyGroupKind::select && choice && proxyGroupHasMember(group, *choice)) return choice;
    if (group.members.empty()) return std::nullopt;
    return group.members.front();
}

} // namespace muvelo
