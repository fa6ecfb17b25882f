#include "app/launch/LaunchAlerts.h"

#include "app/shell/AppLog.h"
#include "app/shell/WindowLookup.h"
#include "app/uikit/Alert.h"
#include "app/uikit/PlainAlertText.h"
#include "platform/runtime/MainQueue.h"
#include "platform/system/AppInstance.h"

#include <QAbstractButton>
#include <QPushButton>
#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QUrl>
#include <QWidget>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace muvelo {

namespace {

QString text(std::string_view key, AppLanguage::Case language) {
    return AppLanguage::localized(key, language);
}

// Runs a modal alert of `content` and returns the index of the button pressed (-1 for none).
int runAlert(QMessageBox::Icon icon, const AlertContent& content) {
    std::vector<QAbstractButton*> buttons;
    std::unique_ptr<QMessageBox> box = makeAlertBox(icon, content, &buttons);
    box->exec();
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        if (box->clickedButton() == buttons[i]) return int(i);
    }
    return -1;
}

std::string quotedList(const std::vector<std::string>& items) {
    std::string list = "[";
    for (std::size_t i = 0; i < items.size(); ++i) list += (i ? ", \"" : "\"") + items[i] + "\"";
    return list + "]";
}

} // namespace

std::unique_ptr<QMessageBox> makeAlertBox(QMessageBox::Icon icon, const AlertContent& content,
                                          std::vector<QAbstractButton*>* buttons) {
    AlertSpec spec{icon, content.message, content.informativeText, {}, 0};
    for (const QString& title : content.buttons) spec.buttons.push_back({title});
    if (content.cancelButton && *content.cancelButton < spec.buttons.size()) {
        spec.buttons[*content.cancelButton].kind = AlertButtonKind::cancel;
    }
    auto box = std::make_unique<AppAlert>(spec, nullptr);
    if (buttons != nullptr) {
        for (QPushButton* button : box->specButtons()) buttons->push_back(button);
    }
    return box;
}

AlertContent launchBlockedAlertContent(const LaunchBlock& block, AppLanguage::Case language) {
    switch (block.kind) {
    case LaunchBlock::savedByNewerVersion:
        return {text("Configuration Saved by a Newer Version", language),
                text("Your proxies, rules and configurations were saved by a newer version of Muvelo, which this one "
                     "cannot read. Nothing was changed; install the latest version of Muvelo to keep using them.",
                     language),
                {text("Quit Muvelo", language)}};
    case LaunchBlock::moveFailed:
        return {text("Configuration Could Not Be Upgraded", language),
                text("Muvelo could not move your configuration to its new format. Nothing was changed, and Muvelo "
                     "will try again the next time it opens.",
                     language),
                {text("Quit Muvelo", language)}};
    case LaunchBlock::notInApplications:
        return {text("Run Muvelo from Its Install Location", language),
                text("To ensure the network extension works correctly, Muvelo must run from its install location.",
                     language) +
                    "\n\n" + text("Please install Muvelo and start it from there.", language),
                {text("Quit Muvelo", language), text("Show in File Manager", language)}};
    }
    return {};
}

AlertContent quitConfirmationContent(AppLanguage::Case language) {
    return {text("Keep Muvelo proxy running?", language),
            text("The system extension is routing traffic for configured apps. Quitting Muvelo does not stop the proxy "
                 "by default.",
                 language),
            {text("Keep Proxy Running", language), text("Stop Proxy & Quit", language), text("Cancel", language)},
            2};
}

AlertContent storeGoneAlertContent(AppLanguage::Case language) {
    return {text("The folder that stores the configuration was moved or deleted", language), QString(),
            {text("Reopen", language)}};
}

void showLaunchBlockedAlert(const LaunchBlock& block) {
    AppLog::general().error("Launch stopped before the configuration store opened: " + block.detail());
    int answer = runAlert(QMessageBox::Critical, launchBlockedAlertContent(block, AppLanguage::currentChoice()));
    if (block.kind == LaunchBlock::notInApplications && answer == 1) {
        QString folder = QFileInfo(QString::fromStdString(platform::system::ownExecutablePath())).absolutePath();
        QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
        // Gives the file manager a moment to take the request before this process is gone.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    std::exit(0);
}

bool& allowTermination() {
    static bool allowed = false;
    return allowed;
}

void quitNow() {
    allowTermination() = true;
    std::vector<QWidget*> picked;
    std::vector<std::string> pickedNames;
    for (QWidget* window : appWindows()) {
        bool main = isMainWindowIdentifier(window->objectName().toStdString());
        bool showsSheet = false;
        for (QDialog* dialog : window->findChildren<QDialog*>(Qt::FindDirectChildrenOnly)) {
            showsSheet = showsSheet || (dialog->isVisible() && dialog->isModal());
        }
        if (main || showsSheet) {
            picked.push_back(window);
            pickedNames.push_back(window->objectName().isEmpty() ? "(none)" : window->objectName().toStdString());
        }
    }
    AppLog::general().info("Quit: closing " + quotedList(pickedNames) + " of windows " + quotedList(windowIdentifiers()));
    for (QWidget* window : picked) window->close();
    QCoreApplication::quit();
}

std::vector<std::string> relaunchCommand(std::int64_t pid, const std::string& executablePath) {
    return {"/bin/sh", "-c", R"(while /bin/kill -0 "$1" 2>/dev/null; do /bin/sleep 0.2; done; exec "$2")",
            "muvelo-reopen", std::to_string(pid), executablePath};
}

bool relaunchApp() { return relaunchAs(platform::system::ownExecutablePath()); }

bool relaunchAs(const std::string& path) {
    // Quitting without a program to start would only close the app.
    if (path.empty()) {
        AppLog::general().error("Reopen: the program's path cannot be read; Muvelo keeps running");
        return false;
    }
    std::vector<std::string> command = relaunchCommand(QCoreApplication::applicationPid(), path);
    QStringList arguments;
    for (std::size_t i = 1; i < command.size(); ++i) arguments << QString::fromStdString(command[i]);
    if (!QProcess::startDetached(QString::fromStdString(command[0]), arguments)) {
        AppLog::general().error("Reopen: could not start the waiter: the shell did not start");
        return false;
    }
    AppLog::general().info("Reopen: quitting; " + path + " opens once this process has exited");
    quitNow();
    return true;
}

void StoreGoneAlert::present(StoreGoneSteps& steps) {
    AppLog::data().error("The configuration store is gone: the alert holds the main queue until Muvelo is reopened");
    steps.showAlert();
    if (steps.relaunch()) return;
    steps.quit();
}

void StoreGoneAlert::showAlert() {
    runAlert(QMessageBox::Critical, storeGoneAlertContent(AppLanguage::currentChoice()));
}

void StoreGoneAlert::presentOnMain() {
    struct LiveSteps final : StoreGoneSteps {
        void showAlert() override { StoreGoneAlert::showAlert(); }
        bool relaunch() override { return relaunchApp(); }
        void quit() override { quitNow(); }
    };
    platform::runtime::MainQueue::async([] {
        LiveSteps steps;
        present(steps);
    });
}

} // namespace muvelo
