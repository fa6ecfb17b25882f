/*
 * Gives the dashboard the coordinator's held-app count and a change subscription that lasts as
 * long as the returned pointer.
 */
#include "app/killswitch/KillSwitchDashboardReading.h"

#include "app/killswitch/KillSwitchCoordinator.h"

namespace muvelo {

std::optional<int> KillSwitchDashboardReading::heldAppCount() {
    const int held = coordinator_.heldAppCount();
    // Zero becomes no value, so a returned count is at least 1.
    if (held < 1) return std::nullopt;
    return held;
}

std::shared_ptr<void> KillSwitchDashboardReading::followChanges(std::function<void()> changed) {
    auto* connection = new QMetaObject::Connection(
        QObject::connect(&coordinator_, &KillSwitchCoordinator::stateChanged, &coordinator_, std::move(changed)));
    // The last copy's release disconnects the slot.
    return std::shared_ptr<void>(connection, [](QMetaObject::Connection* held) {
        QObject::disconnect(*held);
        delete held;
    });
}

} // namespace muvelo
