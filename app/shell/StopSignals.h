#pragma once

// SIGTERM, SIGINT and SIGHUP end the app as a quit does: its event loop returns, and the termination
// steps after it run (a diagnostics capture stops and its unredacted file goes). The handler only
// writes to a pipe; a notifier on the main thread hears it. A second signal while the app winds down
// ends it at once, as it would without the handler.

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

    // Whether the handlers are in place.
    bool isWatching() const noexcept { return notifier_ != nullptr; }

private:
    void heard();

    std::function<void(int)> stop_;
    QSocketNotifier* notifier_ = nullptr;
};

} // namespace muvelo
