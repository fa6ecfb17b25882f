#pragma once

// The desktop app's launch as main() runs it: MuveloCore's host beside the app, the activity log, the
// recovery hold and the extension manager over them, the configuration over the manager, the launch
// services, the app, its scenes and delegate. Made after the application object and the user defaults;
// the event loop is the caller's, so a whole-app test can drive the same app through its widgets.

#include "app/activity/ActivityLogger.h"
#include "app/extension/LiveExtensionPlatform.h"
#include "app/launch/AppDelegate.h"
#include "app/launch/AppScenes.h"
#include "app/launch/HeartbeatWiring.h"
#include "app/launch/LiveLaunchServices.h"
#include "app/launch/MuveloApp.h"
#include "app/launch/StatusNotifierTray.h"
#include "app/shell/MainActor.h"
#include "app/store/LaunchRecoveryHold.h"
#include "app/window/DesktopNotificationCenter.h"

#include <QApplication>

#include <memory>
#include <string>

namespace muvelo {

class ExtensionManager;
class AppGraph;
class UserNotifier;

class AppLaunch {
public:
    // `coreExecutable` is the MuveloCore this copy's host starts (with the local source), unless a system
    // host answers at `systemHostSocket` for this user: the app then drives that one. `probeTargets`:
    // where the data-plane heartbeat connects and pings. `actor`: the main actor the app runs on, and the
    // clock its pages tell the time by.
    AppLaunch(QApplication& application, const std::string& coreExecutable, const std::string& systemHostSocket,
              bool trayAvailable, DataPlaneHeartbeatTargets probeTargets = {}, MainActor actor = MainActor::current());
    AppLaunch(const AppLaunch&) = delete;
    AppLaunch& operator=(const AppLaunch&) = delete;
    ~AppLaunch();

    // The launch for use rather than pictures: the panel's tray, MuveloCore's host asked for where this
    // copy has one, the main window shown.
    void openForUse();
    // What runs once the event loop has ended.
    void terminate();

    ExtensionManager& extensionManager() noexcept { return *manager_; }
    AppGraph& configuration() noexcept { return *configuration_; }
    MuveloApp& app() noexcept { return *app_; }
    AppScenes& scenes() noexcept { return *scenes_; }
    AppDelegate& delegate() noexcept { return *delegate_; }
    StatusNotifierTray* panelTray() noexcept { return panelTray_.get(); }

private:
    std::string coreExecutable_;
    // Made in this order, each over the ones before it.
    ActivityLogger activity_;
    LaunchRecoveryHold recoveryHold_;
    LiveExtensionPlatform extensionPlatform_;
    std::unique_ptr<ExtensionManager> manager_;
    DesktopNotificationCenter notificationCenter_;
    std::unique_ptr<UserNotifier> notifier_;
    std::unique_ptr<AppGraph> configuration_;
    std::unique_ptr<LiveLaunchServices> services_;
    std::unique_ptr<MuveloApp> app_;
    std::unique_ptr<AppScenes> scenes_;
    std::unique_ptr<AppDelegate> delegate_;
    std::unique_ptr<StatusNotifierTray> panelTray_;
};

} // namespace muvelo
