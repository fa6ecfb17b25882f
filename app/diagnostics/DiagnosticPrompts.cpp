/*
 * Builds the alerts about bug reports, crashes and diagnostic logs, and turns the button the user
 * picked into the next step. An alert maker returns the box with its buttons in order, a
 * PromptAnswers shows it and gives back an index, and the prompt functions branch on that index,
 * so button order and branches have to agree. The collector decides where a request for a log
 * leads: with one a capture can begin, and with a null one a further alert offers the feedback
 * page.
 */
#include "app/diagnostics/DiagnosticPrompts.h"

#include "app/diagnostics/DiagnosticAlerts.h"

#include "app/shell/AppLanguage.h"
#include "app/shell/FeedbackPage.h"
#include "app/shell/WindowLookup.h"
#include "app/uikit/Alert.h"
#include "app/uikit/PlainAlertText.h"

#include <QDesktopServices>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

namespace muvelo {

namespace {

// The English text is itself the lookup key, so rewording an alert also changes the key it is
// looked up by.
QString promptText(std::string_view key) {
    return AppLanguage::localizedForCurrentChoice(key);
}

PromptAlert alert(QMessageBox::Icon icon, std::string_view message, std::string_view informative,
                  std::initializer_list<std::pair<std::string_view, QMessageBox::ButtonRole>> buttons, QWidget* parent) {
    AlertSpec spec{icon, promptText(message), promptText(informative), {}, 0};
    for (const auto& [title, role] : buttons) {
        spec.buttons.push_back({promptText(title), role == QMessageBox::RejectRole ? AlertButtonKind::cancel : AlertButtonKind::action});
    }
    auto box = std::make_unique<AppAlert>(spec, parent);
    // Taken before the box is moved into the result, as `box` is null afterwards; answer()
    // compares these pointers with the clicked button.
    std::vector<QPushButton*> made = box->specButtons();
    return {std::move(box), std::move(made)};
}

class LivePromptAnswers final : public PromptAnswers {
public:
    // Blocks in exec() until the alert closes. The result of exec() is not used: the index comes
    // from finding the clicked button in the list, and -1 means no listed button was clicked.
    int answer(PromptAlert& alert) override {
        alert.box->exec();
        for (std::size_t i = 0; i < alert.buttons.size(); ++i) {
            if (alert.box->clickedButton() == alert.buttons[i]) return int(i);
        }
        return -1;
    }
    void openPage(const QUrl& page) override { QDesktopServices::openUrl(page); }
};

void openFeedbackPage(PromptAnswers& answers) {
    const QUrl page = feedbackPageURL(feedbackReportText());
    // With an invalid URL nothing opens and the user is told nothing.
    if (page.isValid()) answers.openPage(page);
}

// Until the app collects diagnostic logs, the offer of one ends here: it says so and offers the report.
void offerDiagnosticLog(PromptAnswers& answers) {
    PromptAlert prompt = diagnosticLogUnavailableAlert(mainWindow());
    if (answers.answer(prompt) == 0) openFeedbackPage(answers);
}

} // namespace

PromptAnswers& livePromptAnswers() {
    static LivePromptAnswers answers;
    return answers;
}

// promptBugReport reads these by position: 0 collects, 1 opens the page, 2 does nothing. A button
// inserted before another shifts the indexes, so both functions must change together.
PromptAlert bugReportAlert(QWidget* parent) {
    return alert(QMessageBox::Information, "Reporting a bug?", "Attaching a diagnostic log helps pinpoint the issue.",
                 {{"Collect Log First", QMessageBox::AcceptRole},
                  {"Open GitHub", QMessageBox::ActionRole},
                  {"Cancel", QMessageBox::RejectRole}},
                 parent);
}

PromptAlert diagnosticLogUnavailableAlert(QWidget* parent) {
    return alert(QMessageBox::Information, "Diagnostic logs cannot be collected yet",
                 "This version of Muvelo does not collect diagnostic logs yet. Describe the issue in the report "
                 "instead; it carries the versions of Muvelo and of the system.",
                 {{"Open GitHub", QMessageBox::AcceptRole}, {"Cancel", QMessageBox::RejectRole}}, parent);
}

PromptAlert extensionCrashAlert(QWidget* parent) {
    return alert(QMessageBox::Warning, "Muvelo's network extension quit unexpectedly.",
                 "The system saved a crash report for it. Collecting a diagnostic log now attaches that report, so the "
                 "crash can be investigated.\n\nProxy addresses, passwords and Wi-Fi names are removed.",
                 {{"Collect Log", QMessageBox::AcceptRole}, {"Not Now", QMessageBox::RejectRole}}, parent);
}

void promptBugReport(PromptAnswers& answers, DiagnosticCollector* collector, AppNavigation* navigation) {
    PromptAlert prompt = bugReportAlert(mainWindow());
    const int answer = answers.answer(prompt);
    if (answer == 0 && collector) promptCollect(answers, *collector, navigation);
    if (answer == 0 && !collector) offerDiagnosticLog(answers);
    if (answer == 1) openFeedbackPage(answers);
}

PromptAlert appCrashAlert(QWidget* parent) {
    return alert(QMessageBox::Warning, "Muvelo quit unexpectedly.",
                 "It saved a crash record when it quit. Collecting a diagnostic log now attaches that record, so the "
                 "crash can be investigated.\n\nProxy addresses, passwords and Wi-Fi names are removed.",
                 {{"Collect Log", QMessageBox::AcceptRole}, {"Not Now", QMessageBox::RejectRole}}, parent);
}

namespace {

// Takes the prompt by value, so the coroutine's own frame keeps the box alive while it is shown.
asio::awaitable<void> presentCrashNotice(PromptAlert prompt, PromptAnswers& answers, DiagnosticCollector* collector,
                                         AppNavigation* navigation) {
    // "Not Now" gives 1 and closing the alert in another way gives -1; both end here.
    if (answers.answer(prompt) != 0) co_return;
    if (collector) {
        // The crash alert has already asked about a log, so this starts the capture directly,
        // where promptBugReport goes through promptCollect.
        startPresentedCapture(*collector, navigation);
    } else {
        offerDiagnosticLog(answers);
    }
    co_return;
}

} // namespace

asio::awaitable<void> presentExtensionCrashNotice(PromptAnswers& answers, DiagnosticCollector* collector,
                                                  AppNavigation* navigation) {
    // An asio awaitable starts suspended, so the alert is built when this is awaited, not when it
    // is called. `answers` is held by reference and must outlive the coroutine.
    co_await presentCrashNotice(extensionCrashAlert(mainWindow()), answers, collector, navigation);
}

asio::awaitable<void> presentAppCrashNotice(PromptAnswers& answers, DiagnosticCollector* collector, AppNavigation* navigation) {
    co_await presentCrashNotice(appCrashAlert(mainWindow()), answers, collector, navigation);
}

} // namespace muvelo
