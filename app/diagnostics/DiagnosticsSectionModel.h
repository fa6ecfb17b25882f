#pragma once

// The settings' diagnostics box's model: which row it shows by the collector's state (capturing,
// collecting, else idle), the capture's age in whole seconds, computed on each tick from the capture's
// start on the clock it is handed (0 for a capture begun while it is shown, until the first tick), and
// the two steps: start a capture through the prompts, stop and collect. Main actor only.

#ifndef Q_MOC_RUN
#include "platform/runtime/Awaitable.h"
#endif

#include <QObject>

#include <cstdint>

namespace muvelo {

namespace platform::runtime {
class Clock;
}
class DiagnosticCollector;
class PromptAnswers;

class DiagnosticsSectionModel : public QObject {
    Q_OBJECT
public:
    enum class Row { capturing, collecting, idle };

    // All outlive the model.
    DiagnosticsSectionModel(DiagnosticCollector& collector, platform::runtime::Clock& clock, PromptAnswers& answers,
                            asio::any_io_executor mainExecutor, QObject* parent = nullptr);

    Row row() const;
    std::int64_t elapsed() const noexcept { return elapsed_; }

    // Reads the capture's age again; nothing while none runs.
    void tick();
    // Asks first, through the prompts.
    void collect();
    void stopAndCollect();

signals:
    void changed();

private:
    void followState();

    DiagnosticCollector& collector_;
    platform::runtime::Clock& clock_;
    PromptAnswers& answers_;
    asio::any_io_executor mainExecutor_;
    std::int64_t elapsed_ = 0;
    bool wasCapturing_ = false;
};

} // namespace muvelo
