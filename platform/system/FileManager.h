#pragma once

// What the app does to whole files and folders besides reading and replacing them: moving, copying and
// removing items, telling two files apart by what the file system says they are, and an exclusive lock
// on a lock file. Every failure comes back as the errno of the step that failed.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

namespace muvelo::platform::system {

// A file as the file system names it: equal identities are the same file, whatever path reached it.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of what `path` names (links followed); none when it cannot be examined.
std::optional<FileIdentity> fileIdentity(const std::string& path);

// What tells one content of a file from the next without reading it: the file, its size and the time
// it was last written, to the nanosecond.
struct FileStamp {
    FileIdentity identity;
    std::uint64_t size = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
// The stamp of what `path` names (links followed); none when it cannot be examined.
std::optional<FileStamp> fileStamp(const std::string& path);

// Moves a file or a folder to `to` in one rename. Never replaces: something at `to` fails with EEXIST.
int moveItem(const std::string& from, const std::string& to);

// Copies a regular file's bytes into a new file `to` (EEXIST when it exists) made with `mode`; a failed
// copy leaves no part behind.
int copyFile(const std::string& from, const std::string& to, mode_t mode = 0600);

// Removes a file, or a folder with everything in it (links are removed, never followed). Nothing at
// the path gives ENOENT.
int removeItem(const std::string& path);

// The system's text for an errno ("No such file or directory").
std::string errorText(int errnoValue);

// An exclusive advisory lock (flock) on a lock file, held while the object lives. The lock belongs to
// the descriptor, so the end of the process, however it ends, lets it go. The file is never written.
class FileLock {
public:
    enum class Attempt { locked, heldElsewhere, failed };

    // Opens the lock file for reading and writing, made with `mode` (less the umask) when missing; none
    // with the open's errno in `errorNumber`.
    static std::unique_ptr<FileLock> open(const std::string& path, int* errorNumber, mode_t mode = 0644);

    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // One attempt, without waiting. `failed` gives the errno in `errorNumber`.
    Attempt tryLock(int* errorNumber);
    bool isLocked() const noexcept { return locked_; }

private:
    explicit FileLock(int descriptor) noexcept : descriptor_(descriptor) {}
    int descriptor_;
    bool locked_ = false;
};

} // namespace muvelo::platform::system
