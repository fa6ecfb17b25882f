#include "platform/log/FileLogSink.h"

#include "platform/log/StderrLogSink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

namespace muvelo::platform::log {

FileLogSink::FileLogSink(std::string path, std::uint64_t limit) noexcept : path_(std::move(path)), limit_(limit) {
    std::lock_guard lock(mutex_);
    open();
}

FileLogSink::~FileLogSink() {
    if (fd_ >= 0) ::close(fd_);
}

void FileLogSink::open() noexcept {
    // Never through a link another user planted: the log may hold what a flow was.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return;
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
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
