#pragma once

// What the desktop app asks of its own process: whether a variable is in its environment, where its
// executable really lies, the user's runtime folder, and the lock that keeps one copy per session.

#include "platform/system/ProcessInfo.h"

#include <optional>
#include <string>
#include <string_view>

namespace muvelo::platform::system {

// True when the process environment holds `name`, with any value (an empty one too).
bool environmentContains(std::string_view name);

// This process's executable with every link resolved (/proc/self/exe); empty when unreadable. After a
// package update replaced the file the process was started from, the path of the file now there.
std::string ownExecutablePath();
// The same for the executable a process link names ("/proc/<pid>/exe").
std::string executablePathOf(const std::string& processExecutableLink);
// Runs `executable` in this process's place with the same arguments and environment; returns (with
// the errno) only when it could not.
int runInstead(const std::string& executable, char** argv);

// The app's folder in the user's runtime folder: $XDG_RUNTIME_DIR/muvelo, else /run/user/<uid>/muvelo.
// Created (0700) when missing; none when it cannot be made or is not a folder owned by this user.
std::optional<std::string> appRuntimeFolder();

// `folder`, made 0700 when missing and narrowed to 0700 when it is looser; none unless it is a folder (not
// a link) owned by this user, since someone else's folder would let them read or answer for us.
std::optional<std::string> ownPrivateFolder(const std::string& folder);

// An exclusive lock on a file, held while the value lives (and by nobody once the process is gone,
// however it ended). The holder writes its process id into the file, so a later comer can name it.
class InstanceLock {
public:
    // Takes the lock at `path` (created 0600 when missing). None when another process holds it, or when
    // the file cannot be opened (`error` then gives its errno, else 0).
    static std::optional<InstanceLock> acquire(const std::string& path, int* error = nullptr);
    // The process id the current holder wrote; none when nobody holds the lock or none was written.
    static std::optional<ProcessID> holder(const std::string& path);

    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

private:
    explicit InstanceLock(int descriptor) noexcept : descriptor_(descriptor) {}
    int descriptor_ = -1;
};

} // namespace muvelo::platform::system

