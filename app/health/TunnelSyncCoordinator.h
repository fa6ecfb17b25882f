#pragma once

// Paces the two pollers of the extension: off unless the extension runs, every 10 s (statistics) and
// 5 s (events) while the main window is on screen, every 30 s while it is hidden. A change of the
// wanted cadence restarts both pollers, each of which polls at once. Main actor.

#include "app/extension/ExtensionState.h"
#include "app/health/SyncCadence.h"

namespace muvelo {

class TunnelSyncCoordinator {
public:
    // Both pollers outlive the coordinator.
    TunnelSyncCoordinator(CadencedPoller& stats, CadencedPoller& events) : stats_(stats), events_(events) {}

    // Each state the extension manager publishes, the current one first.
    void extensionStateChanged(const ExtensionState& state);
    void setMainWindowVisible(bool visible);
    const SyncCadence& cadence() const noexcept { return cadence_; }

    // The cadence the state and the window's visibility call for.
    static SyncCadence wanted(const ExtensionState& state, bool mainWindowVisible);

private:
    void reconcile();

    CadencedPoller& stats_;
    CadencedPoller& events_;
    ExtensionState extensionState_ = ExtensionState::notInstalled;
    bool mainWindowVisible_ = false;
    SyncCadence cadence_;
};

} // namespace muvelo
