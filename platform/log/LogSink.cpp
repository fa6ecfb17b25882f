/*
 * Holds the process's one sink in an atomic shared pointer that starts as journald or stderr and
 * is replaced whole. A reader gets its own reference, so a sink still being written to outlives
 * its replacement. The pointer is built on first use, so loggers in other files' static
 * initialisers find it ready.
 */
#include "platform/log/LogSink.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "platform/log/JournalLogSink.h"
#include "platform/log/LogWriter.h"
#include "platform/log/StderrLogSink.h"

namespace muvelo::platform::log {

namespace {

std::shared_ptr<LogSink> makeDefaultSink() {
    // sd_journal_send drops lines silently when journald's socket is missing.
    if (isJournalStream(std::getenv("JOURNAL_STREAM"), 2) && access("/run/systemd/journal/socket", W_OK) == 0)
        return std::make_shared<JournalLogSink>();
    return std::make_shared<StderrLogSink>(2);
}

// Never freed: lines may still be written while static objects are destroyed.
const std::shared_ptr<LogSink>& defaultSink() {
    static auto* const instance = new std::shared_ptr<LogSink>(makeDefaultSink());
    return *instance;
}

std::atomic<std::shared_ptr<LogSink>>& slot() {
    static auto* const instance = new std::atomic<std::shared_ptr<LogSink>>(defaultSink());
    return *instance;
}

} // namespace

std::shared_ptr<LogSink> currentSink() noexcept { return slot().load(std::memory_order_acquire); }

void setSink(std::shared_ptr<LogSink> sink) noexcept {
    if (!sink) sink = defaultSink();
    // The writer picks its sink when it writes a batch, not when a line is queued, so the drain
    // has to come before the swap.
    flush();
    slot().store(std::move(sink), std::memory_order_release);
}

bool isJournalStream(const char* journalStream, int fd) noexcept {
    if (!journalStream) return false;
    std::uintmax_t device = 0, inode = 0;
    int consumed = 0;
    // %n is not counted in the result but gives the length read, which exposes trailing text:
    // "8:123x" sets consumed to 5, where 'x' stands instead of the terminator.
    if (std::sscanf(journalStream, "%ju:%ju%n", &device, &inode, &consumed) != 2 || journalStream[consumed] != '\0')
        return false;
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    return static_cast<std::uintmax_t>(st.st_dev) == device && static_cast<std::uintmax_t>(st.st_ino) == inode;
}

} // namespace muvelo::platform::log
