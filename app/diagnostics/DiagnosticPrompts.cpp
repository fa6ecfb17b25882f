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

namespace {

PromptAlert alert(QMessageBox::Icon icon, std::string_view message, std::string_view informative,
                  std::initializer_list<std::pair<std::string_view, QMessageBox::ButtonRole>> buttons, QWidget* parent) {
    PromptAlert made{std::make_unique<QMessageBox>(icon, promptText(message), promptText(message), QMessageBox::NoButton, parent),
                     {}};
    made.box->setInformativeText(promptText(informative));
    for (const auto& [title, role] : buttons) made.buttons.push_back(made.box->addButton(promptText(title), role));
    made.box->setDefaultButton(made.buttons.front());
    made.box->setEscapeButton(made.buttons.back());
    return made;
}

// The index of the button that closed the alert; none for any other way out.
int answered(PromptAlert& alert) {
    alert.box->exec();
    for (std::size_t i = 0; i < alert.buttons.size(); ++i) {
        if (alert.box->clickedButton() == alert.buttons[i]) return int(i);
    }
    return -1;
}

} // namespace

PromptAlert bugReportAlert(QWidget* parent) {
    return alert(QMessageBox::Information, "Reporting a bug?", "Attaching a diagnostic log helps pinpoint the issue.",
                 {{"Collect Log First", QMessageBox::AcceptRole},
                  {"Open GitHub", QMessageBox::ActionRole},
                  {"Cancel", QMessageBox::RejectRole}},
                 parent);
}

PromptAlert diagnosticCaptureAlert(QWidget* parent) {
    return alert(QMessageBox::Information, "Collect a diagnostic log?",
                 "The log holds Muvelo's logs, including the 30 minutes before you start it, the network extension's "
                 "logs, the active configuration and its rules, the system proxy state and the DNS settings. Passwords "
                 "and other secrets are removed.",
                 {{"Start", QMessageBox::AcceptRole}, {"Cancel", QMessageBox::RejectRole}}, parent);
}

PromptAlert extensionCrashAlert(QWidget* parent) {
    return alert(QMessageBox::Warning, "Muvelo's network extension quit unexpectedly.",
                 "The system saved a crash report for it. Collecting a diagnostic log now attaches that report, so the "
                 "crash can be investigated.\n\nProxy addresses, passwords and Wi-Fi names are removed.",
                 {{"Collect Log", QMessageBox::AcceptRole}, {"Not Now", QMessageBox::RejectRole}}, parent);
}

void promptBugReport(AppNavigation& navigation) {
    PromptAlert prompt = bugReportAlert(mainWindow());
    const int answer = answered(prompt);
    if (answer == 0) promptDiagnosticCapture(&navigation);
    if (answer == 1) openFeedbackPage();
}

void promptDiagnosticCapture(AppNavigation* navigation) {
    PromptAlert prompt = diagnosticCaptureAlert(mainWindow());
    if (answered(prompt) != 0) return;
    if (navigation != nullptr) navigation->openDiagnostics();
    startDiagnosticCapture();
}

asio::awaitable<void> presentExtensionCrashNotice(AppNavigation& navigation) {
    PromptAlert prompt = extensionCrashAlert(mainWindow());
    if (answered(prompt) == 0) {
        navigation.openDiagnostics();
        startDiagnosticCapture();
    }
    co_return;
}

} // namespace muvelo
