#pragma once

// The diagnostics box of the settings page's general tab: "Collect Logs…" while no capture runs, the
// capture's age with "Stop & Collect" while one records, and "Saving…" while the report is written.
// It follows the collector's state and keeps only the seconds counter, computed once a second from
// the capture's start on the clock it is handed. Main thread only.

#ifndef Q_MOC_RUN
#include "platform/runtime/Awaitable.h"
#endif

#include <QGroupBox>

#include <cstdint>

class QLabel;
class QPushButton;
class QStackedWidget;
class QTimer;

namespace muvelo {

namespace platform::runtime {
class Clock;
}
class DiagnosticCollector;
class PromptAnswers;

class DiagnosticsSettingsSection final : public QGroupBox {
    Q_OBJECT

public:
    DiagnosticsSettingsSection(DiagnosticCollector& collector, platform::runtime::Clock& clock, PromptAnswers& answers,
                               asio::any_io_executor mainExecutor, QWidget* parent = nullptr);

    std::int64_t elapsed() const noexcept { return elapsed_; }
    // The row shown: 0 capturing, 1 collecting, 2 idle / done / failed.
    int shownRow() const;
    QPushButton* collectButton() const noexcept { return collectButton_; }
    QPushButton* stopButton() const noexcept { return stopButton_; }
    QLabel* capturingLabel() const noexcept { return capturingLabel_; }
    // What the 1 s timer does; tests call it on their own clock.
    void tick();

private:
    void followState();
    void showElapsed();

    DiagnosticCollector& collector_;
    platform::runtime::Clock& clock_;
    PromptAnswers& answers_;
    asio::any_io_executor mainExecutor_;
    QStackedWidget* rows_ = nullptr;
    QLabel* capturingLabel_ = nullptr;
    QPushButton* stopButton_ = nullptr;
    QPushButton* collectButton_ = nullptr;
    QTimer* ticker_ = nullptr;
    std::int64_t elapsed_ = 0;
    bool wasCapturing_ = false;
};

} // namespace muvelo
