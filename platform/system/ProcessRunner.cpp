/*
 * Launches a program with posix_spawn, collects one of its output streams through a pipe, and
 * enforces a two-stage deadline. A single poll loop on the calling thread watches both the pipe
 * and the child's exit, and it ends when the pipe is closed and the child is reaped, or when the
 * kill deadline passes or poll fails. Small owners close the descriptors and spawn structures on
 * every way out, a throw included. The child object is the one place that calls waitpid and kill,
 * which keeps signals from reaching a pid that was already reaped.
 */
#include "platform/system/ProcessRunner.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace muvelo::platform::system {

ChildProcessLaunchError::ChildProcessLaunchError(int errnoValue)
    : Error("The child process could not be launched: " + std::string(std::strerror(errnoValue)) + " (" +
            std::to_string(errnoValue) + ")"),
      errnoValue(errnoValue) {}

namespace {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// `from` + `delay`: NaN or <= 0 is `from`, +infinity or past the clock's range is never.
std::optional<Instant> deadlineAfter(Instant from, ProcessRunner::Seconds delay) {
    // Infinity and oversized delays must be sorted out before the duration_cast below, since
    // converting a double beyond the clock's range is undefined. The negated comparison also sends
    // a delay equal to the remaining room to "never".
    const double seconds = delay.count();
    if (std::isnan(seconds) || seconds <= 0) {
        return from;
    }
    const double room = std::chrono::duration<double>(Instant::max() - from).count();
    if (!(seconds < room)) {
        return std::nullopt;
    }
    return from + std::chrono::duration_cast<Clock::duration>(delay);
}

// Sole owner of a descriptor, with -1 for none.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const noexcept { return fd_; }
    bool isOpen() const noexcept { return fd_ >= 0; }
    void reset() noexcept {
        if (fd_ >= 0) {
            ::close(fd_);
            // Forgetting the number makes a second reset, or the destructor after one, do nothing;
            // otherwise it could close an unrelated descriptor that had since been given the same
            // number.
            fd_ = -1;
        }
    }

private:
    int fd_;
};

class SpawnSetup {
public:
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

// The child as seen from the runner: reaped at most once.
class Child {
public:
    // The exit descriptor is opened before anything can reap the child through this object, so the
    // pid still names it even if it has already exited.
    explicit Child(pid_t pid) : pid_(pid), exitWatch_(openExitWatch(pid)) {}

    bool isReaped() const noexcept { return reaped_; }
    // Readable once the child has exited; -1 when the kernel offers no such descriptor.
    int exitWatch() const noexcept { return exitWatch_.get(); }

    // Reaps the child when it has exited (or, with `block`, once it does).
    void reap(bool block) {
        // Repeats only when waitpid was interrupted by a signal; the other outcomes either set
        // `reaped_` or return because the child still runs.
        while (!reaped_) {
            int status = 0;
            const pid_t result = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
            if (result == pid_) {
                reaped_ = true;
                // At most one of the two is set: a child that calls exit(3) leaves exit code 3 and
                // no signal, one ended by SIGKILL leaves signal 9 and no exit code.
                if (WIFEXITED(status)) {
                    exitCode_ = WEXITSTATUS(status);
                } else if (WIFSIGNALED(status)) {
                    signal_ = WTERMSIG(status);
                }
            } else if (result == 0) {
                return;
            } else if (errno != EINTR) {
                // ECHILD: someone else reaped it (SIGCHLD ignored); its status is unknown.
                reaped_ = true;
            }
        }
    }

    // Only a child not yet reaped is signalled, so the pid cannot have been reused.
    void signal(int number) {
        // An exited child stays a zombie holding its pid until it is waited for, so collecting it
        // first tells whether there is still something to signal.
        reap(false);
        if (!reaped_) {
            ::kill(pid_, number);
        }
    }

    void record(ChildProcessResult& result) const {
        result.exitCode = exitCode_;
        result.terminationSignal = signal_;
    }

private:
    static int openExitWatch(pid_t pid) {
        const long fd = ::syscall(SYS_pidfd_open, pid, 0);
        return fd >= 0 ? static_cast<int>(fd) : -1;
    }

    pid_t pid_;
    Descriptor exitWatch_;
    bool reaped_ = false;
    std::optional<int> exitCode_;
    std::optional<int> signal_;
};

// Without an exit descriptor the child's end is polled for at this pace.
constexpr auto exitPollingSlice = std::chrono::milliseconds(20);

// Milliseconds for poll, -1 meaning wait without limit. A deadline already past gives 0; 1.2 ms
// left gives 2; 50 ms left while polling for exit gives 20.
int pollTimeout(std::optional<Instant> next, Instant now, bool pollingForExit) {
    std::optional<Clock::duration> wait;
    if (next) {
        wait = std::max(*next - now, Clock::duration::zero());
    }
    if (pollingForExit && (!wait || *wait > exitPollingSlice)) {
        wait = exitPollingSlice;
    }
    if (!wait) {
        return -1;
    }
    // Rounded up, so that a wake-up never comes before the deadline it waits for.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wait).count();
    // Capped at a day so that the value fits an int; waking early is harmless, as the loop works
    // out the remaining time again.
    return static_cast<int>(std::min<long long>(ms, 24LL * 3600 * 1000));
}

} // namespace

