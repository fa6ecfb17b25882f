#pragma once

// Header-only; include as "tests/support/LocalProbeTargets.h". Where an app a test makes sends its
// data-plane heartbeat: a listener on this machine's loopback that takes each connection and closes
// it, pinged at its address, in place of the public hosts the app probes by default. One for the
// process, kept until it exits, as the apps the tests keep for the process may still probe it.

#include "app/launch/HeartbeatWiring.h"
#include "tests/support/LocalProbeListener.h"

namespace muvelo::testsupport {

// The heartbeat's targets, all on the process's one loopback listener.
inline DataPlaneHeartbeatTargets localProbeTargets() {
    DataPlaneHeartbeatTargets targets;
    targets.burst = {ProbeTarget{"127.0.0.1", localProbeListener().port(), "local"}};
    targets.pings = {"127.0.0.1"};
    return targets;
}

} // namespace muvelo::testsupport
