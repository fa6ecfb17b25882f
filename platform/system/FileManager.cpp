/*
 * Wraps file system calls for identifying, moving, copying, removing and locking files. The free
 * functions keep no state and hand failures back as an errno value or an empty result, while the
 * lock object owns its descriptor and gives it up when destroyed.
 */
#include "platform/system/FileManager.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace muvelo::platform::system {

// Follows links, so a link and its target have the same identity.
std::optional<FileIdentity> fileIdentity(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<FileStamp> fileStamp(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileStamp{{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)},
                     static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                     static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

int moveItem(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // Other errors are final, among them EEXIST for a taken target; these two lead to the plain
    // rename.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the no-replace flag: the check and the rename are two steps there.
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int copyFile(const std::string& from, const std::string& to, mode_t mode) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno;
    struct stat st {};
    const int examined = ::fstat(in, &st) == 0 ? (S_ISREG(st.st_mode) ? 0 : EINVAL) : errno;
    if (examined != 0) {
        ::close(in);
        return examined;
    }
    // Creating exclusively keeps an existing target intact, and means that the file removed after
    // a failure below is one made by this call.
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (out < 0) {
        // Kept before the close, which may change errno.
        const int error = errno;
        ::close(in);
        return error;
    }
    // For errors while both files are open: no partial copy stays behind.
    auto fail = [&](int error) {
        ::close(in);
        ::close(out);
        ::unlink(to.c_str());
        return error;
    };
    // The umask may have narrowed the mode further; it is never widened beyond `mode`.
    if (::fchmod(out, mode) != 0) return fail(errno);
    char buffer[64 * 1024];
    while (true) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        if (n == 0) break;
        ssize_t done = 0;
        while (done < n) {
            const ssize_t written = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
            if (written < 0) {
                if (errno == EINTR) continue;
                return fail(errno);
            }
            done += written;
        }
    }
    // Brings the data to storage before success is reported, so write errors that show up late are
    // caught here.
    if (::fsync(out) != 0) return fail(errno);
    ::close(in);
    // Does not go through `fail`, since both descriptors are closed by now and their numbers must
    // not be closed twice.
    if (::close(out) != 0) {
        const int error = errno;
        ::unlink(to.c_str());
        return error;
    }
    return 0;
}

int removeItem(const std::string& path) {
    struct stat st {};
    // remove_all does not treat a missing path as an error, so this check is what returns ENOENT.
    // A link is examined and removed itself, not its target.
    if (::lstat(path.c_str(), &st) != 0) return errno;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    return ec ? ec.value() : 0;
}

std::string errorText(int errnoValue) {
    return std::strerror(errnoValue);
}

std::unique_ptr<FileLock> FileLock::open(const std::string& path, int* errorNumber, mode_t mode) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) {
        if (errorNumber) *errorNumber = errno;
        return nullptr;
    }
    return std::unique_ptr<FileLock>(new FileLock(fd));
}

FileLock::~FileLock() {
    if (locked_) ::flock(descriptor_, LOCK_UN);
    ::close(descriptor_);
}

// Never waits. The lock belongs to this object's own open of the file, so a second FileLock on the
// same path is refused even within one process. Calling again while holding it succeeds without a
// system call, and `errorNumber` is set for `failed` alone.
FileLock::Attempt FileLock::tryLock(int* errorNumber) {
    if (locked_) return Attempt::locked;
    while (::flock(descriptor_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return Attempt::heldElsewhere;
        if (errorNumber) *errorNumber = errno;
        return Attempt::failed;
    }
    locked_ = true;
    return Attempt::locked;
}

} // namespace muvelo::platform::system
