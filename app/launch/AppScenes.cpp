#include "app/launch/AppScenes.h"

#include "app/extension/ExtensionManager.h"
#include "app/launch/LaunchAlerts.h"
#include "app/launch/MuveloApp.h"
#include "app/launch/WhatsNew.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/LeastVersionCalls.h"
#include "app/shell/SingleInstance.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/NotificationCenter.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFont>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QScreen>
#include <QSessionManager>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

namespace muvelo {

namespace {

QString tr(std::string_view key) {
    return AppLanguage::localizedForCurrentChoice(key);
}

QString storeStatus(const MuveloApp& app) {
    using Outcome = PersistenceStack::Outcome;
    switch (app.openedStore().outcome.kind) {
    case Outcome::opened: return tr("Opened");
    case Outcome::inMemory: return tr("In memory: changes this session will not be saved");
    case Outcome::recoveredWithFreshStore:
    case Outcome::replacedUnexpectedly: return tr("Replaced");
    }
    return {};
}

} // namespace

QIcon muveloIcon() {
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(0x2f, 0x6f, 0xde));
    painter.setPen(Qt::NoPen);
    painter.drawRoundedRect(QRectF(4, 4, 56, 56), 14, 14);
    painter.setPen(QPen(Qt::white, 6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPolyline(QPolygonF({QPointF(16, 46), QPointF(16, 18), QPointF(32, 36), QPointF(48, 18), QPointF(48, 46)}));
    painter.end();
    return QIcon(pixmap);
}

RootView::RootView(const MuveloApp& app, QWidget* parent)
    : QWidget(parent), app_(app), heading_(new QLabel(this)), note_(new QLabel(this)), store_(new QLabel(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(12);
    QFont font = heading_->font();
    font.setPointSizeF(font.pointSizeF() * 1.6);
    font.setBold(true);
    heading_->setFont(font);
    layout->addWidget(heading_);
    layout->addWidget(note_);
    layout->addWidget(store_);
    layout->addStretch(1);
    retranslate();
}

void RootView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QWidget::changeEvent(event);
}

void RootView::retranslate() {
    heading_->setText(QStringLiteral("Muvelo"));
    note_->setText(tr("The app's pages are not built yet."));
    store_->setText(tr("Configuration store") + ": " + storeStatus(app_));
}

MainWindow::MainWindow(const MuveloApp& app) {
    setObjectName("main");
    setWindowTitle(QStringLiteral("Muvelo"));
    setWindowIcon(muveloIcon());
    setCentralWidget(new RootView(app, this));
    resize(860, 646);
    if (QScreen* screen = QApplication::primaryScreen()) {
        move(screen->availableGeometry().center() - rect().center());
    }
}

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    emit appeared();
}

void MainWindow::hideEvent(QHideEvent* event) {
    QMainWindow::hideEvent(event);
    emit disappeared();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    event->accept();
}

// Sets the menu's texts again when the language changes (a QMenu's actions get no event of their own).
class AppScenes::LanguageFollower : public QObject {
public:
    explicit LanguageFollower(AppScenes& scenes) : QObject(&scenes), scenes_(scenes) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::LanguageChange) scenes_.retranslateMenu();
        return QObject::eventFilter(watched, event);
    }

private:
    AppScenes& scenes_;
};

AppScenes::AppScenes(const MuveloApp& app, bool trayAvailable)
    : window_(new MainWindow(app)), menu_(new QMenu()), follower_(new LanguageFollower(*this)) {
    window_->setAttribute(Qt::WA_DeleteOnClose, false);
    // The menu-bar menu. Least version: the menu-bar view's status, proxy and configuration items
    // complete it.
    menu_->setObjectName("menuBarMenu");
    // What MuveloCore and its tunnel are doing, as the extension manager publishes it.
    QAction* extensionState = menu_->addAction(QString());
    extensionState->setObjectName("extensionState");
    extensionState->setEnabled(false);
    connect(&ExtensionManager::shared(), &ExtensionManager::stateChanged, this, &AppScenes::retranslateMenu);
    menu_->addSeparator();
    QAction* open = menu_->addAction(QString());
    open->setObjectName("openMuvelo");
    connect(open, &QAction::triggered, this, &AppScenes::showMainWindow);
    menu_->addSeparator();
    QAction* quit = menu_->addAction(QString());
    quit->setObjectName("quitMuvelo");
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    connect(quit, &QAction::triggered, this, [] { confirmQuit(); });
    if (trayAvailable) {
        tray_ = new QSystemTrayIcon(muveloIcon(), this);
        tray_->setToolTip(QStringLiteral("Muvelo"));
        tray_->setContextMenu(menu_);
        tray_->show();
        // The quit shortcut of the window, where the tray holds the menu.
        auto* quitInWindow = new QAction(window_);
        quitInWindow->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
        connect(quitInWindow, &QAction::triggered, this, [] { confirmQuit(); });
        window_->addAction(quitInWindow);
    } else {
        menu_->setTitle(QStringLiteral("Muvelo"));
        window_->menuBar()->addMenu(menu_);
    }
    retranslateMenu();
    menu_->installEventFilter(follower_);
    window_->installEventFilter(follower_);
    connect(window_, &MainWindow::appeared, this, &AppScenes::handleMainWindowAppear);
    // What's New waits while a store recovery is still to be answered at launch.
    // Least version: the main window's navigation selects the sheet's page.
    whatsNew_ = new WhatsNewPresenter(
        *window_, platform::defaults::UserDefaults::standard(),
        [](NavigationItem page) { LeastVersionCalls::record("AppNavigation.select " + std::to_string(int(page))); },
        PersistenceStack::pendingRecovery().has_value(), this);
    connect(window_, &MainWindow::appeared, whatsNew_, &WhatsNewPresenter::start);
    connect(window_, &MainWindow::disappeared, this, &AppScenes::handleMainWindowDisappear);
    qApp->installEventFilter(this);
    // The desktop session is ending: its quit is never held up.
    connect(qApp, &QGuiApplication::commitDataRequest, this,
            [this](QSessionManager&) { sessionQuitReason_ = quitReasonCode("rlgo"); });
}

