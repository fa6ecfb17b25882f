#pragma once

// The prompts that lead to a diagnostic log: the Feedback button's bug-report prompt, the offer to
// collect a log, and the notice that the network extension crashed. Modal, main actor only; their texts
// are in the interface language.

#include "platform/runtime/Awaitable.h"

#include <memory>
#include <vector>

class QMessageBox;
class QPushButton;
class QWidget;

namespace muvelo {

class AppNavigation;

// An alert built but not shown, with its buttons in the order they were added: the first is the default,
// the last one cancels.
struct PromptAlert {
    std::unique_ptr<QMessageBox> box;
    std::vector<QPushButton*> buttons;
};
PromptAlert bugReportAlert(QWidget* parent);
PromptAlert diagnosticCaptureAlert(QWidget* parent);
PromptAlert extensionCrashAlert(QWidget* parent);

// "Collect Log First" offers the capture, "Open GitHub" opens the feedback page, "Cancel" does nothing.
void promptBugReport(AppNavigation& navigation);
// "Start" opens the settings' diagnostics section (with a navigation) and starts the capture.
void promptDiagnosticCapture(AppNavigation* navigation);
// Returns once the user has answered; "Collect Log" opens the diagnostics section and starts the capture.
asio::awaitable<void> presentExtensionCrashNotice(AppNavigation& navigation);

} // namespace muvelo
