#pragma once

// The extension manager's services bound to the rest of the app: the startup service's start, the
// heartbeat, the user's notices through the app's notifier, and, until their own parts exist, least
// versions of the kill switch and the traffic collection (each noted in LeastVersionCalls). Main actor.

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
class LiveConfiguration;

class LiveExtensionServices : public ProxyDataPlane, public KillSwitchFilter, public ExtensionNotices,
                              public DowngradeQuestion {
public:
    // All outlive the services.
    LiveExtensionServices(ProxyStartupService& startup, HeartbeatService& heartbeat, TrafficCollector& traffic,
                          UserNotifier& notifier);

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
    // The filter's restores, rewrites and removal go to `coordinator` (which outlives the services).
    void joinKillSwitch(KillSwitchCoordinator& coordinator) noexcept { killSwitch_ = &coordinator; }
    void leaveKillSwitch(const KillSwitchCoordinator& coordinator) noexcept {
        if (killSwitch_ == &coordinator) killSwitch_ = nullptr;
    }

private:
    ProxyStartupService& startup_;
    HeartbeatService& heartbeat_;
    TrafficCollector& traffic_;
    UserNotifier& notifier_;
    KillSwitchCoordinator* killSwitch_ = nullptr;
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

// The configuration's manager with the live services over the configuration's parts.
void wireExtensionManager(LiveConfiguration& configuration);

// The question before a newer MuveloCore is replaced by this copy's older one.
bool confirmExtensionDowngrade(const std::string& installed, const std::string& replacement);

} // namespace muvelo
