#pragma once

// The app's coexistence monitor over this computer's network state: the app graph holds it, the app
// delegate starts it when launching has finished; it follows the extension's state and the
// network's changes, posts its one notice through the app's notifier and feeds the dashboard's banner.

#include "app/automation/CoexistenceMonitor.h"
#include "app/automation/LiveSystemNetworkState.h"
#include "app/dashboard/CoexistenceBanner.h"

#include <memory>

namespace muvelo {

class ExtensionManager;
class UserNotifier;

class LiveCoexistence final : public CoexistenceBannerSource {
public:
    // The manager, the activity log and the notifier outlive this.
    LiveCoexistence(ExtensionManager& manager, ActivityLogger& activity, UserNotifier& notifier,
                    MainActor actor = MainActor::current());

    CoexistenceMonitor& monitor() noexcept { return monitor_; }
    // Starts watching; a second call does nothing.
    void start();
    // A switch's debounced re-check, once watching.
    void scheduleRecheck() {
        if (started_) monitor_.scheduleRecheck();
    }

    std::vector<Row> visibleConflicts() override;
    void dismiss(const std::string& signature) override;

private:
    // Title and body lines in the interface language chosen now.
    class Notices final : public CoexistenceNotices {
    public:
        explicit Notices(UserNotifier& notifier) : notifier_(notifier) {}
        void post(const std::string& title, const std::string& body) override;
        void withdraw() override;

    private:
        UserNotifier& notifier_;
    };

    ExtensionManager& manager_;
    LiveSystemNetworkState network_;
    Notices notices_;
    CoexistenceMonitor monitor_;
    bool started_ = false;
    bool running_ = false;
};

} // namespace muvelo
