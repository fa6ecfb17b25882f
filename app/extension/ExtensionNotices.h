#pragma once

// The user's notices of the extension and the proxy that the extension manager posts and withdraws.

#include "app/extension/StartFailureNotice.h"

namespace muvelo {

// The app's is `LiveExtensionServices` (the launch's wiring, through the app's notifier); tests give fakes.
class ExtensionNotices {
public:
    virtual ~ExtensionNotices() = default;

    virtual void postProxyRecovered() = 0;
    virtual void postProxyDown(bool automaticStart) = 0;
    virtual void postExtensionTurnedOff() = 0;
    virtual void postExtensionRemoved() = 0;
    virtual void postExtensionNeedsApproval() = 0;
    virtual void postUpgradeRequired() = 0;
    virtual void postStartFailure(const StartFailureNotice& notice) = 0;
    virtual void withdrawUpgradeRequired() = 0;
};

// Before the app's composition hands the manager its own: nobody told.
class UnwiredExtensionNotices final : public ExtensionNotices {
public:
    void postProxyRecovered() override {}
    void postProxyDown(bool) override {}
    void postExtensionTurnedOff() override {}
    void postExtensionRemoved() override {}
    void postExtensionNeedsApproval() override {}
    void postUpgradeRequired() override {}
    void postStartFailure(const StartFailureNotice&) override {}
    void withdrawUpgradeRequired() override {}
};

} // namespace muvelo
