/*
 * Builds the main window and the menu-bar menu over the app's configuration and keeps them in step
 * with the signals of the extension manager, the core condition and the outbound directory.
 * MainWindow makes its root view when shown and reports showing and hiding as signals; AppScenes
 * answers these by setting the activation policy and telling the health service whether the window
 * is visible. answerTermination reads that policy to choose between closing the window and ending
 * the app. Quit events reach it through an event filter on the application, which the destructor
 * removes before it deletes the window and the menu.
 */
#include "app/launch/AppScenes.h"

#include "app/launch/HealthWiring.h"

#include "app/configuration/ConfigurationSwitchService.h"
#include "app/entities/OutboundDirectory.h"
#include "app/extension/ExtensionManager.h"
#include "app/extension/IPCClient.h"
#include "app/launch/AppWiring.h"
#include "app/launch/AppGraph.h"
#include "app/launch/LaunchAlerts.h"
#include "app/launch/MuveloApp.h"
#include "app/launch/QuitFlow.h"
#include "app/launch/StatusNotifierTray.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/LaunchStepLog.h"
#include "app/shell/SingleInstance.h"
#include "app/shell/StopSignals.h"
#include "app/window/MenuBarManager.h"
#include "app/window/MenuBarView.h"
#include "app/window/RootView.h"
#include "app/window/UserNotificationDelegate.h"
#include "app/window/UserNotifier.h"
#include "platform/notifications/DesktopNotifier.h"
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/NotificationCenter.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFont>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QSessionManager>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

namespace muvelo {

// Only stores the factory: no root view exists until the first showEvent, so a window that is
// built but not shown costs no root view.
MainWindow::MainWindow(std::function<RootView*()> makeRoot) : makeRoot_(std::move(makeRoot)) {
    setObjectName("main");
    setWindowTitle(QStringLiteral("Muvelo"));
    setWindowIcon(muveloIcon());
    resize(RootView::defaultWidth, RootView::defaultHeight);
    if (QScreen* screen = QApplication::primaryScreen()) {
        // Needs the resize above, since rect() gives the current size. With an available area of
        // 1920x1080 at the origin and a window of 1000x700, the centres are (959, 539) and (499,
        // 349), so the window moves to (460, 190).
        move(screen->availableGeometry().center() - rect().center());
    }
}

// Makes a root view only when none is held, so a show event that follows a mere hide keeps the
// present one. The signals keep an order: rootViewMade comes once the root is the central widget,
// and appeared comes last, when rootView() already answers with it.
void MainWindow::showEvent(QShowEvent* event) {
    // A window opened (again) gets its root view before it is on screen.
    if (root_ == nullptr && makeRoot_) {
        root_ = makeRoot_();
        setCentralWidget(root_);
        emit rootViewMade(root_);
    }
    QMainWindow::showEvent(event);
    emit appeared();
}

// On a close this runs after closeEvent, so rootView() is already null when the slots of
// disappeared run; on a plain hide the root is still there.
void MainWindow::hideEvent(QHideEvent* event) {
    QMainWindow::hideEvent(event);
    emit disappeared();
}

// Accepts every close and detaches the root view. Clearing root_ is what makes the next showEvent
// call the factory again; the window object itself stays.
void MainWindow::closeEvent(QCloseEvent* event) {
    event->accept();
    // The next opening starts a new root view; the app goes on running.
    if (root_ != nullptr) {
        RootView* closed = root_;
        root_ = nullptr;
        // takeCentralWidget() hands ownership back from the main window, so the root has to be
        // deleted here. deleteLater() puts that off until control returns to the event loop,
        // because the close may have been started from a widget inside the root.
        takeCentralWidget();
        closed->deleteLater();
    }
}

// Follows the stored interface language: the notices' action titles are registered again in it.
class AppScenes::LanguageFollower : public QObject {
public:
    // The scenes are the QObject parent, so the follower is deleted with them, after the
    // destructor's body has deleted the menu it watches.
    explicit LanguageFollower(AppScenes& scenes) : QObject(&scenes), scenes_(scenes) {}

protected:
    // Installed on the menu, which receives LanguageChange like other top-level widgets. The event
    // is passed on through the base class, so the menu still handles it itself.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::LanguageChange) scenes_.languageChanged();
        return QObject::eventFilter(watched, event);
    }

private:
    AppScenes& scenes_;
};

