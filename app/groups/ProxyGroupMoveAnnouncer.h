#pragma once

// The app's announcer of policy-group switches: a fastest or fallback group that notifies on change and
// is not pinned is told to the user through the notifier, with the names the editing service gives.

#include "app/entities/ProxyGroupProfile.h"
#include "app/groups/ProxyGroupStatusStore.h"
#include "app/window/UserNotifier.h"
#include "platform/store/ModelContext.h"

#include <optional>

namespace muvelo {

class ProxyGroupMoveAnnouncer final : public ProxyGroupStatusStore::Announcer {
public:
    // Both outlive the announcer.
    ProxyGroupMoveAnnouncer(platform::store::ModelContext& context, UserNotifier& notifier) : context_(context), notifier_(notifier) {}

    bool shouldAnnounce(const ProxyGroupStatusStore::Move& move) override;
    void announce(const ProxyGroupStatusStore::Move& move) override;

    // The stored group with this id; none when there is none or the read fails.
    static std::optional<ProxyGroupProfile> groupProfile(const UUID& id, platform::store::ModelContext& context);

private:
    platform::store::ModelContext& context_;
    UserNotifier& notifier_;
};

} // namespace muvelo
