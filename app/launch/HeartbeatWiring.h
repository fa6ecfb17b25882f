#pragma once

// The data-plane heartbeat bound to the rest of the app: the extension manager, the proxy startup
// service and the IPC heartbeat as its extension, the app's notifier for its notices, logind's sleep
// and wake and the network path monitor as its desktop, and the burst through MuveloCore's local proxy
// (the listener the host reports). Main actor.

#include "app/dashboard/DashboardPageModel.h"
#include "app/health/CoreConditionWatch.h"
#include "app/health/DataPlaneHeartbeat.h"
#include "app/health/DataPlaneTunnelProber.h"

#include <QObject>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

class ActivityLogger;
class ExtensionManager;
class LiveExtensionPlatform;
class HeartbeatService;
class ProxyStartupService;
class UserNotifier;

struct DataPlaneHeartbeatTargets {
    // Probed through the tunnel.
    std::vector<ProbeTarget> burst = ProbeTarget::defaultTargets();
    // Pinged outside it (where pings are refused, the burst's targets are connected to outside it).
    std::vector<std::string> pings = ICMPEchoProbe::defaultHosts();
};

class LiveDataPlaneHeartbeat {
public:
    using Targets = DataPlaneHeartbeatTargets;

    // All outlive it. `platform` is the manager's, asked where MuveloCore's local proxy listens. Without
    // `environment`, the desktop's own: logind and the path monitor.
    LiveDataPlaneHeartbeat(ExtensionManager& manager, LiveExtensionPlatform& platform, ProxyStartupService& startup,
                           HeartbeatService& ipc,
                           ActivityLogger& activity, UserNotifier& notifier, MainActor actor, Targets targets = {},
                           std::unique_ptr<DataPlaneHeartbeat::Environment> environment = nullptr);
    ~LiveDataPlaneHeartbeat();

    DataPlaneHeartbeat& heartbeat() noexcept { return *heartbeat_; }

private:
    std::unique_ptr<DataPlaneHeartbeat::Extension> extension_;
    std::unique_ptr<DataPlaneHeartbeat::Notices> notices_;
    std::unique_ptr<DataPlaneHeartbeat::Environment> environment_;
    std::unique_ptr<DataPlaneTunnelProber::Route> route_;
    std::unique_ptr<DataPlaneHeartbeat> heartbeat_;
};

// The desktop's own: logind's sleep and wake (on the system bus, or the bus at `logindBus`), the
// screen saver's wake and the display's sleep (on the session bus, or the bus at `sessionBus`) and the
// network path monitor.
std::unique_ptr<DataPlaneHeartbeat::Environment> desktopForDataPlaneHeartbeat(
    MainActor actor, std::optional<std::string> logindBus = std::nullopt,
    std::optional<std::string> sessionBus = std::nullopt);

// What the dashboard reads of the heartbeat: whether it backs off (until when) or finds the network
// unreachable, and what the app knows of MuveloCore beside its state (`condition`, when given).
class HeartbeatDashboardHealth final : public DashboardDataPlaneHealth {
public:
    explicit HeartbeatDashboardHealth(DataPlaneHeartbeat& heartbeat, const CoreConditionWatch* condition = nullptr)
        : heartbeat_(heartbeat), condition_(condition) {}
    DashboardHealthReading healthState() override;
    CoreCondition coreCondition() override { return condition_ ? condition_->condition() : CoreCondition{}; }

private:
    DataPlaneHeartbeat& heartbeat_;
    const CoreConditionWatch* condition_;
};

} // namespace muvelo
