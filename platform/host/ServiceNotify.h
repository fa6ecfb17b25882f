#pragma once

// What a service that systemd started tells it over its notify socket (sd_notify): that it is ready,
// that it stops, and, while a check says it still does its work, that it lives, so the unit's
// watchdog ends and restarts a service that has stopped doing it. Nothing is sent where the service
// manager asked for nothing ($NOTIFY_SOCKET, and $WATCHDOG_USEC with $WATCHDOG_PID for this process).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace muvelo::platform::host {

class ServiceNotifier {
public:
    // `working` is asked before each watchdog message, on a thread of the notifier's own: no message
    // while it says no.
    explicit ServiceNotifier(std::function<bool()> working);
    ~ServiceNotifier();
    ServiceNotifier(const ServiceNotifier&) = delete;
    ServiceNotifier& operator=(const ServiceNotifier&) = delete;

    // READY=1, the first time only.
    void ready();
    // STOPPING=1; the watchdog is fed no more.
    void stopping();
    // The watchdog's period the service manager asked for; none when it asked for none.
    std::optional<std::chrono::microseconds> watchdogPeriod() const { return period_; }

private:
    void feed();

    std::function<bool()> working_;
    std::optional<std::chrono::microseconds> period_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool readySent_ = false;
    bool stopping_ = false;
    std::thread feeder_;
};

} // namespace muvelo::platform::host