// The members are initialised in the order the header declares them, configuration_ first. The
// root factory captures this but runs at the first showing, by which time the menu and its view
// exist.
AppScenes::AppScenes(const MuveloApp& app, bool trayAvailable)
    : configuration_(app.configuration()), window_(new MainWindow([this] {
          RootView* root = new RootView(liveRootViewServices(MainActor::current(), configuration_), configuration_.activity(),
                                        MainActor::current());
          registersMainWindowOpener(root);
          return root;
      })),
      menu_(new QMenu()), follower_(new LanguageFollower(*this)) {
    // Closing then merely hides the window. window_ stays valid for the next opening and is
    // deleted in the destructor.
    window_->setAttribute(Qt::WA_DeleteOnClose, false);
    menu_->setObjectName("menuBarMenu");
    menuView_ = new MenuBarView(*menu_, configuration_.menuBar(), liveMenuBarServices(*this, MainActor::current()));
    // The sidebar lists subscriptions and policy groups while there are some.
    connect(&configuration_.outbounds(), &OutboundDirectorySource::directoryChanged, this, [this] {
        // There is no root while the window is closed, and a root can be without pages; in both
        // cases there is no sidebar to refresh.
        if (RootView* root = window_->rootView(); root != nullptr && root->pages() != nullptr) {
            root->pages()->refreshSidebarPages();
        }
    });
    connect(&configuration_.switches(), &ConfigurationSwitchService::activeConfigurationChanged,
            &configuration_.menuBar(), &MenuBarManager::refresh);
    // What MuveloCore and its tunnel are doing, as the extension manager publishes it: the tray's tool tip,
    // and the menu's entries that read it (and the statistics of the IPC client).
    ExtensionManager& manager = configuration_.extensionManager();
    connect(&manager, &ExtensionManager::stateChanged, this, &AppScenes::updateTrayToolTip);
    connect(&manager, &ExtensionManager::isFirstStateCheckPendingChanged, this, &AppScenes::updateTrayToolTip);
    // The braced list deduces one pointer type, so a signal added here must have the same
    // signature as the others; one that differs needs a connect of its own.
    for (auto signal : {&ExtensionManager::stateChanged, &ExtensionManager::needsUpgradeChanged,
                        &ExtensionManager::isFirstStateCheckPendingChanged}) {
        connect(&manager, signal, menuView_, &MenuBarView::servicesChanged);
    }
    connect(&manager.ipc(), &IPCClient::statsChanged, menuView_, &MenuBarView::servicesChanged);
    // A silent MuveloCore, a network away and a stalled data path show in the tray and the menu as on
    // the dashboard, whether or not the window is open.
    connect(&configuration_.coreCondition(), &CoreConditionWatch::changed, this, &AppScenes::updateTrayToolTip);
    connect(&configuration_.coreCondition(), &CoreConditionWatch::changed, menuView_, &MenuBarView::servicesChanged);
    if (trayAvailable) {
        tray_ = new QSystemTrayIcon(this);
        // Runs before show() so that the tray icon already has its picture and text when it
        // appears.
        updateTrayToolTip();
        // The tray icon does not take ownership of the menu, and neither does addMenu() in the
        // other branch; menu_ is deleted in the destructor in both cases.
        tray_->setContextMenu(menu_);
        tray_->show();
    } else {
        // In a menu bar the menu needs a title to be seen and opened. tray_ stays null in this
        // branch, which turns updateTrayToolTip() into a no-op.
        menu_->setTitle(QStringLiteral("Muvelo"));
        window_->menuBar()->addMenu(menu_);
    }
    // The quit shortcut of the window, whether the tray or the window's menu bar holds the menu (whose
    // items are rebuilt on every change and carry no shortcut).
    auto* quitInWindow = new QAction(window_);
    quitInWindow->setObjectName("quitShortcut");
    quitInWindow->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quitInWindow->setShortcutContext(Qt::WindowShortcut);
    connect(quitInWindow, &QAction::triggered, this, [this] { confirmQuit(liveQuitServices(configuration_.extensionManager(), configuration_.extensionPlatform())); });
    // A window shortcut takes effect only once its action belongs to a widget of that window, so
    // making the action with the window as parent is not enough.
    window_->addAction(quitInWindow);
    menu_->installEventFilter(follower_);
    connect(window_, &MainWindow::appeared, this, &AppScenes::handleMainWindowAppear);
    connect(window_, &MainWindow::disappeared, this, &AppScenes::handleMainWindowDisappear);
    // A filter on the application object sees the events of the other objects in its thread too,
    // which is why eventFilter() compares the watched object first.
    qApp->installEventFilter(this);
    // The desktop session is ending: its quit is never held up.
    connect(qApp, &QGuiApplication::commitDataRequest, this,
            [this](QSessionManager&) { sessionQuitReason_ = quitReasonCode("rlgo"); });
}

