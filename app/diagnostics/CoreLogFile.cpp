/*
 * Finds the log files of the host and the app, can add a file to the app's log output, and cuts
 * the lines of a time span out of a log. For the cut, both the rotated file and the current one
 * are split into entries, each dated by the stamp that opens its first line. The entries are then
 * walked from the newest back until the text limit is reached, and the kept ones are joined in
 * file order.
 */
#include "app/diagnostics/CoreLogFile.h"

#include "platform/log/FileLogSink.h"
#include "platform/log/JournalLogSink.h"
#include "platform/log/TeeLogSink.h"
#include "platform/provider/HostPaths.h"
#include "platform/system/AppInstance.h"
#include "platform/system/FileRead.h"
#include "platform/system/PrivateFiles.h"

#include <cstdint>
#include <vector>

namespace muvelo {

namespace {

// Reads exactly `count` digits, with no sign or space allowed. On failure `value` may hold a part
// of the number, so callers must look at the result first.
bool coreLogDigits(std::string_view text, std::size_t at, std::size_t count, int& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t coreLogDaysFromCivil(std::int64_t year, int month, int day) {
    // The year is counted from March, which puts a leap day at its end; January and February
    // belong to the year before.
    year -= month <= 2 ? 1 : 0;
    // Rounds down for negative years too, where plain division would round towards zero.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yearOfEra = year - era * 400;
    // Days before the month, counted from March: for May, (153 * 2 + 2) / 5 is 61, the 31 days of
    // March and the 30 of April.
    const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01,
    // so that 1970-01-01 itself comes out as 0.
    return era * 146097 + dayOfEra - 719468;
}

// The text is a view into the bytes of a file, which must outlive the entry.
struct CoreLogEntry {
    std::optional<Date> stamp;
    std::string_view text; // its lines, each with its line feed
};

// The file's entries: a stamped line and the unstamped lines after it.
void appendCoreLogEntries(std::string_view bytes, std::vector<CoreLogEntry>& entries) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t end = bytes.find('\n', at);
        // The line feed stays with its line; a last line without one runs to the end of the bytes.
        end = end == std::string_view::npos ? bytes.size() : end + 1;
        const std::string_view line = bytes.substr(at, end - at);
        const std::optional<Date> stamp = coreLogLineDate(line);
        if (stamp || entries.empty()) {
            entries.push_back({stamp, line});
        } else {
            CoreLogEntry& last = entries.back();
            last.text = std::string_view(last.text.data(), last.text.size() + line.size());
        }
        at = end;
    }
}

} // namespace

std::optional<Date> coreLogLineDate(std::string_view line) {
    // yyyy-MM-dd HH:mm:ss.ffffff±hhmm
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, offset = 0;
    // The length comes first: the stamp takes 31 characters, so the fixed positions below are all
    // within the line.
    if (line.size() < 31 || line[4] != '-' || line[7] != '-' || line[10] != ' ' || line[13] != ':' ||
        line[16] != ':' || line[19] != '.')
        return std::nullopt;
    if (!coreLogDigits(line, 0, 4, year) || !coreLogDigits(line, 5, 2, month) || !coreLogDigits(line, 8, 2, day) ||
        !coreLogDigits(line, 11, 2, hour) || !coreLogDigits(line, 14, 2, minute) || !coreLogDigits(line, 17, 2, second))
        return std::nullopt;
    int micros = 0;
    if (!coreLogDigits(line, 20, 6, micros)) return std::nullopt;
    const char sign = line[26];
    if ((sign != '+' && sign != '-') || !coreLogDigits(line, 27, 4, offset)) return std::nullopt;
    // The day is checked against 31 whatever the month, so February 30 is accepted and counts on
    // into March. Second 60 is let through for a leap second.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    // The offset is read as one number: +0530 becomes 530, then 5 hours and 30 minutes, 19800
    // seconds. It is subtracted below, so 12:00 at +0530 is 06:30 UTC.
    const std::int64_t offsetSeconds = (offset / 100 * 3600 + offset % 100 * 60) * (sign == '-' ? -1 : 1);
    const std::int64_t seconds =
        coreLogDaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offsetSeconds;
    return Date::fromTimeIntervalSince1970(static_cast<double>(seconds) + micros / 1e6);
}

std::string CoreLogFile::ofUserHost() {
    const std::string configuration =
        platform::provider::HostPaths::forMode(platform::provider::HostMode::user).configurationFile;
    // The log lies beside the configuration file. For a path without a slash, npos + 1 wraps to 0
    // and the bare file name remains.
    return configuration.substr(0, configuration.find_last_of('/') + 1) + "MuveloCore.log";
}

std::string CoreLogFile::ofApp() {
    const std::string core = ofUserHost();
    return core.substr(0, core.find_last_of('/') + 1) + "Muvelo.log";
}

// Looks at the type of the current sink itself, not at sinks wrapped inside it.
bool CoreLogFile::appLogsToJournal() {
    return dynamic_cast<platform::log::JournalLogSink*>(platform::log::currentSink().get()) != nullptr;
}

bool CoreLogFile::keepAppLines(const std::string& path) {
    if (appLogsToJournal()) return false;
    const std::size_t slash = path.find_last_of('/');
    // A bare file name, or a file directly below the root, has no folder to create or check.
    if (slash != std::string::npos && slash > 0) {
        const std::string folder = path.substr(0, slash);
        if (platform::system::makePrivateFolders(folder) != 0 || !platform::system::ownPrivateFolder(folder)) return false;
    }
    auto file = std::make_shared<platform::log::FileLogSink>(path);
    // Checked before the sink is replaced, so a file that cannot be opened leaves logging as it
    // was.
    if (!file->isOpen()) return false;
    platform::log::setSink(std::make_shared<platform::log::TeeLogSink>(platform::log::currentSink(), std::move(file)));
    return true;
}

// None means that neither file could be read; an empty text means that one was read but no entry
// was kept. `older` and `current` have to live to the end, since the entries point into them.
std::optional<std::string> CoreLogFile::lines(Date from, Date to) const {
    // The older file first: its lines come before the current one's.
    auto older = platform::system::readFile(path_ + ".1", fileReadLimit);
    auto current = platform::system::readFile(path_, fileReadLimit);
    if (!older && !current) return std::nullopt;
    std::vector<CoreLogEntry> entries;
    if (older) appendCoreLogEntries(*older.value, entries);
    if (current) appendCoreLogEntries(*current.value, entries);

    const double since = from.timeIntervalSince1970();
    const double until = to.timeIntervalSince1970();
    // Newest first until the bound, then put back in order.
    std::vector<std::string_view> kept;
    std::size_t size = 0;
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        // Lines ahead of the first stamp have no time to compare and are left out.
        if (!entry->stamp) continue;
        const double at = entry->stamp->timeIntervalSince1970();
        // Both bounds are inclusive. Entries outside are passed over without ending the walk, so
        // stamps that are out of order, as after a clock change, do not cut it short.
        if (at < since || at > until) continue;
        // Stops at the first entry that does not fit, so no gap arises among the kept ones. With a
        // limit of 100 and sizes 60, 30, 20 and 5 from the newest back, the first two are kept,
        // and the 5 is not taken although it would fit.
        if (size + entry->text.size() > textLimit) break;
        size += entry->text.size();
        kept.push_back(entry->text);
    }
    std::string text;
    // One byte more than the entries need, for the line feed that may be added at the end.
    text.reserve(size + 1);
    for (auto line = kept.rbegin(); line != kept.rend(); ++line) text.append(*line);
    if (!text.empty() && text.back() != '\n') text.push_back('\n');
    return text;
}

} // namespace muvelo
