/*
 * Picks the symbol name for one member: the two built-in targets are settled first, then the id is
 * looked up in the directory and its kind chooses the symbol.
 */
#include "app/groups/ProxyGroupMemberLook.h"

namespace muvelo {

const char* proxyGroupMemberSymbol(const OutboundReference& member, const OutboundDirectory& directory) {
    if (member.isDirect()) return "arrow.right";
    if (member.isBlock()) return "nosign";
    const auto id = member.entryID();
    const OutboundDirectory::Entry* entry = id ? directory.entryWithID(*id) : nullptr;
    // Subscriptions are tried only when the first look-up finds nothing; an id unknown to both
    // takes the proxy symbol.
    if (!entry && id) entry = directory.subscriptionWithID(*id);
    if (!entry) return "server.rack";
    switch (entry->kind.kind) {
    case ProxyEntryKind::proxy: return "server.rack";
    case ProxyEntryKind::direct: return "network";
    case ProxyEntryKind::group: return "square.stack.3d.up";
    case ProxyEntryKind::subscription: return "tray.and.arrow.down";
    case ProxyEntryKind::unrecognized: return "server.rack";
    }
    return "server.rack";
}

} // namespace muvelo
