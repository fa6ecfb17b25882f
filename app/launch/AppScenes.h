#pragma once

// The app's two places: the main window "main", and the menu-bar menu in the system tray where the
// desktop has one (else in the window's own menu). The activation policy follows the main window.

#include "app/shell/AppIcon.h"

#include <QMainWindow>
#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QMenu;
class QSystemTrayIcon;

namespace muvelo {

class MenuBarView;
class AppGraph;
class MuveloApp;
class RootView;
class StopSignals;
class UUID;

enum class ActivationPolicy { regular = 0, accessory = 1 };
enum class TerminateReply { terminateNow, terminateCancel };

// The window scene "main". Each time it opens after a close it gets a fresh root view, which decides again
// what it shows; closing it lets the root view go and keeps the app running in the tray.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(std::function<RootView*()> makeRoot);
    // The content shown now; none while the window is closed.
    RootView* rootView() const noexcept { return root_; }

signals:
    void appeared();
    void disappeared();
    void rootViewMade(RootView* root);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    std::function<RootView*()> makeRoot_;
    RootView* root_ = nullptr;
};

class AppScenes : public QObject {
    Q_OBJECT
public:
    // The scenes of `app`, over its live configuration. Without a tray the menu-bar menu's actions are in
    // the window's menu.
    AppScenes(const MuveloApp& app, bool trayAvailable);
    ~AppScenes() override;

    AppGraph& configuration() const noexcept { return configuration_; }
    MainWindow& mainWindow() noexcept { return *window_; }
    QMenu& menuBarMenu() noexcept { return *menu_; }
    MenuBarView& menuBarView() noexcept { return *menuView_; }
    QSystemTrayIcon* trayIcon() noexcept { return tray_; }
    ActivationPolicy activationPolicy() const noexcept { return policy_; }

    void showMainWindow();
    // A second launch or a reopen request: regular policy, and the main window when none is visible.
    bool answerReopen(bool hasVisibleWindows);
    TerminateReply answerTermination(std::optional<std::uint32_t> quitReason);
    // From now on SIGTERM, SIGINT and SIGHUP end the event loop whatever the window shows: a quit
    // ordered from outside is not held up as a user's is, so the termination steps after the loop run.
    void endOnStopSignals();
    // The answer to a notice: its page and the main window, the proxy's start or restart, the update
    // check, or nothing (a dismissal).
    void answerNotification(const std::string& requestIdentifier, const std::string& actionIdentifier);
    void answerNotification(const std::string& requestIdentifier, const std::string& actionIdentifier,
                            const std::optional<UUID>& entry);
    // What a notice's Start (false) or Restart (true) runs, in a task of its own: the delegate's routine.
    void setProxyStartFromNotification(std::function<void(bool restart)> start) { startFromNotice_ = std::move(start); }

    void handleMainWindowAppear();
    void handleMainWindowDisappear();
    // "MuveloCore: Running" (or what is true of it instead: not responding, waiting for the network,
    // stalled, stopped or failed outside the app), in the interface language: the tray's tool tip after
    // the app's name.
    QString extensionStateText() const;

protected:
    // A quit request the application receives goes through the termination answer.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setActivationPolicy(ActivationPolicy policy) { policy_ = policy; }
    void languageChanged();
    // The tray icon's tool tip: "Muvelo — MuveloCore: Running", in the interface language.
    void updateTrayToolTip();

    AppGraph& configuration_;
    MainWindow* window_;
    QMenu* menu_;
    MenuBarView* menuView_ = nullptr;
    QSystemTrayIcon* tray_ = nullptr;
    ActivationPolicy policy_ = ActivationPolicy::accessory;
    std::optional<std::uint32_t> sessionQuitReason_;
    std::function<void(bool)> startFromNotice_;
    std::unique_ptr<StopSignals> stopSignals_;
    class LanguageFollower;
    LanguageFollower* follower_;
};

} // namespace muvelo
