#include "app/launch/Screenshots.h"

#include "app/extension/ExtensionManager.h"
#include "app/launch/AppScenes.h"
#include "app/launch/LaunchAlerts.h"
#include "app/launch/WhatsNew.h"
#include "app/shell/AppLanguage.h"

#include <QAbstractButton>
#include <QPushButton>
#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>

#include <functional>

namespace muvelo {

namespace {

void settle() {
    for (int i = 0; i < 10; ++i) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

bool save(QWidget& widget, const QDir& folder, const QString& name) {
    settle();
    return widget.grab().save(folder.filePath(name + ".png"), "PNG");
}

bool saveAlert(const AlertContent& content, QMessageBox::Icon icon, const QDir& folder, const QString& name) {
    std::unique_ptr<QMessageBox> box = makeAlertBox(icon, content);
    box->show();
    bool saved = save(*box, folder, name);
    box->close();
    return saved;
}

} // namespace

bool saveScreenshots(AppScenes& scenes, const std::string& path) {
    QDir folder(QString::fromStdString(path));
    if (!folder.mkpath(".")) return false;
    bool allSaved = true;
    const std::string chosenBefore = AppLanguage::storedChoice();
    for (AppLanguage::Case language : {AppLanguage::english, AppLanguage::simplifiedChinese}) {
        AppLanguage::setStoredChoice(std::string(AppLanguage::rawValue(language)));
        AppLanguage::applyToApplication();
        const QString suffix = "-" + QString::fromUtf8(AppLanguage::rawValue(language).data());
        scenes.showMainWindow();
        settle();
        // The sheet the window presents at its first showing (What's New on fresh user defaults): the
        // screen's picture, so that the sheet is seen over its window.
        if (WhatsNewView* presented = scenes.whatsNew().sheet()) {
            settle();
            QScreen* screen = QGuiApplication::primaryScreen();
            const QRect area = scenes.mainWindow().frameGeometry().united(presented->frameGeometry());
            allSaved = screen && screen->grabWindow(0, area.x(), area.y(), area.width(), area.height())
                                     .save(folder.filePath("main-window-whats-new" + suffix + ".png"), "PNG") &&
                       allSaved;
            presented->close();
        }
        allSaved = save(scenes.mainWindow(), folder, "main-window" + suffix) && allSaved;

        QMenu& menu = scenes.menuBarMenu();
        menu.adjustSize();
        menu.popup(scenes.mainWindow().geometry().center());
        allSaved = save(menu, folder, "menu-bar-menu" + suffix) && allSaved;
        menu.hide();

        // The tray menu in each state of the extension manager.
        ExtensionManager& manager = ExtensionManager::shared();
        const ExtensionState before = manager.state();
        const std::pair<const char*, ExtensionState> states[] = {
            {"not-installed", ExtensionState::notInstalled},
            {"pending-approval", ExtensionState::pendingApproval},
            {"awaiting-approval", ExtensionState::awaitingApproval()},
            {"installed", ExtensionState::installed},
            {"turned-off", ExtensionState::disabled},
            {"starting", ExtensionState::starting},
            {"running", ExtensionState::running},
            {"stopping", ExtensionState::stopping},
            {"error", ExtensionState::error("Failed to stop the proxy: MuveloCore did not answer the stop within 10 s")},
        };
        for (const auto& [name, state] : states) {
            manager.setState(state);
            menu.adjustSize();
            menu.popup(scenes.mainWindow().geometry().center());
            allSaved = save(menu, folder, QString("menu-extension-") + name + suffix) && allSaved;
            menu.hide();
        }
        manager.setState(before);

        for (bool firstLook : {true, false}) {
            WhatsNewView sheet({FeatureIntroduction::all(), firstLook}, nullptr);
            sheet.show();
            allSaved = save(sheet, folder, (firstLook ? "whats-new-first-look" : "whats-new") + suffix) && allSaved;
            sheet.close();
        }

        struct Alert {
            const char* name;
            AlertContent content;
            QMessageBox::Icon icon;
        };
        const Alert alerts[] = {
            {"alert-newer-version", launchBlockedAlertContent(LaunchBlock::newerVersion({12, 0, 0}), language),
             QMessageBox::Critical},
            {"alert-move-failed", launchBlockedAlertContent(LaunchBlock::failedMove("disk full"), language),
             QMessageBox::Critical},
            {"alert-not-installed", launchBlockedAlertContent(LaunchBlock::notInstalled(), language),
             QMessageBox::Critical},
            {"alert-keep-proxy-running", quitConfirmationContent(language), QMessageBox::Warning},
            {"alert-store-gone", storeGoneAlertContent(language), QMessageBox::Critical},
        };
        for (const Alert& alert : alerts) {
            allSaved = saveAlert(alert.content, alert.icon, folder, alert.name + suffix) && allSaved;
        }
    }
    AppLanguage::setStoredChoice(chosenBefore);
    AppLanguage::applyToApplication();
    return allSaved;
}

} // namespace muvelo
