/*
 * Connects the scenes to the desktop's notices and runs the app's steps at both ends of the event
 * loop. Answers to notices go to the scenes, which hand a requested proxy start back to this
 * object, where it runs as its own task and ends in an activity entry. The terminate step takes
 * back the window observer and the pending Wi-Fi start that the finishing step set up.
 */
#include "app/launch/AppDelegate.h"

#include "app/activity/ActivityLogger.h"
#include "app/extension/ExtensionManager.h"
#include "app/extension/UnwatchedStart.h"
#include "app/launch/ExtensionWiring.h"
#include "app/launch/AppScenes.h"
#include "app/launch/AppGraph.h"
#include "app/launch/DiagnosticsWiring.h"
#include "app/shell/LaunchStepLog.h"
#include "app/launch/CoexistenceWiring.h"
#include "app/store/LaunchRecoveryHold.h"
#include "app/window/DesktopNotificationCenter.h"
#include "app/window/UserNotifier.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/runtime/Task.h"

namespace muvelo {

using platform::runtime::NotificationCenter;

AppDelegate::AppDelegate(AppScenes& scenes, DesktopNotificationCenter& notifications, MainActor actor)
    : scenes_(scenes), notifications_(notifications), actor_(actor),
      notificationDelegate_(
          [&scenes](const std::string& identifier, const std::string& action, std::optional<UUID> entry) {
              scenes.answerNotification(identifier, action, entry);
          },
          actor) {
    // The scenes' handler is a plain call while the start is a coroutine, so the start is spawned
    // on the main actor and the handler returns without waiting for its outcome.
    scenes_.setProxyStartFromNotification([this](bool restart) {
        platform::runtime::Task<void>::spawn(actor_.executor(),
                                             [this, restart] { return startProxyFromNotification(restart); });
    });
}

AppDelegate::~AppDelegate() {
    // The handler captures this delegate and the scenes live longer (AppLaunch resets the delegate
    // first), so leaving it set would let a later answer call into a destroyed object.
    scenes_.setProxyStartFromNotification(nullptr);
}

void AppDelegate::applicationDidFinishLaunching() {
    // The stored look was applied as the graph's settings were made (there is no analytics client on this
    // platform, and updates come from the package manager). The crash context starts with the app's health wiring.
    LaunchStepLog::record("AppearanceMode.apply");
    notificationDelegate_.install(notifications_, platform::defaults::UserDefaults::standard());
    scenes_.configuration().notifier().registerCategories();
    scenes_.configuration().coexistence().start();
    auto& clock = actor_.clock();
    LiveAutomation* automation = &scenes_.configuration().automation();
    // The handle is kept so that termination can cancel the wait. The sleep is the one suspension
    // point: once it is over, the start follows directly and a later cancel no longer holds it
    // back.
    wifiStart_ = platform::runtime::Task<void>::spawn(actor_.executor(), [&clock, automation]() -> asio::awaitable<void> {
        co_await platform::runtime::sleepFor(platform::runtime::Seconds(wifiMonitorDelaySeconds),
                                             platform::runtime::ClockKind::continuous, clock);
        LaunchStepLog::record("WiFiMonitorService.startMonitoring");
        automation->start();
    });
    // Registered before the recovery check below, whose own request travels through this
    // notification and would otherwise find no observer.
    openMainWindow_ = NotificationCenter::defaultCenter().addObserver(
        "openMainWindow", actor_.executor(), [this](const platform::runtime::Notification&) { scenes_.showMainWindow(); });
    if (scenes_.configuration().recoveryHold().isHeld()) {
        // asio::post never runs its handler inside the call, so the window opens on a later turn
        // of the main actor.
        asio::post(actor_.executor(), [] { NotificationCenter::defaultCenter().post({"openMainWindow", {}}); });
        scenes_.configuration().notifier().notifyConfigurationRecovery();
    }
}

asio::awaitable<void> AppDelegate::startProxyFromNotification(bool restart) {
    auto& clock = actor_.clock();
    UnwatchedStart start{std::make_shared<LiveUnwatchedStartServices>(scenes_.configuration().extensionManager(), clock,
                                                                      platform::runtime::Seconds(lookPauseSeconds)),
                         lookLimit};
    // A value is the failure's text and an empty optional means success. `restart` plays no part
    // in the run itself; it only picks the wording of the entry below.
    const std::optional<std::string> failure = co_await start.run();
    ActivityLogger& activity = scenes_.configuration().activity();
    if (failure) {
        activity.record(ActivityLogLevel::error, ActivityLogCategory::extension,
                        restart ? "Proxy Restart Failed" : "Proxy Start Failed", *failure, clock.wallNow());
    } else {
        activity.record(ActivityLogLevel::info, ActivityLogCategory::extension,
                        restart ? "Proxy Restart Requested" : "Proxy Start Requested",
                        restart ? "User tapped Restart Proxy from notification" : "User tapped Start Proxy from notification",
                        clock.wallNow());
    }
}

void AppDelegate::applicationWillTerminate() {
    openMainWindow_.remove();
    // Empty if the finishing step never ran.
    if (wifiStart_) wifiStart_->cancel();
    scenes_.configuration().diagnostics().collector().shutdown();
    // A completed uninstall finishes as the application quits (the settings' uninstall service).
    LaunchStepLog::record("UninstallService.finishIfCompleted");
}

} // namespace muvelo
