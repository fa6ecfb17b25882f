#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/LogLevels.h"
#include "platform/log/LogSink.h"

namespace muvelo::platform::log::testing {

struct LogEntry {
    std::string subsystem;
    std::string category;
    Level level;
    std::string text;
    bool operator==(const LogEntry&) const = default;
};

// Keeps every line written to it, for golden texts. Its readers first wait for the process's log
// writer, so they see every line logged before the call.
class MemoryLogSink final : public LogSink {
public:
    bool write(const Record& record) noexcept override;

    std::vector<LogEntry> entries() const;
    std::vector<std::string> texts() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<LogEntry> entries_;
};

// Makes `sink` the process's sink for its lifetime, then puts the previous one back.
class ScopedLogSink {
public:
    explicit ScopedLogSink(std::shared_ptr<LogSink> sink);
    ~ScopedLogSink();
    ScopedLogSink(const ScopedLogSink&) = delete;
    ScopedLogSink& operator=(const ScopedLogSink&) = delete;

private:
    std::shared_ptr<LogSink> previous_;
};

// Applies a level text ("debug", "proxy=info", "" for the defaults) in place of the process's
// levels for its lifetime, then puts the previous levels back.
class ScopedLogLevels {
public:
    explicit ScopedLogLevels(std::string_view levels);
    ~ScopedLogLevels();
    ScopedLogLevels(const ScopedLogLevels&) = delete;
    ScopedLogLevels& operator=(const ScopedLogLevels&) = delete;

private:
    LevelConfig previous_;
};

// A MemoryLogSink installed together with levels, for the common test.
class LogCapture {
public:
    explicit LogCapture(std::string_view levels = "debug")
        : sink_(std::make_shared<MemoryLogSink>()), installed_(sink_), levels_(levels) {}

    MemoryLogSink& sink() { return *sink_; }
    std::vector<LogEntry> entries() const { return sink_->entries(); }
    std::vector<std::string> texts() const { return sink_->texts(); }

private:
    std::shared_ptr<MemoryLogSink> sink_;
    ScopedLogSink installed_;
    ScopedLogLevels levels_;
};

} // namespace muvelo::platform::log::testing
