#pragma once

// The prompts that lead to a diagnostic log: the Feedback button's bug-report prompt and the notice that
// the network extension crashed. Where a prompt offers a log, the collector given starts one; without a
// collector the next alert says no log can be collected and offers the feedback page instead. Main
// actor only; the texts are in the interface language.

#include "platform/runtime/Awaitable.h"

#include <memory>
#include <vector>

class QMessageBox;
class QPushButton;
class QUrl;
class QWidget;

namespace muvelo {

class AppNavigation;
class DiagnosticCollector;

// An alert built but not shown, with its buttons in the order they were added: the first is the default,
// the last one cancels.
struct PromptAlert {
    std::unique_ptr<QMessageBox> box;
    std::vector<QPushButton*> buttons;
};
PromptAlert bugReportAlert(QWidget* parent);
PromptAlert diagnosticLogUnavailableAlert(QWidget* parent);
PromptAlert extensionCrashAlert(QWidget* parent);
// The same for the app itself: an earlier run ended on a fatal signal and left its crash record.
PromptAlert appCrashAlert(QWidget* parent);

// How the prompts reach the user and the browser: the app's show each alert modally and open the page in
// the desktop's default browser.
class PromptAnswers {
public:
    virtual ~PromptAnswers() = default;
    // Shows `alert` until it is answered: the index of the button that closed it, -1 for any other way out.
    virtual int answer(PromptAlert& alert) = 0;
    virtual void openPage(const QUrl& page) = 0;
};
PromptAnswers& livePromptAnswers();

// "Collect Log First" asks whether to collect a log (or, without a collector, tells that none can be
// collected and offers the feedback page); "Open GitHub" opens the feedback page; "Cancel" does nothing.
void promptBugReport(PromptAnswers& answers, DiagnosticCollector* collector = nullptr,
                     AppNavigation* navigation = nullptr);
// Returns once the user has answered; "Collect Log" starts a capture at once (without a collector it
// leads on as "Collect Log First" does).
asio::awaitable<void> presentExtensionCrashNotice(PromptAnswers& answers, DiagnosticCollector* collector = nullptr,
                                                  AppNavigation* navigation = nullptr);
// The same, asked about the app's own crash.
asio::awaitable<void> presentAppCrashNotice(PromptAnswers& answers, DiagnosticCollector* collector = nullptr,
                                            AppNavigation* navigation = nullptr);

} // namespace muvelo
