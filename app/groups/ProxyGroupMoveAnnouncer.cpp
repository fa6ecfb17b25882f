/*
 * Looks up the moved group afresh for both the decision and the telling, since nothing is kept
 * between the two calls.
 */
#include "app/groups/ProxyGroupMoveAnnouncer.h"

#include "app/groups/ProxyGroupEditingService.h"
#include "app/store/ConfigurationSchema.h"
#include "platform/store/Predicate.h"

namespace muvelo {

// Goes through the stored groups by id. A std::exception from the read ends as none, so a failed
// read means silence instead of an error in the caller.
std::optional<ProxyGroupProfile> ProxyGroupMoveAnnouncer::groupProfile(const UUID& id, platform::store::ModelContext& context) {
    try {
        for (ProxyGroupProfile& group : ProxyGroupProfile::fetchAll(context)) {
            if (group.id() == id) return group;
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

bool ProxyGroupMoveAnnouncer::shouldAnnounce(const ProxyGroupStatusStore::Move& move) {
    const auto group = groupProfile(move.groupID, context_);
    if (!group) return false;
    const auto settings = group->settings();
    if (!settings) return false;
    if (settings->kind != ProxyGroupKind::urlTest && settings->kind != ProxyGroupKind::fallback) return false;
    // An automatic group with a selection is pinned and stays silent.
    return settings->notifiesOnChange && !settings->selection;
}

void ProxyGroupMoveAnnouncer::announce(const ProxyGroupStatusStore::Move& move) {
    const auto group = groupProfile(move.groupID, context_);
    if (!group) return;
    // The new member's name goes before the old one's.
    notifier_.notifyProxyGroupChanged(move.groupID, move.previousFailed, group->name(),
                                      ProxyGroupEditingService::memberName(move.to, context_),
                                      ProxyGroupEditingService::memberName(move.from, context_));
}

} // namespace muvelo
