#pragma once

// Finishes the launch once the application object is up, opens the main window on request, and tidies
// up at termination. Main actor only.

#include "app/shell/MainActor.h"
#include "app/window/UserNotificationDelegate.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/Task.h"

#include <memory>
#include <optional>

namespace muvelo {

class AppScenes;
class DesktopNotificationCenter;

class AppDelegate {
public:
    // The answers to notices come from `notifications`, which outlives the delegate.
    AppDelegate(AppScenes& scenes, DesktopNotificationCenter& notifications, MainActor actor = MainActor::current());
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    void applicationDidFinishLaunching();
    void applicationWillTerminate();

    // The answer to a notice's Start or Restart: starts the proxy with nobody watching and reports every
    // outcome as a notice and an activity entry. Never throws.
    asio::awaitable<void> startProxyFromNotification(bool restart);

    // Between two looks at a start that has not settled, and how many looks it gets (about 25 s).
    static constexpr double lookPauseSeconds = 0.1;
    static constexpr int lookLimit = 250;

    // Made with the delegate and kept for the run: where the answers to notices arrive.
    UserNotificationDelegate& notificationDelegate() noexcept { return notificationDelegate_; }

    // The pause before the Wi-Fi monitor starts.
    static constexpr double wifiMonitorDelaySeconds = 1.0;

private:
    AppScenes& scenes_;
    DesktopNotificationCenter& notifications_;
    MainActor actor_;
    UserNotificationDelegate notificationDelegate_;
    platform::runtime::NotificationCenter::Observation openMainWindow_;
    // The delayed start of the Wi-Fi monitor; a quit before it comes cancels it.
    std::optional<platform::runtime::Task<void>> wifiStart_;
};

} // namespace muvelo
