#pragma once

// SIGTERM, SIGINT and SIGHUP end the app as a quit does: its event loop returns, and the termination
// steps after it run (a diagnostics capture stops and its unredacted file goes). A notifier on the
// main thread hears the platform's signal pipe. A second signal while the app winds down ends it at
// once, as it would without the watch.

#include "platform/system/StopSignals.h"

#include <QObject>

#include <functional>

class QSocketNotifier;

namespace muvelo {

class StopSignals final : public QObject {
    Q_OBJECT
public:
    // Once per process; `stop` runs on the main thread with the signal's number.
    explicit StopSignals(std::function<void(int signal)> stop, QObject* parent = nullptr);
    ~StopSignals() override;
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Whether the signals are watched.
    bool isWatching() const noexcept { return pipe_.isWatching(); }

private:
    void heard();

    std::function<void(int)> stop_;
    platform::system::StopSignalPipe pipe_;
    QSocketNotifier* notifier_ = nullptr;
};

} // namespace muvelo