// Time limit and grace add up: with 2 s and 1 s, SIGTERM is due 2 s after the start and SIGKILL at
// 3 s.
ChildProcessResult ProcessRunner::run(const std::string& executablePath, const std::vector<std::string>& arguments,
                                      CapturedStream captured, Seconds timeLimit, Seconds killGrace) {
    int ends[2];
    // Close-on-exec keeps both ends out of programs that other threads start meanwhile; a leaked
    // write end would hold off end of file here.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        throw ChildProcessLaunchError(errno);
    }
    Descriptor readEnd(ends[0]);
    Descriptor writeEnd(ends[1]);

    const int capturedFd = captured == CapturedStream::standardOutput ? STDOUT_FILENO : STDERR_FILENO;
    const int silencedFd = captured == CapturedStream::standardOutput ? STDERR_FILENO : STDOUT_FILENO;

    // The child performs these actions in the order they are added: the write end must be
    // duplicated onto the captured stream before the closing of higher descriptors takes the
    // original away.
    SpawnSetup setup;
    ::posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), capturedFd);
    ::posix_spawn_file_actions_addopen(&setup.actions, silencedFd, "/dev/null", O_WRONLY, 0);
    // Nothing of ours but the three standard streams reaches the child, whoever opened it.
    ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
    // The calling thread may block signals; the child must still receive our SIGTERM.
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&setup.attributes, &none);
    ::posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK);

    // The pointers borrow the caller's strings, which outlive the spawn. Two arguments make four
    // entries: the path, both arguments and the closing null.
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(executablePath.c_str()));
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    pid_t pid = 0;
    // Taken before the spawn, so time spent launching counts against the limit.
    const Instant started = Clock::now();
    const int spawnError = ::posix_spawn(&pid, executablePath.c_str(), &setup.actions, &setup.attributes,
                                         argv.data(), environ);
    // Our copy has to go before reading starts: the pipe reports end of file only once every write
    // end is closed.
    writeEnd.reset();
    // posix_spawn returns its error number rather than setting errno.
    if (spawnError != 0) {
        throw ChildProcessLaunchError(spawnError);
    }
    ::fcntl(readEnd.get(), F_SETFL, ::fcntl(readEnd.get(), F_GETFL) | O_NONBLOCK);

    Child child(pid);
    ChildProcessResult result;
    // Without a time limit there is no kill deadline either. An infinite grace leaves only the
    // SIGTERM.
    const std::optional<Instant> terminateAt = deadlineAfter(started, timeLimit);
    std::optional<Instant> killAt;
    if (terminateAt) {
        killAt = deadlineAfter(*terminateAt, killGrace);
    }

    std::array<std::uint8_t, 65536> buffer;
    bool terminateDue = false;
    // Both conditions are needed: a descendant may keep the pipe open after the child exits, and a
    // child may close its output and run on.
    while (readEnd.isOpen() || !child.isReaped()) {
        const Instant now = Clock::now();
        if (terminateAt && now >= *terminateAt && !terminateDue) {
            // Set even if the child turns out to have exited, so that the wait below moves on to
            // the kill deadline; a deadline left in the past would make poll return at once, over
            // and over.
            terminateDue = true;
            // Collects a child that ended unnoticed, so that it isn't reported as asked to
            // terminate.
            child.reap(false);
            if (!child.isReaped()) {
                result.terminationRequested = true;
                child.signal(SIGTERM);
            }
        }
        // Not an else branch: with a grace of 0 both signals go out in the same pass.
        if (killAt && now >= *killAt) {
            if (!child.isReaped()) {
                result.killed = true;
                child.signal(SIGKILL);
            }
            // Reached with the child already reaped too, when a descendant still holds the pipe.
            if (readEnd.isOpen()) {
                result.outputCutShort = true;
                readEnd.reset();
            }
            child.reap(true);
            break;
        }

        const std::optional<Instant> next = terminateDue ? killAt : terminateAt;
        pollfd fds[2];
        nfds_t count = 0;
        // A slot of -1 marks an entry not polled this time, whose `revents` must not be looked at.
        int pipeSlot = -1;
        int exitSlot = -1;
        if (readEnd.isOpen()) {
            pipeSlot = static_cast<int>(count);
            fds[count++] = pollfd{readEnd.get(), POLLIN, 0};
        }
        if (!child.isReaped() && child.exitWatch() >= 0) {
            exitSlot = static_cast<int>(count);
            fds[count++] = pollfd{child.exitWatch(), POLLIN, 0};
        }
        const bool pollingForExit = !child.isReaped() && child.exitWatch() < 0;
        const int ready = ::poll(fds, count, pollTimeout(next, now, pollingForExit));
        if (ready < 0 && errno != EINTR) {
            // Nothing can be waited for any more: end the child rather than block on it.
            result.killed = !child.isReaped();
            child.signal(SIGKILL);
            result.outputCutShort = readEnd.isOpen();
            readEnd.reset();
            child.reap(true);
            break;
        }
        // Any event counts, not just POLLIN: when the last writer closes an empty pipe, POLLHUP
        // may come alone, and the read then returns 0 and closes our end.
        if (ready > 0 && pipeSlot >= 0 && fds[pipeSlot].revents != 0) {
            // One read per pass, so a child that writes without pause can't keep the deadlines
            // from being checked.
            const ssize_t n = ::read(readEnd.get(), buffer.data(), buffer.size());
            if (n > 0) {
                result.output.insert(result.output.end(), buffer.begin(), buffer.begin() + n);
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                readEnd.reset();
            }
        }
        // With no exit descriptor, the child is checked on every pass, whatever ended the wait.
        if (pollingForExit || (ready > 0 && exitSlot >= 0 && fds[exitSlot].revents != 0)) {
            child.reap(false);
        }
    }
    if (!child.isReaped()) {
        child.reap(true);
    }
    child.record(result);
    return result;
}

} // namespace muvelo::platform::system
