/*
 * Runs a private dbus-daemon as a child process and answers on it under logind's name. FakeLogind
 * connects and registers in its constructor, then leaves the bus connection to its own thread,
 * because an sd_bus connection must not be used from two threads at once. Other threads reach the
 * bus by queueing work with post, which wakes that thread through an eventfd. The recorded calls,
 * the pipe ends and the queue are shared between threads under lock_.
 */
#include "platform/host/testing/LogindBus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace muvelo::platform::host::testing {

// Gives up quietly at the first failure, leaving address_ empty; the destructor cleans up whatever
// was already made.
PrivateBusDaemon::PrivateBusDaemon() {
    char pattern[] = "/tmp/muvelo-power-XXXXXX";
    if (!mkdtemp(pattern)) return;
    dir_ = pattern;
    const std::string config = dir_ + "/bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:path="
                          << dir_ << "/bus</listen><auth>EXTERNAL</auth>"
                          << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], 3);
        const std::string configArg = "--config-file=" + config;
        execlp("dbus-daemon", "dbus-daemon", configArg.c_str(), "--nofork", "--nopidfile", "--print-address=3",
               static_cast<char*>(nullptr));
        // Reached only when exec fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent, and the pipe closes with the child, so the parent reads end of file
        // instead of waiting out the timeout.
        _exit(127);
    }
    ::close(out[1]);
    // The daemon prints its address once it listens.
    std::string line;
    // The address may arrive in pieces, so reading goes on until a newline. The timeout applies to
    // each wait, not to the whole line.
    pollfd fd{out[0], POLLIN, 0};
    while (pid_ > 0 && line.find('\n') == std::string::npos && ::poll(&fd, 1, logindPatienceMs) > 0) {
        char buffer[256];
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (auto end = line.find('\n'); end != std::string::npos) address_ = line.substr(0, end);
}

PrivateBusDaemon::~PrivateBusDaemon() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // Waiting reaps the child and makes sure the daemon has ended before its directory is
        // removed.
        waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

// sd-bus keeps a pointer to this table, so it must outlive the connection. The handler takes four
// strings and answers with a file descriptor ("h").
const sd_bus_vtable FakeLogind::vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ssss", "h", &FakeLogind::onInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
    SD_BUS_VTABLE_END,
};

// A failed step leaves ready_ false and starts no thread. With flags 0 the name request fails if
// another connection already owns the name.
FakeLogind::FakeLogind(const std::string& address, bool grantsInhibitors) : grants_(grantsInhibitors) {
    if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
        sd_bus_start(bus_) < 0 || sd_bus_request_name(bus_, "org.freedesktop.login1", 0) < 0 ||
        sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", vtable,
                                 this) < 0) {
        return;
    }
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
    ready_ = true;
}

FakeLogind::~FakeLogind() {
    if (ready_) {
        // An empty function is the stop mark: work queued earlier still runs, then run returns.
        // Only after the join may the bus and the descriptors be released.
        post({});
        thread_.join();
    }
    for (int fd : held_) ::close(fd);
    if (wake_ >= 0) ::close(wake_);
    if (bus_) sd_bus_flush_close_unref(bus_);
}

// Returns once the signal is queued, possibly before it has been sent.
void FakeLogind::emitPrepareForSleep(bool sleeping) {
    post([this, sleeping] {
        sd_bus_emit_signal(bus_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "b",
                           static_cast<int>(sleeping));
    });
}

std::size_t FakeLogind::inhibitCalls() {
    std::lock_guard guard(lock_);
    return calls_.size();
}

std::array<std::string, 4> FakeLogind::inhibitCall(std::size_t index) {
    std::lock_guard guard(lock_);
    return calls_.at(index);
}

// Throws std::out_of_range for an index without a pipe. The index matches that of inhibitCall as
// long as each earlier call was granted, since refused calls are recorded but add no pipe.
int FakeLogind::heldEnd(std::size_t index) {
    std::lock_guard guard(lock_);
    return held_.at(index);
}

bool FakeLogind::inhibitorReleased(std::size_t index) {
    pollfd p{heldEnd(index), POLLIN, 0};
    // A pipe reports hang-up once its last write end is closed, and read then returns 0. A timeout
    // or a byte in the pipe gives false.
    if (::poll(&p, 1, logindPatienceMs) <= 0) return false;
    char byte;
    return ::read(p.fd, &byte, 1) == 0;
}

bool FakeLogind::inhibitorHeld(std::size_t index) {
    pollfd p{heldEnd(index), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

int FakeLogind::onInhibit(sd_bus_message* message, void* user, sd_bus_error* error) {
    auto* self = static_cast<FakeLogind*>(user);
    const char* args[4] = {};
    if (sd_bus_message_read(message, "ssss", &args[0], &args[1], &args[2], &args[3]) < 0) return -EINVAL;
    {
        std::lock_guard guard(self->lock_);
        self->calls_.push_back({args[0], args[1], args[2], args[3]});
    }
    // The negative value returned here makes sd-bus send the error as the reply. The call is
    // already recorded, so tests can count refused ones too.
    if (!self->grants_) return sd_bus_error_set(error, "org.freedesktop.DBus.Error.AccessDenied", "no inhibitors here");
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return -errno;
    {
        // Kept before the reply goes out: the caller may look at it as soon as it has the answer.
        std::lock_guard guard(self->lock_);
        self->held_.push_back(ends[0]);
    }
    // The message carries its own duplicate of the descriptor. Our copy must be closed afterwards,
    // or the pipe would never report that the client let go.
    const int r = sd_bus_reply_method_return(message, "h", ends[1]);
    ::close(ends[1]);
    return r;
}

void FakeLogind::post(std::function<void()> work) {
    {
        std::lock_guard guard(lock_);
        work_.push_back(std::move(work));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
}

void FakeLogind::run() {
    for (;;) {
        // Runs without lock_ held, since onInhibit takes that lock from inside sd_bus_process.
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
        std::deque<std::function<void()>> work;
        {
            std::lock_guard guard(lock_);
            work.swap(work_);
        }
        for (auto& w : work) {
            if (!w) return;
            w();
            sd_bus_flush(bus_);
        }
        // Running work may have brought in bus messages, so they are processed before the thread
        // sleeps.
        if (!work.empty()) continue;
        pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0}, {wake_, POLLIN, 0}};
        ::poll(fds, 2, 1000);
        std::uint64_t drained;
        // Resets the eventfd counter, so two posts need one read. The queue is swapped after this,
        // and a post made after the swap leaves the counter above zero, so poll returns at once
        // and no work is missed.
        [[maybe_unused]] auto n = ::read(wake_, &drained, sizeof drained);
    }
}

} // namespace muvelo::platform::host::testing
