#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "platform/log/Logger.h"

namespace muvelo::platform::log {

// One line as handed to a sink; the views live only for the duration of the write. `time` is when
// the line was logged, which may be well before a queued line reaches its sink.
struct Record {
    std::string_view subsystem;
    std::string_view category;
    Level level;
    std::string_view text;
    std::chrono::system_clock::time_point time = std::chrono::system_clock::now();
};

class LogSink {
public:
    virtual ~LogSink() = default;
    // Must not throw and must not block for long. False when the line was dropped.
    virtual bool write(const Record& record) noexcept = 0;
};

// The sink every Logger writes to. Until one is set: journald when stderr is the process's journal
// stream and journald's socket is there, else stderr.
std::shared_ptr<LogSink> currentSink() noexcept;

// Replaces the process's sink; null restores the default one. The lines logged before go to the
// sink they were logged for: the queue is drained first.
void setSink(std::shared_ptr<LogSink> sink) noexcept;

// True when `journalStream` (the value of JOURNAL_STREAM, "<device>:<inode>") names the file open
// on `fd`. systemd sets it for a service whose output goes to the journal; a process whose stderr
// was redirected elsewhere (a file, a pipe, a test harness) keeps writing there.
bool isJournalStream(const char* journalStream, int fd) noexcept;

} // namespace muvelo::platform::log
