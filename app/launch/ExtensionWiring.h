#pragma once

// The extension manager's services bound to the rest of the app: the startup service's start, the
// heartbeat, the traffic collection before a stop, the kill switch's filter and the user's notices
// through the app's notifier. Main actor.

#include "app/extension/DowngradeQuestion.h"
#include "app/extension/ExtensionNotices.h"
#include "app/extension/KillSwitchFilter.h"
#include "app/extension/ProxyDataPlane.h"
#include "app/extension/UnwatchedStart.h"
#include "platform/runtime/Clock.h"

#include <memory>
#include <string>

namespace muvelo {

class ExtensionManager;
class ProxyStartupService;
class HeartbeatService;
class KillSwitchCoordinator;
class TrafficCollector;
class UserNotifier;
class AppGraph;

class LiveExtensionServices : public ProxyDataPlane, public KillSwitchFilter, public ExtensionNotices,
                              public DowngradeQuestion {
public:
    // All outlive the services; the filter's restores, rewrites and removal go to `killSwitch` until
    // leaveKillSwitch.
    LiveExtensionServices(ProxyStartupService& startup, HeartbeatService& heartbeat, TrafficCollector& traffic,
                          UserNotifier& notifier, KillSwitchCoordinator& killSwitch);

    asio::awaitable<void> startProxy() override;
    void startHeartbeat() override;
    void stopHeartbeat() override;
    asio::awaitable<void> collectTrafficBeforeStop() override;
    asio::awaitable<void> restoreFilter(FilterRestoreOccasion occasion) override;
    asio::awaitable<void> refreshFilterRouting() override;
    asio::awaitable<void> removeFilterConfiguration() override;
    bool filterHeldBackPendingUpgrade() override;
    // The user's notices, through the notifier given.
    void postProxyRecovered() override;
    void postProxyDown(bool automaticStart) override;
    void postExtensionTurnedOff() override;
    void postExtensionRemoved() override;
    void postExtensionNeedsApproval() override;
    void postUpgradeRequired() override;
    void postStartFailure(const StartFailureNotice& notice) override;
    void withdrawUpgradeRequired() override;
    bool confirmDowngrade(const std::string& installed, const std::string& replacement) override;
    // For a task that outlives the kill switch: the filter is not touched from now on.
    void leaveKillSwitch() noexcept { killSwitch_ = nullptr; }

private:
    ProxyStartupService& startup_;
    HeartbeatService& heartbeat_;
    TrafficCollector& traffic_;
    UserNotifier& notifier_;
    KillSwitchCoordinator* killSwitch_;
};

// The start nobody watches over the manager: its published values, the start through its services
// and the user's notices; looks `pause` apart on `clock` (continuous).
class LiveUnwatchedStartServices final : public UnwatchedStartServices {
public:
    // Both outlive the services.
    LiveUnwatchedStartServices(ExtensionManager& manager, platform::runtime::Clock& clock,
                               platform::runtime::Seconds pause = platform::runtime::Seconds(0.1));

    ExtensionState state() override;
    bool stateKnown() override;
    bool needsUpgrade() override;
    std::optional<ExtensionStartFailure> lastStartFailure() override;
    asio::awaitable<void> start() override;
    void notify(const StartFailureNotice& notice) override;
    asio::awaitable<void> look() override;

private:
    ExtensionManager& manager_;
    platform::runtime::Clock& clock_;
    platform::runtime::Seconds pause_;
};

// The question before a newer MuveloCore is replaced by this copy's older one.
bool confirmExtensionDowngrade(const std::string& installed, const std::string& replacement);

} // namespace muvelo