// The order matters. The filter goes first so that no event reaches half-destroyed scenes. The
// tray icon, a child of this object, is destroyed after this body and must let go of the menu
// before that is deleted. The window goes before the menu its menu bar may show.
AppScenes::~AppScenes() {
    qApp->removeEventFilter(this);
    if (tray_ != nullptr) tray_->setContextMenu(nullptr);
    delete window_;
    delete menu_;
}

// Calling it again changes nothing, as the first StopSignals is kept until the scenes are
// destroyed.
void AppScenes::endOnStopSignals() {
    if (stopSignals_) return;
    stopSignals_ = std::make_unique<StopSignals>([](int) {
        // Has to precede quit(): the Quit event that follows goes through answerTermination(),
        // which looks at this flag before the policy and would otherwise close the window and
        // cancel.
        allowTermination() = true;
        QCoreApplication::quit();
    });
}

void AppScenes::languageChanged() {
    configuration_.notifier().registerCategories();
    updateTrayToolTip();
}

// The first branch that matches wins, so their order is a ranking. With the core running, silent
// and the network away, the text speaks of not responding, not of the network. The condition's
// flags count only in the running state; a stopped core with networkAway set shows its plain state
// name.
QString AppScenes::extensionStateText() const {
    const ExtensionManager& manager = configuration_.extensionManager();
    const ExtensionState& state = manager.state();
    const CoreCondition& condition = configuration_.coreCondition().condition();
    const bool running = state == ExtensionState::running;
    QString shown;
    if (manager.isFirstStateCheckPending()) {
        // The state before the first check is a placeholder, not a finding.
        shown = AppLanguage::localizedForCurrentChoice("Checking\u2026");
    } else if (manager.coreStoppedOutside()) {
        // Ranked as well: a core that does not answer is named before one systemd restarts, and
        // that before one that ended without word. The last text is what remains when none of the
        // three holds.
        shown = AppLanguage::localizedForCurrentChoice(manager.coreNotAnswering()       ? "Not Responding \u2014 the window says how to restart it"
                                                       : manager.coreRestartsItself()   ? "Ended \u2014 systemd starts it again"
                                                       : manager.coreEndedWithoutWord() ? "Failed outside the app \u2014 Start it in the window"
                                                                                        : "Stopped outside the app \u2014 Start it in the window");
    } else if (running && condition.notResponding && configuration_.extensionManager().platform().hostIsRoots()) {
        // Root's MuveloCore is not the app's to end and start again: the window names the command that does.
        shown = AppLanguage::localizedForCurrentChoice("Not Responding \u2014 the window says how to restart it");
    } else if (running && condition.notResponding) {
        shown = AppLanguage::localizedForCurrentChoice(condition.restarting
                                                           ? "Not Responding \u2014 Muvelo is restarting it"
                                                           : "Not Responding \u2014 Muvelo restarts it if it stays silent");
    } else if (running && condition.networkAway) {
        shown = AppLanguage::localizedForCurrentChoice("Waiting for the Network");
    } else if (running && condition.stalled) {
        shown = AppLanguage::localizedForCurrentChoice("Traffic Processing Stalled");
    } else if (state.is(ExtensionState::Case::error)) {
        // Only the word "Error" is translated; the message is appended as the state holds it.
        shown = AppLanguage::localizedForCurrentChoice("Error") + ": " + QString::fromStdString(state.message());
    } else {
        shown = AppLanguage::localizedForCurrentChoice(state.displayName());
    }
    return QStringLiteral("MuveloCore: ") + shown;
}

// Sets text and icon together from the same readings, so the signals that can change either one
// are connected to this method. Without a tray it does nothing.
void AppScenes::updateTrayToolTip() {
    if (tray_ == nullptr) return;
    tray_->setToolTip(QStringLiteral("Muvelo \u2014 ") + extensionStateText());
    const ExtensionManager& manager = configuration_.extensionManager();
    tray_->setIcon(muveloIcon(appIconState(manager.state(), manager.coreStoppedOutside(), configuration_.coreCondition().condition())));
}

void AppScenes::showMainWindow() {
    setActivationPolicy(ActivationPolicy::regular);
    // The registered opener is used only while the window has a root view. Before the first
    // showing and after a close there is none, so show() is called directly and showEvent makes
    // the root.
    if (const std::function<void()>& opener = mainWindowOpener(); opener && window_->rootView() != nullptr) {
        opener();
    } else {
        window_->show();
        window_->raise();
    }
    window_->activateWindow();
}

