#include "app/shell/StopSignals.h"

#include "app/shell/AppLog.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace muvelo {

namespace {

constexpr int stopSignalNumbers[] = {SIGTERM, SIGINT, SIGHUP};

// The pipe the handler writes the signal's number to; -1 while no watch is installed.
int stopPipe[2] = {-1, -1};

void onStopSignal(int signal) {
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    (void)!::write(stopPipe[1], &number, 1);
    errno = saved;
}

} // namespace

StopSignals::StopSignals(std::function<void(int)> stop, QObject* parent) : QObject(parent), stop_(std::move(stop)) {
    if (stopPipe[0] >= 0 || ::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        AppLog::general().error("The app's stop signals cannot be heard: they end it without its termination steps");
        return;
    }
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // The second signal finds the default action back in place.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    for (const int number : stopSignalNumbers) ::sigaction(number, &action, nullptr);
    notifier_ = new QSocketNotifier(stopPipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &StopSignals::heard);
}

StopSignals::~StopSignals() {
    if (!notifier_) return;
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    for (const int number : stopSignalNumbers) ::sigaction(number, &fallback, nullptr);
    delete notifier_;
    notifier_ = nullptr;
    ::close(stopPipe[0]);
    ::close(stopPipe[1]);
    stopPipe[0] = stopPipe[1] = -1;
}

void StopSignals::heard() {
    unsigned char number = 0;
    bool any = false;
    while (::read(stopPipe[0], &number, 1) == 1) any = true;
    if (!any) return;
    AppLog::general().notice("Signal " + std::to_string(number) + " received: quitting");
    if (stop_) stop_(number);
}

} // namespace muvelo
