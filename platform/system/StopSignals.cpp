/*
 * Turns stop signals into bytes in a non-blocking pipe, so that the program can react to them
 * outside the handler. The constructor makes the pipe before it installs the handlers, and the
 * destructor restores the defaults before it closes the pipe, so a handler finds an open write
 * end. The pipe is shared at file level because a handler receives no object pointer.
 */
#include "platform/system/StopSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace muvelo::platform::system {

namespace {

constexpr int stopSignalNumbers[] = {SIGTERM, SIGINT, SIGHUP};

// -1 while no watch is in place.
int stopPipe[2] = {-1, -1};

void onStopSignal(int signal) {
    // write() can change errno, which the interrupted code may be about to read.
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    (void)!::write(stopPipe[1], &number, 1);
    errno = saved;
}

} // namespace

StopSignalPipe::StopSignalPipe() {
    if (stopPipe[0] >= 0 || ::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    for (const int number : stopSignalNumbers) ::sigaction(number, &action, nullptr);
    watching_ = true;
}

StopSignalPipe::~StopSignalPipe() {
    if (!watching_) return;
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    for (const int number : stopSignalNumbers) ::sigaction(number, &fallback, nullptr);
    ::close(stopPipe[0]);
    ::close(stopPipe[1]);
    stopPipe[0] = stopPipe[1] = -1;
}

int StopSignalPipe::descriptor() const noexcept { return watching_ ? stopPipe[0] : -1; }

std::optional<int> StopSignalPipe::take() const noexcept {
    if (!watching_) return std::nullopt;
    // Reading empties the pipe: SIGHUP followed by SIGTERM returns SIGTERM, and the earlier number
    // is dropped.
    std::optional<int> last;
    unsigned char number = 0;
    while (::read(stopPipe[0], &number, 1) == 1) last = number;
    return last;
}

} // namespace muvelo::platform::system
