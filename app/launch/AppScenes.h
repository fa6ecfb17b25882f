#pragma once

// The app's two places: the main window "main", and the menu-bar menu in the system tray where the
// desktop has one (else in the window's own menu). The activation policy follows the main window.

#include <QMainWindow>
#include <QObject>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class QLabel;
class QMenu;
class QSystemTrayIcon;

namespace muvelo {

class MuveloApp;
class WhatsNewPresenter;

enum class ActivationPolicy { regular = 0, accessory = 1 };
enum class TerminateReply { terminateNow, terminateCancel };

// The main window's content until the root view's pages exist.
// Least version: the root view with the sidebar and its pages (main window subsystem) completes it.
class RootView : public QWidget {
    Q_OBJECT
public:
    explicit RootView(const MuveloApp& app, QWidget* parent = nullptr);

protected:
    void changeEvent(QEvent* event) override;

private:
    void retranslate();
    const MuveloApp& app_;
    QLabel* heading_;
    QLabel* note_;
    QLabel* store_;
};

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(const MuveloApp& app);

signals:
    void appeared();
    void disappeared();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    // Closing hides the window; the app goes on running in the tray.
    void closeEvent(QCloseEvent* event) override;
};

class AppScenes : public QObject {
    Q_OBJECT
public:
    // The scenes of `app`. Without a tray the menu-bar menu's actions are in the window's menu.
    AppScenes(const MuveloApp& app, bool trayAvailable);
    ~AppScenes() override;

    MainWindow& mainWindow() noexcept { return *window_; }
    QMenu& menuBarMenu() noexcept { return *menu_; }
    QSystemTrayIcon* trayIcon() noexcept { return tray_; }
    WhatsNewPresenter& whatsNew() noexcept { return *whatsNew_; }
    ActivationPolicy activationPolicy() const noexcept { return policy_; }

    void showMainWindow();
    // A second launch or a reopen request: regular policy, and the main window when none is visible.
    bool answerReopen(bool hasVisibleWindows);
    TerminateReply answerTermination(std::optional<std::uint32_t> quitReason);
    void answerNotification(const std::string& requestIdentifier, const std::string& actionIdentifier);
    // What a notice's Start (false) or Restart (true) runs, in a task of its own: the delegate's routine.
    void setProxyStartFromNotification(std::function<void(bool restart)> start) { startFromNotice_ = std::move(start); }

    void handleMainWindowAppear();
    void handleMainWindowDisappear();

protected:
    // A quit request the application receives goes through the termination answer.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setActivationPolicy(ActivationPolicy policy) { policy_ = policy; }
    void retranslateMenu();
    // "MuveloCore: Running", in the interface language.
    static QString extensionStateText();

    MainWindow* window_;
    QMenu* menu_;
    QSystemTrayIcon* tray_ = nullptr;
    ActivationPolicy policy_ = ActivationPolicy::accessory;
    std::optional<std::uint32_t> sessionQuitReason_;
    std::function<void(bool)> startFromNotice_;
    class LanguageFollower;
    LanguageFollower* follower_;
    WhatsNewPresenter* whatsNew_;
};

// The app's icon, drawn: the menu-bar image and the window icon.
QIcon muveloIcon();

} // namespace muvelo
