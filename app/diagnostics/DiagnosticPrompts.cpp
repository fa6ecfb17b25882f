#include "app/diagnostics/DiagnosticPrompts.h"

#include "app/shell/AppLanguage.h"
#include "app/shell/FeedbackPage.h"
#include "app/shell/LeastVersionCalls.h"
#include "app/shell/WindowLookup.h"
#include "app/window/AppNavigation.h"

#include <QMessageBox>
#include <QPushButton>

namespace muvelo {

namespace {

QString promptText(std::string_view key) {
    return AppLanguage::localizedForCurrentChoice(key);
}

// Least version: the diagnostics report's issue collects and writes the log.
void startDiagnosticCapture() {
    LeastVersionCalls::record("DiagnosticCollector.start");
}

} // namespace

void promptBugReport(AppNavigation& navigation) {
    QMessageBox box(QMessageBox::Information, promptText("Reporting a bug?"), promptText("Reporting a bug?"),
                    QMessageBox::NoButton, mainWindow());
    box.setInformativeText(promptText("Attaching a diagnostic log helps pinpoint the issue."));
    QPushButton* collect = box.addButton(promptText("Collect Log First"), QMessageBox::AcceptRole);
    QPushButton* github = box.addButton(promptText("Open GitHub"), QMessageBox::ActionRole);
    QPushButton* cancel = box.addButton(promptText("Cancel"), QMessageBox::RejectRole);
    box.setDefaultButton(collect);
    box.setEscapeButton(cancel);
    box.exec();
    if (box.clickedButton() == collect) promptDiagnosticCapture(&navigation);
    if (box.clickedButton() == github) openFeedbackPage();
}

void promptDiagnosticCapture(AppNavigation* navigation) {
    QMessageBox box(QMessageBox::Information, promptText("Collect a diagnostic log?"), promptText("Collect a diagnostic log?"),
                    QMessageBox::NoButton, mainWindow());
    box.setInformativeText(promptText(
        "The log holds Muvelo's logs, including the 30 minutes before you start it, the network extension's logs, the "
        "active configuration and its rules, the system proxy state and the DNS settings. Passwords and other secrets "
        "are removed."));
    QPushButton* start = box.addButton(promptText("Start"), QMessageBox::AcceptRole);
    QPushButton* cancel = box.addButton(promptText("Cancel"), QMessageBox::RejectRole);
    box.setDefaultButton(start);
    box.setEscapeButton(cancel);
    box.exec();
    if (box.clickedButton() != start) return;
    if (navigation != nullptr) navigation->openDiagnostics();
    startDiagnosticCapture();
}

asio::awaitable<void> presentExtensionCrashNotice(AppNavigation& navigation) {
    QMessageBox box(QMessageBox::Warning, promptText("Muvelo's network extension quit unexpectedly."),
                    promptText("Muvelo's network extension quit unexpectedly."), QMessageBox::NoButton, mainWindow());
    box.setInformativeText(promptText("The system saved a crash report for it. Collecting a diagnostic log now attaches "
                                      "that report, so the crash can be investigated.\n\nProxy addresses, passwords and "
                                      "Wi-Fi names are removed."));
    QPushButton* collect = box.addButton(promptText("Collect Log"), QMessageBox::AcceptRole);
    QPushButton* later = box.addButton(promptText("Not Now"), QMessageBox::RejectRole);
    box.setDefaultButton(collect);
    box.setEscapeButton(later);
    box.exec();
    if (box.clickedButton() == collect) {
        navigation.openDiagnostics();
        startDiagnosticCapture();
    }
    co_return;
}

} // namespace muvelo