bool AppScenes::answerReopen(bool hasVisibleWindows) {
    // Set even when a window is visible, so that the next quit request is answered as for an app
    // in the foreground.
    setActivationPolicy(ActivationPolicy::regular);
    if (!hasVisibleWindows) showMainWindow();
    return true;
}

// Checks run from the strongest reason to the weakest: an allowed termination, a system quit, then
// the policy. With the window open and the policy regular, a first quit closes the window, sets
// accessory and cancels; a second one finds accessory and ends the app.
TerminateReply AppScenes::answerTermination(std::optional<std::uint32_t> quitReason) {
    if (allowTermination()) return TerminateReply::terminateNow;
    // Updates come from the package manager: no update session of our own can be in progress.
    if (isSystemQuitReason(quitReason)) return TerminateReply::terminateNow;
    if (policy_ != ActivationPolicy::regular) return TerminateReply::terminateNow;
    if (window_->isVisible()) window_->close();
    // Closing a visible window already leads here through handleMainWindowDisappear(). The
    // explicit call covers a regular policy with no visible window, where a quit would otherwise
    // be cancelled each time.
    setActivationPolicy(ActivationPolicy::accessory);
    return TerminateReply::terminateCancel;
}

void AppScenes::answerNotification(const std::string& requestIdentifier, const std::string& actionIdentifier) {
    answerNotification(requestIdentifier, actionIdentifier, std::optional<UUID>());
}

void AppScenes::answerNotification(const std::string& requestIdentifier, const std::string& actionIdentifier,
                                   const std::optional<UUID>& entry) {
    const std::optional<UserNotificationKind> kind = userNotificationKindFromRequestIdentifier(requestIdentifier);
    if (actionIdentifier == "RESTART_PROXY" || actionIdentifier == "START_PROXY") {
        // Handled before the notice's kind matters, and without opening the window. Until
        // setProxyStartFromNotification() has supplied a routine, the action has no effect.
        if (startFromNotice_) startFromNotice_(actionIdentifier == "RESTART_PROXY");
        return;
    }
    const bool clicked = actionIdentifier == platform::notifications::defaultActionKey;
    if (clicked && kind == UserNotificationKind::updateAvailable) {
        // Updates come from the package manager: the click brings the app forward, with nothing to check.
        showMainWindow();
        return;
    }
    // Dismissals and unknown actions end here; what follows is for the open action and for a click
    // on the notice itself.
    if (actionIdentifier != "OPEN_APP" && !clicked) return;
    const OutboundDirectory& directory = configuration_.outbounds().directory();
    // The predicate lets the destination depend on whether the notice's entry is still in the
    // directory, as a notice can be answered long after it was shown.
    const std::optional<NavigationItem> page = UserNotificationDelegate::destination(
        kind, entry, [&directory](const UUID& id) { return directory.nodes.contains(id); });
    auto& center = platform::runtime::NotificationCenter::defaultCenter();
    // The page is posted before the window is asked to open. A notice with another destination, or
    // none, posts just openMainWindow.
    if (page == NavigationItem::policyGroups) center.post({"selectPolicyGroups", {}});
    if (page == NavigationItem::proxies) center.post({"selectProxies", {}});
    if (page == NavigationItem::dashboard) center.post({"selectDashboard", {}});
    center.post({"openMainWindow", {}});
}

void AppScenes::handleMainWindowAppear() {
    setActivationPolicy(ActivationPolicy::regular);
    // The sync coordinator polls at the visible window's cadence (the heartbeat runs from the launch on,
    // window or not).
    LaunchStepLog::record("TunnelSyncCoordinator.reevaluate window visible");
    configuration_.health().setMainWindowVisible(true);
    LaunchStepLog::record("ProxyGroupStatusStore.start");
    // Called at each appearance, and by the main window's services as well, so
    // startGroupStatuses() has to bear repeated calls.
    configuration_.startGroupStatuses();
}

// Undoes the visibility and the policy of the appearance; the group statuses started there are
// left running.
void AppScenes::handleMainWindowDisappear() {
    LaunchStepLog::record("TunnelSyncCoordinator.reevaluate window hidden");
    configuration_.health().setMainWindowVisible(false);
    setActivationPolicy(ActivationPolicy::accessory);
}

bool AppScenes::eventFilter(QObject* watched, QEvent* event) {
    if (watched == qApp && event->type() == QEvent::Quit) {
        if (answerTermination(sessionQuitReason_) == TerminateReply::terminateCancel) {
            // Refusing takes both steps: ignore() marks the quit as declined for its sender, and
            // returning true keeps the event from the application's own handler. A terminateNow
            // answer falls through, and Qt ends the event loop.
            event->ignore();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

} // namespace muvelo
