/*
 * Stores lines as owned copies for tests and lets a test swap the sink or levels for a scope.
 * Readers drain the writer's queue before they look at the entries, and the scoped types save the
 * current setting before they change it.
 */
#include "platform/log/testing/MemoryLogSink.h"

#include <stdexcept>

#include "platform/log/LogWriter.h"

namespace muvelo::platform::log::testing {

bool MemoryLogSink::write(const Record& record) noexcept {
    try {
        // The record's views end with this call, so the entry needs its own strings.
        LogEntry entry{std::string(record.subsystem), std::string(record.category), record.level,
                       std::string(record.text)};
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
        return true;
    } catch (...) {
        return false;
    }
}

std::vector<LogEntry> MemoryLogSink::entries() const {
    // Comes before the lock: the writer needs mutex_ to store its lines, so flushing while holding
    // it would stall until the flush deadline.
    flush();
    std::lock_guard lock(mutex_);
    return entries_;
}

std::vector<std::string> MemoryLogSink::texts() const {
    flush();
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_) out.push_back(e.text);
    return out;
}

void MemoryLogSink::clear() {
    flush();
    std::lock_guard lock(mutex_);
    entries_.clear();
}

ScopedLogSink::ScopedLogSink(std::shared_ptr<LogSink> sink) : previous_(currentSink()) { setSink(std::move(sink)); }

ScopedLogSink::~ScopedLogSink() { setSink(std::move(previous_)); }

ScopedLogLevels::ScopedLogLevels(std::string_view levels) : previous_(currentLevels()) {
    LevelConfig config;
    std::vector<std::string> problems;
    parseLevelText(levels, "test levels", config, problems);
    // Thrown before anything is applied, since the destructor does not run for a constructor that
    // throws and could not put the levels back.
    if (!problems.empty()) throw std::invalid_argument(problems.front());
    applyLevels(config);
}

ScopedLogLevels::~ScopedLogLevels() { applyLevels(previous_); }

} // namespace muvelo::platform::log::testing
