#pragma once

// What the host does for a diagnostics capture: its own log levels raised to debug for the capture's
// span (and put back when it ends, or when the span runs out because the app never said so), and,
// for a host that runs as root, its unit's journal read back for the app, which cannot read it.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/LogLevels.h"

namespace muvelo::platform::host {

class LogLevelLease {
public:
    // A capture lasts ten minutes at most; a lease a little longer covers its stop.
    static constexpr std::chrono::seconds longest{900};

    LogLevelLease() = default;
    ~LogLevelLease(); // puts the levels back
    LogLevelLease(const LogLevelLease&) = delete;
    LogLevelLease& operator=(const LogLevelLease&) = delete;

    // Every category at debug until `span` from now (at most `longest`); a raise while raised moves
    // the end. The levels from before the first raise come back at the end.
    void raise(std::chrono::seconds span);
    // Back to the levels from before the raise; nothing when not raised.
    void restore();
    bool raised() const;

private:
    void expireWhenDue();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<log::LevelConfig> before_;
    std::chrono::steady_clock::time_point until_{};
    bool ending_ = false;
    std::thread expiry_;
};

inline constexpr std::size_t unitJournalLineLimit = 20000;
inline constexpr std::size_t unitJournalByteLimit = 4u << 20;
inline constexpr double unitJournalLongestSpan = 7200;
inline constexpr double unitJournalTimeLimit = 30;

// journalctl's arguments for the unit's lines from `since` to `until` (seconds since 1970), the
// newest `unitJournalLineLimit` of them.
std::vector<std::string> unitJournalArguments(const std::string& unit, double since, double until);

// Runs `tool` (no shell) within `unitJournalTimeLimit` seconds; its output cut to its last whole line
// within `unitJournalByteLimit`, bytes that are not UTF-8 written as U+FFFD. None when the tool could
// not start or the span is not one (reversed, or longer than `unitJournalLongestSpan`).
std::optional<std::string> readUnitJournal(const std::string& tool, const std::string& unit, double since, double until);

} // namespace muvelo::platform::host
