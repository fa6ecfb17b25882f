// What the group tester reads of the rule store: the member each group routes through now.

#include "extension/rules/RuleStore.h"

namespace muvelo {

std::unordered_map<UUID, OutboundReference> RuleStore::currentGroupMembers() const {
    std::unordered_map<UUID, OutboundReference> members;
    for (const auto& [id, group] : outbounds_.groups())
        if (auto member = OutboundResolution::currentMember(group, groupChoices_)) members.emplace(id, *member);
    return members;
}

} // namespace muvelo
