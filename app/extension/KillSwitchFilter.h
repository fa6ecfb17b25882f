#pragma once

// The kill switch's content filter, as the extension manager keeps it in step with the extension.

#include "platform/runtime/Awaitable.h"

namespace muvelo {

// The occasion of the kill switch's filter restore.
enum class FilterRestoreOccasion { appOpened, extensionAvailable, proxyStarted };

// The app's is `LiveExtensionServices` (the launch's wiring); tests give fakes.
class KillSwitchFilter {
public:
    virtual ~KillSwitchFilter() = default;

    virtual asio::awaitable<void> restoreFilter(FilterRestoreOccasion occasion) = 0;
    virtual asio::awaitable<void> refreshFilterRouting() = 0;
    // Throws when the filter configuration could not be removed.
    virtual asio::awaitable<void> removeFilterConfiguration() = 0;
    virtual bool filterHeldBackPendingUpgrade() = 0;
};

// Before the app's composition hands the manager its own: no filter, so none held back and nothing done.
class UnwiredKillSwitchFilter final : public KillSwitchFilter {
public:
    asio::awaitable<void> restoreFilter(FilterRestoreOccasion) override { co_return; }
    asio::awaitable<void> refreshFilterRouting() override { co_return; }
    asio::awaitable<void> removeFilterConfiguration() override { co_return; }
    bool filterHeldBackPendingUpgrade() override { return false; }
};

} // namespace muvelo
