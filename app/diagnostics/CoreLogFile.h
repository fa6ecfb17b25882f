#pragma once

// MuveloCore's own log file, as the app starts it (`--log-file`), read back for a diagnostics report:
// the file and the one it last turned into (".1"), the lines of a stretch of time, newest kept within a
// bound. It is what a report has of MuveloCore where no journal keeps its lines; the app keeps one of
// its own beside it where its lines do not go to the journal.

#include "platform/foundation/Date.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace muvelo {

class CoreLogFile {
public:
    // Each of the two files is read up to this (the sink turns its file at 4 MiB)...
    static constexpr std::size_t fileReadLimit = 6u << 20;
    // ...and a report takes at most this of their lines, the newest.
    static constexpr std::size_t textLimit = 2u << 20;

    explicit CoreLogFile(std::string path) : path_(std::move(path)) {}

    // Where the app's own MuveloCore writes: beside the configuration file the user host saves.
    static std::string ofUserHost();
    // The app's own, beside that one.
    static std::string ofApp();
    // Whether this process's lines go to the journal.
    static bool appLogsToJournal();
    // Where they do not, every line goes to the file at `path` as well (0600, its folder made 0700).
    // False when they go to the journal or the file cannot be had; nothing changes then.
    static bool keepAppLines(const std::string& path);

    const std::string& path() const noexcept { return path_; }

    // The lines stamped from `from` to `to`, oldest first (a line without a stamp goes with the one
    // before it); empty text when none falls in the stretch; none when neither file can be read.
    std::optional<std::string> lines(Date from, Date to) const;

private:
    std::string path_;
};

// The moment a log line of the file begins with ("2027-01-02 04:29:06.123456+0100 ..."), or none.
std::optional<Date> coreLogLineDate(std::string_view line);

} // namespace muvelo
