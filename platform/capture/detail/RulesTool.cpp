#include "platform/capture/detail/RulesTool.h"

#include <cstdio>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <pthread.h>

extern char** environ;

namespace muvelo::platform::capture::detail {

// Runs a tool with `input` on its standard input and its standard error captured (at most 64 KiB).
RulesToolResult runRulesTool(const std::vector<std::string>& argv, const std::string& input) {
    RulesToolResult result;
    int in[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return result;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // The tools run while flows are open: none of their sockets may live on in a tool (a socket asio
    // opened is not close-on-exec, and one the tool held would outlast its flow's close).
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(err[1]);
    if (spawned == 0) {
        // A tool that stops reading early must not end this process: SIGPIPE is held back in this
        // thread during the write and a pending one is taken away.
        sigset_t pipeSignal, previous;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
        std::size_t offset = 0;
        bool broken = false;
        while (offset < input.size()) {
            const ssize_t n = ::write(in[1], input.data() + offset, input.size() - offset);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                broken = errno == EPIPE;
                break;
            }
            offset += static_cast<std::size_t>(n);
        }
        if (broken) {
            const timespec none{};
            ::sigtimedwait(&pipeSignal, nullptr, &none);
        }
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    ::close(in[1]);
    char buffer[4096];
    for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;)
        if (result.errors.size() < 64 * 1024) result.errors.append(buffer, static_cast<std::size_t>(n));
    ::close(err[0]);
    if (spawned != 0) {
        result.errors = argv[0] + ": " + std::strerror(spawned);
        return result;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string ruleMark(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

} // namespace muvelo::platform::capture::detail
