#pragma once

// How a group's member is drawn wherever members are listed (the group sheet, the member picker): the
// symbol of its kind.

#include "app/entities/OutboundDirectory.h"
#include "shared/model/OutboundReference.h"

namespace muvelo {

// "arrow.right" for DIRECT, "nosign" for REJECT; an outbound by its kind: a proxy "server.rack", a
// direct entry "network", a group "square.stack.3d.up", a subscription "tray.and.arrow.down"; a node,
// an outbound of another kind and one that is gone "server.rack".
const char* proxyGroupMemberSymbol(const OutboundReference& member, const OutboundDirectory& directory);

} // namespace muvelo
