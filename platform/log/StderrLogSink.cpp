/*
 * Formats each line before taking the lock, then writes it under the mutex, so lines from several
 * threads do not mix. The kind found by the constructor picks the way to write: files directly,
 * sockets with a non-blocking send, and the rest after a poll. The outcome of one line decides how
 * long the next may wait.
 */
#include "platform/log/StderrLogSink.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>

namespace muvelo::platform::log {

namespace {

// How long one line may wait for a pipe or terminal that is not being drained.
constexpr std::chrono::milliseconds lineBudget{50};

// Expects a value that is not negative, as the zeros go in front of whatever to_chars gives: 678
// with width 6 becomes "000678". A value wider than the width is written in full.
void appendPadded(std::string& out, long value, int width) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    for (int pad = width - static_cast<int>(end - digits); pad > 0; --pad) out.push_back('0');
    out.append(digits, end);
}

} // namespace

std::string formatStderrLine(const Record& record, std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto micros = floor<microseconds>(time.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
    long fraction = static_cast<long>(micros % 1'000'000);
    // Division truncates towards zero, so a time before 1970 needs a borrow: -1 microsecond gives
    // second 0 and fraction -1, which becomes second -1 and fraction 999999.
    if (fraction < 0) {
        fraction += 1'000'000;
        --seconds;
    }
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    std::size_t stampLength = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    char zone[8];
    std::size_t zoneLength = std::strftime(zone, sizeof zone, "%z", &local);

    const std::string_view level = levelName(record.level);
    std::string line;
    // The 7 is the dot and six digits of the fraction; the 8 is the two spaces, brackets, colon
    // and newline around the fields, so the line is built with one allocation.
    line.reserve(stampLength + 7 + zoneLength + record.subsystem.size() + record.category.size() + level.size() +
                 record.text.size() + 8);
    line.append(stamp, stampLength);
    line.push_back('.');
    appendPadded(line, fraction, 6);
    line.append(zone, zoneLength);
    line.push_back(' ');
    line.append(record.subsystem);
    line.append(" [");
    line.append(record.category);
    line.append("] ");
    line.append(level);
    line.append(": ");
    line.append(record.text);
    line.push_back('\n');
    return line;
}

StderrLogSink::StderrLogSink(int fd) noexcept : fd_(fd) {
    struct stat st {};
    // A descriptor that cannot be examined stays Kind::other and is polled before each write.
    if (::fstat(fd, &st) != 0) return;
    if (S_ISREG(st.st_mode)) kind_ = Kind::file;
    else if (S_ISSOCK(st.st_mode)) kind_ = Kind::socket;
}

bool StderrLogSink::write(const Record& record) noexcept {
    std::string line;
    try {
        line = formatStderrLine(record, record.time);
    } catch (...) {
        return false;
    }

    std::lock_guard lock(mutex_);
    if (midLine_) line.insert(line.begin(), '\n');
    // The budget covers the whole line, not each write. With a stuck reader the first line waits
    // up to 50 ms; the following ones poll with a zero timeout until one is written completely.
    const auto deadline = std::chrono::steady_clock::now() + (congested_ ? std::chrono::milliseconds(0) : lineBudget);
    // Ready for the rest of the line by the deadline.
    const auto writable = [&] {
        for (;;) {
            // Worked out again on each pass, so interrupted polls do not extend the wait.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLOUT, 0};
            const int ready = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
            if (ready < 0 && errno == EINTR) continue;
            return ready > 0 && !(p.revents & (POLLERR | POLLHUP | POLLNVAL));
        }
    };
    // A socket is waited for only once it turned out full.
    bool wait = kind_ == Kind::other;
    std::size_t written = 0;
    while (written < line.size()) {
        if (wait && !writable()) break;
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error, where a plain write to the socket
        // would raise SIGPIPE.
        const ssize_t n = kind_ == Kind::socket ? ::send(fd_, line.data() + written, line.size() - written,
                                                         MSG_DONTWAIT | MSG_NOSIGNAL)
                                                : ::write(fd_, line.data() + written, line.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN) break;
            // From here on the rest of this line is polled for, which keeps a full socket from
            // being retried in a busy loop.
            wait = true;
            continue;
        }
        written += static_cast<std::size_t>(n);
    }
    congested_ = written < line.size();
    midLine_ = written > 0 && written < line.size();
    return !congested_;
}

} // namespace muvelo::platform::log
