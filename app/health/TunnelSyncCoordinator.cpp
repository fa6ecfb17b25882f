/*
 * Turns the extension's state and the main window's visibility into polling intervals for two
 * pollers. Both setters store their input and then reconcile, which touches the pollers only when
 * the wanted cadence differs from the one in force.
 */
#include "app/health/TunnelSyncCoordinator.h"

#include "app/shell/AppLog.h"

#include <cmath>
#include <cstdint>

namespace muvelo {

std::string SyncCadence::label(std::optional<double> interval) {
    if (!interval) return "off";
    return std::to_string(static_cast<std::int64_t>(std::trunc(*interval))) + "s";
}

SyncCadence TunnelSyncCoordinator::wanted(const ExtensionState& state, bool mainWindowVisible) {
    if (state != ExtensionState::running) return {};
    if (mainWindowVisible) return {10.0, 5.0};
    return {30.0, 30.0};
}

void TunnelSyncCoordinator::extensionStateChanged(const ExtensionState& state) {
    extensionState_ = state;
    reconcile();
}

void TunnelSyncCoordinator::setMainWindowVisible(bool visible) {
    mainWindowVisible_ = visible;
    reconcile();
}

void TunnelSyncCoordinator::reconcile() {
    const SyncCadence next = wanted(extensionState_, mainWindowVisible_);
    // A repeated state or visibility ends here, so a running poller is not restarted and does not
    // poll an extra time. While the extension is not running, showing the window also ends here:
    // both cadences are empty.
    if (next == cadence_) return;
    cadence_ = next;
    const auto restart = [](CadencedPoller& poller, std::optional<double> interval) {
        if (poller.isRunning()) poller.stop();
        if (interval) poller.start(*interval);
    };
    restart(stats_, cadence_.statsInterval);
    restart(events_, cadence_.eventsInterval);
    AppLog::ipc().info("Sync cadence: stats=" + SyncCadence::label(cadence_.statsInterval) +
                       " events=" + SyncCadence::label(cadence_.eventsInterval));
}

} // namespace muvelo
