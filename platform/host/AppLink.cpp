#include "platform/host/AppLink.h"

#include "platform/log/Logger.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace muvelo::platform::host {

namespace {

const log::Logger& linkLog() {
    static const log::Logger logger("com.ravik.Muvelo.MuveloCore", "lifecycle");
    return logger;
}

} // namespace

void watchAppLink(int descriptor, std::function<void()> appGone) {
    // Only the pipe an app hands over is a link: a descriptor that is not open, or is something else
    // (a service manager's socket), is none, and reading it would end MuveloCore for nothing.
    struct stat about {};
    if (::fstat(descriptor, &about) != 0 || !S_ISFIFO(about.st_mode)) {
        linkLog().log(log::Level::error, "--app-link=" + std::to_string(descriptor) +
                                             " names no pipe from an app: MuveloCore is not linked to one");
        return;
    }
    // Nothing MuveloCore runs itself keeps the app's link open.
    ::fcntl(descriptor, F_SETFD, FD_CLOEXEC);
    if (!appGone) appGone = [] { ::kill(::getpid(), SIGTERM); };
    std::thread([descriptor, appGone = std::move(appGone)] {
        bool kept = false;
        char buffer[64];
        for (;;) {
            const ssize_t n = ::read(descriptor, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            for (ssize_t i = 0; i < n && !kept; ++i) {
                if (buffer[i] != appLinkKeepWord) continue;
                kept = true;
                linkLog().log(log::Level::notice, "The app asked MuveloCore to keep running after it quits");
            }
        }
        ::close(descriptor);
        if (kept) return;
        linkLog().log(log::Level::notice, "The app that started MuveloCore has ended without asking it to keep running: stopping");
        appGone();
    }).detach();
}

} // namespace muvelo::platform::host
