#pragma once

// The services of later subsystems that the extension manager calls: the startup service's start, the
// data-plane heartbeat, the traffic collection before a stop, the kill switch, the user's
// notifications and the question before a downgrade.

#include "app/extension/StartFailureNotice.h"
#include "platform/runtime/Awaitable.h"

#include <string>

namespace muvelo {

// The occasion of the kill switch's filter restore.
enum class FilterRestoreOccasion { appOpened, extensionAvailable, proxyStarted };

// The app's is `LiveExtensionServices` (the launch's wiring); tests give fakes.
class ExtensionServices {
public:
    virtual ~ExtensionServices() = default;

    // The startup service's start through its single flight: a start in flight is joined.
    virtual asio::awaitable<void> startProxy() = 0;
    virtual void startHeartbeat() = 0;
    virtual void stopHeartbeat() = 0;
    // Returns within about 2 s, finished or abandoned.
    virtual asio::awaitable<void> collectTrafficBeforeStop() = 0;

    virtual asio::awaitable<void> restoreFilter(FilterRestoreOccasion occasion) = 0;
    virtual asio::awaitable<void> refreshFilterRouting() = 0;
    // Throws when the filter configuration could not be removed.
    virtual asio::awaitable<void> removeFilterConfiguration() = 0;
    virtual bool filterHeldBackPendingUpgrade() = 0;

    virtual void postProxyRecovered() = 0;
    virtual void postProxyDown(bool automaticStart) = 0;
    virtual void postExtensionTurnedOff() = 0;
    virtual void postExtensionRemoved() = 0;
    virtual void postExtensionNeedsApproval() = 0;
    virtual void postUpgradeRequired() = 0;
    virtual void postStartFailure(const StartFailureNotice& notice) = 0;
    virtual void withdrawUpgradeRequired() = 0;

    // Asked before an installed extension of a newer version is replaced by this copy's older one:
    // true lets the replacement go on. Never asked for an upgrade.
    virtual bool confirmDowngrade(const std::string& installed, const std::string& replacement) = 0;
};

// A manager's services before the app's composition hands it its own: no start ("no startup
// service"), no filter held back, no downgrade confirmed, and nothing done for every other call.
class UnwiredExtensionServices final : public ExtensionServices {
public:
    asio::awaitable<void> startProxy() override;
    void startHeartbeat() override {}
    void stopHeartbeat() override {}
    asio::awaitable<void> collectTrafficBeforeStop() override { co_return; }
    asio::awaitable<void> restoreFilter(FilterRestoreOccasion) override { co_return; }
    asio::awaitable<void> refreshFilterRouting() override { co_return; }
    asio::awaitable<void> removeFilterConfiguration() override { co_return; }
    bool filterHeldBackPendingUpgrade() override { return false; }
    void postProxyRecovered() override {}
    void postProxyDown(bool) override {}
    void postExtensionTurnedOff() override {}
    void postExtensionRemoved() override {}
    void postExtensionNeedsApproval() override {}
    void postUpgradeRequired() override {}
    void postStartFailure(const StartFailureNotice&) override {}
    void withdrawUpgradeRequired() override {}
    bool confirmDowngrade(const std::string&, const std::string&) override { return false; }
};

} // namespace muvelo
