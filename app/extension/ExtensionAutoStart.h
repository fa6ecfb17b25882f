#pragma once

// The start at launch for one extension manager: the watcher attached, when the user asked for it, to
// the manager's published values and the network path; what it reports told to the activity log and
// the user; its connections dropped when it finishes. The manager owns it. Main actor only.

#include "app/extension/AutoStartWatcher.h"
#include "app/extension/ExtensionPlatform.h"
#include "app/extension/ExtensionState.h"
#include "platform/runtime/Task.h"

#include <QMetaObject>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

namespace platform::defaults {
class UserDefaults;
}

class ExtensionManager;

// It is its watcher's services, over the manager.
class ExtensionAutoStart final : private AutoStartServices {
public:
    // The manager outlives it.
    explicit ExtensionAutoStart(ExtensionManager& manager);
    ~ExtensionAutoStart() override;
    ExtensionAutoStart(const ExtensionAutoStart&) = delete;
    ExtensionAutoStart& operator=(const ExtensionAutoStart&) = delete;

    // Once, when `defaults` holds "autoStartExtension": follows the manager's state, upgrade need and
    // state knowledge and the network path, and begins once the launch's recovery is answered.
    void attach(platform::defaults::UserDefaults& defaults);
    bool attached() const noexcept { return attached_; }
    // Attached, and its watcher may still start the proxy.
    bool mayStillStart();
    AutoStartWatcher& watcher();

private:
    ExtensionState state() override;
    bool stateKnown() override;
    bool needsUpgrade() override;
    bool upgradeUnderWay() override;
    void install() override;
    bool installUnderWay() override;
    asio::awaitable<void> start() override;
    asio::awaitable<void> waitForRunning() override;
    std::optional<std::string> startFailureDetails() override;
    void report(const AutoStartWatcher::Report& report) override;
    void finalized(const std::string& outcome) override;
    Date now() override;
    void armDeadlineTimer(double seconds) override;

    ExtensionManager& manager_;
    std::shared_ptr<ExtensionAutoStart*> self_;
    std::vector<QMetaObject::Connection> connections_;
    PlatformObservation networkMonitor_;
    std::optional<platform::runtime::Task<void>> deadlineTimer_;
    bool attached_ = false;
    std::unique_ptr<AutoStartWatcher> watcher_;
    // The combined value of the subscription last passed on.
    struct Inputs {
        ExtensionState state;
        bool needsUpgrade = false;
        bool stateKnown = false;
        friend bool operator==(const Inputs&, const Inputs&) = default;
    };
    std::optional<Inputs> lastInputs_;
};

} // namespace muvelo
