#pragma once

// The alerts that lead into a diagnostics capture and out of it: the offer to collect, and the two
// outcome alerts the collector's outcome brings up. Main thread only; the texts are in the interface
// language, the collector's failure text is shown as it is.

#include "app/diagnostics/DiagnosticCollector.h"
#include "app/diagnostics/DiagnosticPrompts.h"

#include <string>
#include <vector>

class QWidget;

namespace muvelo {

class AppNavigation;

PromptAlert collectAlert(QWidget* parent);
// `emptySections` (the report's titles) are named after the path: the user sees what the report lacks.
PromptAlert savedAlert(const std::string& archivePath, QWidget* parent,
                       const std::vector<std::string>& emptySections = {});
PromptAlert notCollectedAlert(const std::string& failure, QWidget* parent);

// "Start" shows the diagnostics section when a navigation is given, then starts a capture whose
// outcome is shown; a start error is already the collector's failed state and is not raised again.
void promptCollect(PromptAnswers& answers, DiagnosticCollector& collector, AppNavigation* navigation);
// Starts a capture as "Start" does, without asking.
void startPresentedCapture(DiagnosticCollector& collector, AppNavigation* navigation);

// Shows the collector's outcome: a written archive is revealed in the file manager (its folder is
// opened) and announced, a failure is told; either way the collector goes back to idle.
void presentOutcomeNow(PromptAnswers& answers, DiagnosticCollector& collector);

// The collector's outcome, shown from the main queue after the collection that produced it returned.
class DiagnosticOutcomeAlerts final : public DiagnosticOutcomePresenting {
public:
    explicit DiagnosticOutcomeAlerts(PromptAnswers& answers) : answers_(answers) {}
    void presentOutcome(DiagnosticCollector& collector) override;

private:
    PromptAnswers& answers_;
};

} // namespace muvelo
