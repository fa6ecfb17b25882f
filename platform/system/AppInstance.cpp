#include "platform/system/AppInstance.h"

#include "platform/system/FileRead.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace muvelo::platform::system {

bool environmentContains(std::string_view name) {
    return std::getenv(std::string(name).c_str()) != nullptr;
}

std::string ownExecutablePath() { return executablePathOf("/proc/self/exe"); }

std::string executablePathOf(const std::string& processExecutableLink) {
    if (std::optional<std::string> resolved = resolvedPath(processExecutableLink)) return *resolved;
    // A file replaced (or removed) since the process started is named with this mark; the path is where
    // the replacement now stands.
    constexpr std::string_view deleted = " (deleted)";
    const ProcessResult<std::string> link = readLink(processExecutableLink);
    if (!link || !link.value->ends_with(deleted)) return {};
    return resolvedPath(link.value->substr(0, link.value->size() - deleted.size())).value_or(std::string());
}

int runInstead(const std::string& executable, char** argv) {
    ::execv(executable.c_str(), argv);
    return errno;
}

std::optional<std::string> ownPrivateFolder(const std::string& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::nullopt;
    }
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::getuid()) {
        return std::nullopt;
    }
    // Made earlier with a looser mode (an install into a prefix inside it, say): what it holds may be secret.
    if ((status.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
        return std::nullopt;
    }
    return folder;
}

std::optional<std::string> appRuntimeFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string base = runtime != nullptr && runtime[0] == '/' ? std::string(runtime)
                                                                : "/run/user/" + std::to_string(::getuid());
    return ownPrivateFolder(base + "/muvelo");
}

std::optional<InstanceLock> InstanceLock::acquire(const std::string& path, int* error) {
    if (error != nullptr) *error = 0;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (error != nullptr) *error = errno;
        return std::nullopt;
    }
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK && error != nullptr) *error = errno;
        ::close(fd);
        return std::nullopt;
    }
    std::string pid = std::to_string(ownProcessID()) + "\n";
    if (::ftruncate(fd, 0) == 0) {
        ssize_t ignored = ::pwrite(fd, pid.data(), pid.size(), 0);
        (void)ignored;
    }
    return InstanceLock(fd);
}

std::optional<ProcessID> InstanceLock::holder(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    bool held = false;
    while (true) {
        if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
            ::flock(fd, LOCK_UN);
            break;
        }
        if (errno == EINTR) continue;
        held = errno == EWOULDBLOCK;
        break;
    }
    char buffer[32] = {};
    ssize_t n = held ? ::pread(fd, buffer, sizeof(buffer) - 1, 0) : -1;
    ::close(fd);
    if (n <= 0) return std::nullopt;
    ProcessID pid = 0;
    auto [end, ec] = std::from_chars(buffer, buffer + n, pid);
    if (ec != std::errc() || pid <= 0) return std::nullopt;
    return pid;
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : descriptor_(other.descriptor_) {
    other.descriptor_ = -1;
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        if (descriptor_ >= 0) ::close(descriptor_);
        descriptor_ = other.descriptor_;
        other.descriptor_ = -1;
    }
    return *this;
}

InstanceLock::~InstanceLock() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

} // namespace muvelo::platform::system
