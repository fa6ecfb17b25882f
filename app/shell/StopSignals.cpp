#include "app/shell/StopSignals.h"

#include "app/shell/AppLog.h"

#include <QSocketNotifier>

#include <string>

namespace muvelo {

StopSignals::StopSignals(std::function<void(int)> stop, QObject* parent) : QObject(parent), stop_(std::move(stop)) {
    if (!pipe_.isWatching()) {
        AppLog::general().error("The app's stop signals cannot be heard: they end it without its termination steps");
        return;
    }
    notifier_ = new QSocketNotifier(pipe_.descriptor(), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &StopSignals::heard);
}

// The notifier goes before the pipe it watches.
StopSignals::~StopSignals() { delete notifier_; }

void StopSignals::heard() {
    const std::optional<int> number = pipe_.take();
    if (!number) return;
    AppLog::general().notice("Signal " + std::to_string(*number) + " received: quitting");
    if (stop_) stop_(*number);
}

} // namespace muvelo
