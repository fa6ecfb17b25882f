#pragma once

// The diagnostics box of the settings page's general tab: "Collect Logs…" while no capture runs, the
// capture's age with "Stop & Collect" while one records, and "Saving…" while the report is written.
// It renders its model, which follows the collector's state, forwards both buttons to it and ticks it
// once a second. Main thread only.

#ifndef Q_MOC_RUN
#include "app/diagnostics/DiagnosticsSectionModel.h"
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

    DiagnosticsSectionModel& model() noexcept { return model_; }
    std::int64_t elapsed() const noexcept { return model_.elapsed(); }
    // The row shown: 0 capturing, 1 collecting, 2 idle / done / failed.
    int shownRow() const;
    QPushButton* collectButton() const noexcept { return collectButton_; }
    QPushButton* stopButton() const noexcept { return stopButton_; }
    QLabel* capturingLabel() const noexcept { return capturingLabel_; }
    // What the 1 s timer does; tests call it on their own clock.
    void tick();

protected:
    void changeEvent(QEvent* event) override;

private:
    void render();
    void retranslate();

    DiagnosticsSectionModel model_;
    QStackedWidget* rows_ = nullptr;
    QLabel* capturingLabel_ = nullptr;
    QLabel* savingLabel_ = nullptr;
    QLabel* titleLabel_ = nullptr;
    QPushButton* stopButton_ = nullptr;
    QPushButton* collectButton_ = nullptr;
    QTimer* ticker_ = nullptr;
};

} // namespace muvelo
