/*
 * Turns the collector's state into one of three rows and a capture age, and hands the user's two
 * actions on. State changes arrive in followState and clock ticks in tick; both end in changed,
 * the cue for a view to redraw, but a tick outside a capture stays silent. The phase seen last is
 * remembered, so a new capture can be told from a repeated signal.
 */
#include "app/diagnostics/DiagnosticsSectionModel.h"

#include "app/diagnostics/DiagnosticAlerts.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Task.h"

#include <cmath>

namespace muvelo {

DiagnosticsSectionModel::DiagnosticsSectionModel(DiagnosticCollector& collector, platform::runtime::Clock& clock,
                                                 PromptAnswers& answers, asio::any_io_executor mainExecutor, QObject* parent)
    : QObject(parent), collector_(collector), clock_(clock), answers_(answers), mainExecutor_(std::move(mainExecutor)),
      wasCapturing_(collector.state().phase == DiagnosticState::Phase::capturing) {
    connect(&collector_, &DiagnosticCollector::stateChanged, this, &DiagnosticsSectionModel::followState);
}

DiagnosticsSectionModel::Row DiagnosticsSectionModel::row() const {
    switch (collector_.state().phase) {
    case DiagnosticState::Phase::capturing: return Row::capturing;
    case DiagnosticState::Phase::collecting: return Row::collecting;
    default: return Row::idle;
    }
}

void DiagnosticsSectionModel::tick() {
    const DiagnosticState& state = collector_.state();
    if (state.phase != DiagnosticState::Phase::capturing) return;
    // Cuts toward zero: 12.9 s after the start reads 12.
    elapsed_ = static_cast<std::int64_t>(std::trunc(clock_.wallNow().timeIntervalSince(state.startedAt)));
    emit changed();
}

void DiagnosticsSectionModel::collect() { promptCollect(answers_, collector_, nullptr); }

void DiagnosticsSectionModel::stopAndCollect() {
    // The coroutine holds the collector and not this model, so it doesn't depend on the model
    // still being there when it resumes.
    DiagnosticCollector* target = &collector_;
    platform::runtime::Task<void>::spawn(mainExecutor_, [target]() -> asio::awaitable<void> { co_await target->stopAndCollect(); });
}

void DiagnosticsSectionModel::followState() {
    const bool capturing = collector_.state().phase == DiagnosticState::Phase::capturing;
    // A capture that begins while the section is shown starts counting from 0.
    if (capturing && !wasCapturing_) elapsed_ = 0;
    wasCapturing_ = capturing;
    emit changed();
}

} // namespace muvelo
