/*
 * Turns a wall-clock date into a boot-clock instant by carrying over its distance from now.
 */
#include "shared/traffic/HealthClock.h"

namespace muvelo {

HealthInstant healthInstantOf(Date date, platform::runtime::Clock& clock) {
    const HealthInstant boot = clock.continuousNow();
    const double ago = clock.wallNow().timeIntervalSince(date);
    return healthInstantAfter(boot, -ago);
}

} // namespace muvelo
