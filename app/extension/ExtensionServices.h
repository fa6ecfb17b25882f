#pragma once

// The services of later subsystems that the extension manager calls: the startup service's start, the
// data-plane heartbeat, the traffic collection before a stop, the kill switch, the user's
// notifications and the question before a downgrade. The app's composition sets every one (see
// missing()); a test sets the ones it watches.

#include "app/extension/StartFailureNotice.h"
#include "platform/runtime/Awaitable.h"

#include <functional>
#include <string>
#include <vector>

namespace muvelo {

// The occasion of the kill switch's filter restore.
enum class FilterRestoreOccasion { appOpened, extensionAvailable, proxyStarted };

struct ExtensionServices {
    // The startup service's start through its single flight: a start in flight is joined.
    std::function<asio::awaitable<void>()> startProxy;
    std::function<void()> startHeartbeat;
    std::function<void()> stopHeartbeat;
    // Returns within about 2 s, finished or abandoned.
    std::function<asio::awaitable<void>()> collectTrafficBeforeStop;

    std::function<asio::awaitable<void>(FilterRestoreOccasion)> restoreFilter;
    std::function<asio::awaitable<void>()> refreshFilterRouting;
    // Throws when the filter configuration could not be removed.
    std::function<asio::awaitable<void>()> removeFilterConfiguration;
    std::function<bool()> filterHeldBackPendingUpgrade;

    std::function<void()> postProxyRecovered;
    std::function<void(bool automaticStart)> postProxyDown;
    std::function<void()> postExtensionTurnedOff;
    std::function<void()> postExtensionRemoved;
    std::function<void()> postExtensionNeedsApproval;
    std::function<void()> postUpgradeRequired;
    std::function<void(const StartFailureNotice&)> postStartFailure;
    std::function<void()> withdrawUpgradeRequired;

    // Asked before an installed extension of a newer version is replaced by this copy's older one:
    // true lets the replacement go on. Never asked for an upgrade.
    std::function<bool(const std::string& installed, const std::string& replacement)> confirmDowngrade;

    // The names of the hooks left unset.
    std::vector<std::string> missing() const;
};

} // namespace muvelo
