#pragma once

// What each status report of the tunnel does for one extension manager: the published state, the
// session's flags, the heartbeat, the diagnosis of a rejected start, the stop of a tunnel of another
// build and the hand-over of every drop to the silent restart's teardown decision; the wait for a
// settled stop. The manager owns it. Main actor only.

#include "app/extension/ExtensionPlatform.h"
#include "app/extension/ExtensionStartFailure.h"
#include "app/extension/ExtensionState.h"
#include "platform/runtime/Awaitable.h"

#include <memory>
#include <optional>

namespace muvelo {

class CoreResponsiveness;
class ExtensionManager;
struct PendingExtensionRequest;
struct TunnelSessionState;

class ExtensionTunnelStatus {
public:
    // The manager, its session, its pending request and its responsiveness outlive it.
    ExtensionTunnelStatus(ExtensionManager& manager, TunnelSessionState& session, const PendingExtensionRequest& pending,
                          CoreResponsiveness& responsiveness);
    ~ExtensionTunnelStatus();
    ExtensionTunnelStatus(const ExtensionTunnelStatus&) = delete;
    ExtensionTunnelStatus& operator=(const ExtensionTunnelStatus&) = delete;

    // One status the tunnel reported.
    void handle(VPNStatus status);
    // The published state a status leads to from `current`; none when the status is transient there.
    static std::optional<ExtensionState> mappedState(VPNStatus status, const ExtensionState& current, bool sessionActive);
    // The state from the configuration in hand's status; not installed without one.
    void refreshFromTunnel();
    // The state once it leaves stopping; none at the deadline.
    asio::awaitable<std::optional<ExtensionState>> waitForStopToSettle(double timeout);

private:
    void connected();
    asio::awaitable<void> diagnoseRejectedStart(ExtensionStartAttempt attempt);

    ExtensionManager& manager_;
    TunnelSessionState& session_;
    const PendingExtensionRequest& pending_;
    CoreResponsiveness& responsiveness_;
    std::shared_ptr<ExtensionTunnelStatus*> self_;
};

} // namespace muvelo
