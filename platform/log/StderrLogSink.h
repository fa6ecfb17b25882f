#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "platform/log/LogSink.h"

namespace muvelo::platform::log {

// "2025-01-02 03:04:05.678901+0000 <subsystem> [<category>] <level>: <text>\n", local time.
std::string formatStderrLine(const Record& record, std::chrono::system_clock::time_point time);

// Writes formatted lines to a descriptor (stderr by default). A reader that stops draining a pipe
// or socket costs each line at most a short wait; the lines it cannot take are dropped.
class StderrLogSink final : public LogSink {
public:
    explicit StderrLogSink(int fd = 2) noexcept;
    bool write(const Record& record) noexcept override;

private:
    // What the descriptor is, as it was when the sink was made: a file's write never waits for a
    // reader, and a socket's can be told not to, so only the others are polled before each write.
    enum class Kind { file, socket, other };

    int fd_;
    Kind kind_ = Kind::other;
    std::mutex mutex_;
    bool congested_ = false; // the last line was dropped: do not wait again until one gets through
    bool midLine_ = false;   // a dropped line left part of itself on the descriptor
};

} // namespace muvelo::platform::log
