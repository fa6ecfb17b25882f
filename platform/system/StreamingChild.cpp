/*
 * Starts a program with posix_spawn, its output going to a given descriptor or a newly created
 * file, and then tracks it by process ID. isRunning() polls and waitForExit() blocks, but both
 * collect the exit status and record that in reaped_. That flag stops later calls from waiting on
 * or signalling the ID again.
 */
#include "platform/system/StreamingChild.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace muvelo::platform::system {

StreamingChild StreamingChild::launch(const std::string& executablePath, const std::vector<std::string>& arguments,
                                      int outputDescriptor) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, outputDescriptor, STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, outputDescriptor, STDERR_FILENO);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // The calling thread may block signals; the child must still receive our SIGTERM.
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

    // The array borrows the strings' storage, which outlives the spawn call. The two extra slots
    // hold the program path and the closing null: {"-f"} gives path, "-f", null.
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(executablePath.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawn returns the error number itself, so it is kept across the cleanup calls and
    // thrown afterwards.
    const int error = ::posix_spawn(&pid, executablePath.c_str(), &actions, &attributes, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (error != 0) throw ChildProcessLaunchError(error);
    return StreamingChild(pid);
}

StreamingChild StreamingChild::launchIntoNewFile(const std::string& executablePath,
                                                const std::vector<std::string>& arguments,
                                                const std::string& outputPath) {
    // O_CLOEXEC keeps this descriptor out of programs started elsewhere at the same time; the
    // child's copies made by dup2 do not carry the flag.
    const int fd = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw OutputFileError(std::string("The file could not be created: ") + std::strerror(errno));
    try {
        StreamingChild child = launch(executablePath, arguments, fd);
        ::close(fd);
        return child;
    } catch (...) {
        ::close(fd);
        throw;
    }
}

bool StreamingChild::isRunning() {
    if (reaped_) return false;
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    // A result of 0 means the child is still running. ECHILD means there is no such child left to
    // wait for, so it counts as ended.
    if (done == pid_ || (done < 0 && errno == ECHILD)) reaped_ = true;
    return !reaped_;
}

void StreamingChild::terminate() noexcept {
    // Once reaped, the process ID may be reused, and the signal could hit an unrelated process.
    if (!reaped_) ::kill(pid_, SIGTERM);
}

void StreamingChild::waitForExit() noexcept {
    while (!reaped_) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, 0);
        // Only an interrupted wait is retried; another error would repeat forever, so it ends the
        // loop as well.
        if (done == pid_ || (done < 0 && errno != EINTR)) reaped_ = true;
    }
}

} // namespace muvelo::platform::system
