#include "platform/log/FileLogSink.h"

#include "platform/log/StderrLogSink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

namespace muvelo::platform::log {

FileLogSink::FileLogSink(std::string path, std::uint64_t limit) noexcept : path_(std::move(path)), limit_(limit) {
    std::lock_guard lock(mutex_);
    open();
}

FileLogSink::~FileLogSink() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

const char* fileKind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "something else";
}

} // namespace

void FileLogSink::open() noexcept {
    // Never through a link another user planted: the log may hold what a flow was. Never waiting either:
    // a FIFO opens for writing only once someone reads it, which would hold the start before anything else.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd_ < 0) {
        const int error = errno;
        try {
            refusal_ = error == ELOOP  ? std::string("it is a symbolic link")
                       : error == ENXIO ? std::string("it is a FIFO, not a regular file")
                                        : std::generic_category().message(error);
        } catch (...) {
        }
        return;
    }
    struct stat st {};
    // Why the file is not ours to write; texts made only on the way out.
    enum class Refused { none, unexamined, kind, owner, mode, flags } refused = Refused::none;
    if (::fstat(fd_, &st) != 0) refused = Refused::unexamined;
    else if (!S_ISREG(st.st_mode)) refused = Refused::kind;
    else if (st.st_uid != ::geteuid()) refused = Refused::owner;
    else if ((st.st_mode & 07777) != 0600 && ::fchmod(fd_, 0600) != 0) refused = Refused::mode;
    if (refused == Refused::none) {
        const int flags = ::fcntl(fd_, F_GETFL);
        if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) refused = Refused::flags;
    }
    if (refused != Refused::none) {
        ::close(fd_);
        fd_ = -1;
        try {
            switch (refused) {
            case Refused::unexamined: refusal_ = "it cannot be examined"; break;
            case Refused::kind: refusal_ = std::string("it is ") + fileKind(st.st_mode) + ", not a regular file"; break;
            case Refused::owner: refusal_ = "it belongs to another user (uid " + std::to_string(st.st_uid) + ")"; break;
            case Refused::mode: refusal_ = "its mode cannot be made 0600"; break;
            case Refused::flags: refusal_ = "it cannot be written without waiting"; break;
            case Refused::none: break;
            }
        } catch (...) {
        }
        return;
    }
    refusal_.clear();
    size_ = static_cast<std::uint64_t>(st.st_size);
}

bool FileLogSink::write(const Record& record) noexcept {
    std::string line;
    try {
        line = formatStderrLine(record, record.time);
    } catch (...) {
        return false;
    }
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return false;
    std::size_t written = 0;
    while (written < line.size()) {
        const ssize_t n = ::write(fd_, line.data() + written, line.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    size_ += written;
    if (size_ <= limit_) return written == line.size();
    // Another process (a second MuveloCore) may have turned the file already: ours is then the
    // older one, and becomes ".1" all the same.
    ::close(fd_);
    fd_ = -1;
    (void)std::rename(path_.c_str(), (path_ + ".1").c_str());
    open();
    return written == line.size();
}

} // namespace muvelo::platform::log