AppScenes::~AppScenes() {
    qApp->removeEventFilter(this);
    if (tray_ != nullptr) tray_->setContextMenu(nullptr);
    delete window_;
    delete menu_;
}

QString AppScenes::extensionStateText() {
    const ExtensionState& state = ExtensionManager::shared().state();
    QString shown;
    if (state.is(ExtensionState::Case::error)) {
        shown = AppLanguage::localizedForCurrentChoice("Error") + ": " + QString::fromStdString(state.message());
    } else {
        shown = AppLanguage::localizedForCurrentChoice(state.displayName());
    }
    return QStringLiteral("MuveloCore: ") + shown;
}

void AppScenes::retranslateMenu() {
    if (tray_ != nullptr) tray_->setToolTip(QStringLiteral("Muvelo \u2014 ") + extensionStateText());
    for (QAction* action : menu_->actions()) {
        if (action->objectName() == "extensionState") action->setText(extensionStateText());
        if (action->objectName() == "openMuvelo") action->setText(tr("Open Muvelo"));
        if (action->objectName() == "quitMuvelo") action->setText(tr("Quit Muvelo"));
    }
}

void AppScenes::showMainWindow() {
    setActivationPolicy(ActivationPolicy::regular);
    window_->show();
    window_->raise();
    window_->activateWindow();
}

bool AppScenes::answerReopen(bool hasVisibleWindows) {
    setActivationPolicy(ActivationPolicy::regular);
    if (!hasVisibleWindows) showMainWindow();
    return true;
}

TerminateReply AppScenes::answerTermination(std::optional<std::uint32_t> quitReason) {
    if (allowTermination()) return TerminateReply::terminateNow;
    // Updates come from the package manager: no update session of our own can be in progress.
    if (isSystemQuitReason(quitReason)) return TerminateReply::terminateNow;
    if (policy_ != ActivationPolicy::regular) return TerminateReply::terminateNow;
    if (window_->isVisible()) window_->close();
    setActivationPolicy(ActivationPolicy::accessory);
    return TerminateReply::terminateCancel;
}

void AppScenes::answerNotification(const std::string& requestIdentifier, const std::string& actionIdentifier) {
    std::string kind = requestIdentifier.substr(0, requestIdentifier.find('#'));
    if (actionIdentifier == "RESTART_PROXY" || actionIdentifier == "START_PROXY") {
        if (startFromNotice_) startFromNotice_(actionIdentifier == "RESTART_PROXY");
        return;
    }
    if (actionIdentifier == "default" && kind == "updateAvailable") {
        LeastVersionCalls::record("AppDelegate.requestUpdateCheck");
        return;
    }
    if (actionIdentifier != "OPEN_APP" && actionIdentifier != "default") return;
    // Least version: the notice's page (notificationDestination over the outbound directory) completes it.
    platform::runtime::NotificationCenter::defaultCenter().post({"openMainWindow", {}});
}

void AppScenes::handleMainWindowAppear() {
    setActivationPolicy(ActivationPolicy::regular);
    // Least version: each of these services completes its own step.
    for (const char* step : {"TunnelSyncCoordinator.reevaluate window visible", "DataPlaneHeartbeat.start",
                             "CoexistenceMonitor.start", "ProxyHealthMonitor.start", "ProxyGroupStatusStore.start"}) {
        LeastVersionCalls::record(step);
    }
}

void AppScenes::handleMainWindowDisappear() {
    LeastVersionCalls::record("TunnelSyncCoordinator.reevaluate window hidden");
    setActivationPolicy(ActivationPolicy::accessory);
}

bool AppScenes::eventFilter(QObject* watched, QEvent* event) {
    if (watched == qApp && event->type() == QEvent::Quit) {
        if (answerTermination(sessionQuitReason_) == TerminateReply::terminateCancel) {
            event->ignore();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

} // namespace muvelo
