#pragma once

// The requests that install, replace and remove MuveloCore, for one extension manager: what the app
// submits, the platform's answers, and the start of the proxy again after an upgrade. The manager owns
// it; it reads and sets the manager through its public face. Main actor only.

#include "platform/provider/SystemExtension.h"
#include "platform/runtime/Awaitable.h"

#include <memory>

namespace muvelo {

class ExtensionManager;

// The request under way and what an upgrade leaves for after it: the one state the requests set and
// start and stop, the tunnel's status and the silent restart read.
struct PendingExtensionRequest {
    enum class Action { none, install, uninstall, reinstall, upgrade };

    Action action = Action::none;
    // The upgrade under way was started by the app itself, not asked for.
    bool upgradeIsAutomatic = false;
    // The tunnel ran when the upgrade began: start it again once the new extension is in.
    bool resumeProxyAfterUpgrade = false;
    // The old tunnel's teardown has not been reported since the upgrade began.
    bool awaitingUpgradeTeardown = false;
    bool proxyResumeInFlight = false;
    // One automatic upgrade per process.
    bool autoUpgradeTried = false;

    bool any() const noexcept { return action != Action::none; }
    bool upgrading() const noexcept { return action == Action::upgrade; }
    // The upgrade ended without a new extension to start the proxy on.
    void dropUpgrade() noexcept { upgradeIsAutomatic = resumeProxyAfterUpgrade = awaitingUpgradeTeardown = false; }
};

class ExtensionRequests {
public:
    using Action = PendingExtensionRequest::Action;

    // The manager and its pending state outlive it.
    ExtensionRequests(ExtensionManager& manager, PendingExtensionRequest& pending);
    ~ExtensionRequests();

    void requestInstall();
    // The launch's own ask: as requestInstall(), but root's MuveloCore installed for this user that does not
    // answer is only read (shown as it is and waited for): the administrator's password that starts it
    // again is asked by the user's own Start, never by a launch.
    void requestInstallAtLaunch();
    // The install of the system host that transparent capture and the kill switch need, where the app
    // runs its own MuveloCore with the local proxy: the platform's requests go to the system host first.
    void requestSystemHostInstall();
    // `action` is uninstall or reinstall.
    void requestUninstall(Action action);
    void requestUpgrade(bool automatic);
    // Replaces an extension that is not this build's once per process; true when it asked.
    bool upgradeAutomaticallyIfNeeded();
    void restartProxyAfterUpgrade();

private:
    void install(bool atLaunch);
    class Delegate;

    void submit(std::shared_ptr<platform::provider::SystemExtensionRequest> request);
    asio::awaitable<void> restartAfterUpgradeTask();
    void requestFinished(const platform::provider::SystemExtensionRequest& request, platform::provider::RequestResult result);
    void requestFailed(const platform::provider::SystemExtensionRequest& request, const platform::provider::ProviderError& error);
    void requestNeedsUserApproval(const platform::provider::SystemExtensionRequest& request);
    platform::provider::ReplacementAction replacementAction(const platform::provider::ExtensionProperties& existing,
                                                            const platform::provider::ExtensionProperties& replacement);

    ExtensionManager& manager_;
    PendingExtensionRequest& pending_;
    std::shared_ptr<ExtensionRequests*> self_;
    std::shared_ptr<Delegate> delegate_;
};

} // namespace muvelo
