/*
 * Rebuilds one CoreCondition from the current state of the responsiveness watcher and the
 * heartbeat whenever either signals, and emits changed only when the result differs. The
 * constructor ends with one update so the sources' present state counts too.
 */
#include "app/health/CoreConditionWatch.h"

#include "app/extension/CoreResponsiveness.h"
#include "app/health/DataPlaneHeartbeat.h"

namespace muvelo {

CoreConditionWatch::CoreConditionWatch(const CoreResponsiveness& answers, DataPlaneHeartbeat& heartbeat)
    : answers_(answers), heartbeat_(heartbeat) {
    connect(&answers_, &CoreResponsiveness::silentChanged, this, &CoreConditionWatch::update);
    connect(&heartbeat_, &DataPlaneHeartbeat::healthStateChanged, this, &CoreConditionWatch::update);
    connect(&heartbeat_, &DataPlaneHeartbeat::networkPathChanged, this, &CoreConditionWatch::update);
    update();
}

void CoreConditionWatch::update() {
    const HealthState& health = heartbeat_.healthState();
    CoreCondition now;
    now.notResponding = answers_.silent();
    now.restarting = health.is(HealthState::Case::confirmedBroken) || health.is(HealthState::Case::recovering);
    // No path update yet reads as none, which is not equal to false, so an unknown path does not
    // count as away.
    now.networkAway = heartbeat_.networkPathSatisfied() == false;
    now.stalled = health.is(HealthState::Case::backoff);
    if (now == condition_) return;
    condition_ = now;
    emit changed();
}

} // namespace muvelo
