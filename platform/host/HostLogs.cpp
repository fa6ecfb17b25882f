/*
 * Raises the host's log levels for a limited time and reads a unit's journal as clean UTF-8. The
 * lease saves the current levels at the first raise, and whichever comes first, restore(), the
 * expiry thread or the destructor, puts them back and clears the saved copy. That copy is the
 * shared state: when present, the levels are raised. The mutex guards it with the deadline and the
 * ending flag. The journal path checks the span, runs the tool, trims the output to its end and
 * then repairs its bytes.
 */
#include "platform/host/HostLogs.h"

#include "platform/system/ProcessRunner.h"

#include <algorithm>
#include <cmath>

namespace muvelo::platform::host {

namespace {

// The length of the well-formed UTF-8 sequence at `at`, or 0.
std::size_t hostLogsSequenceLength(const std::string& text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    // Only the second byte has special bounds. After E0 and F0 the higher minimum rejects overlong
    // forms, after ED the lower maximum rejects surrogates, and after F4 it rejects values above
    // U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    return length;
}

std::string hostLogsWellFormed(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = hostLogsSequenceLength(text, i);
        if (length == 0) {
            out.append("\xEF\xBF\xBD");
            // Moves on by one byte only, so valid text right after a broken lead survives: E2 41
            // becomes U+FFFD followed by "A".
            ++i;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

std::string hostLogsEpoch(const char* option, double seconds) {
    return std::string(option) + "@" + std::to_string(static_cast<long long>(std::floor(seconds)));
}

} // namespace

LogLevelLease::~LogLevelLease() {
    {
        // Set under the mutex so the expiry thread cannot miss it between testing its condition
        // and going to sleep. The lock is released before the join, since that thread needs it to
        // finish.
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    if (expiry_.joinable()) expiry_.join();
    restore();
}

void LogLevelLease::raise(std::chrono::seconds span) {
    span = std::clamp(span, std::chrono::seconds(1), longest);
    std::unique_lock lock(mutex_);
    if (ending_) return;
    // Only the first raise saves the levels. Saving again while raised would record debug as the
    // state to return to.
    if (!before_) {
        before_ = log::currentLevels();
        log::LevelConfig raised;
        raised.everything = log::Level::debug;
        // The choice about showing private values carries over; a raise changes verbosity alone.
        raised.showPrivate = before_->showPrivate;
        log::applyLevels(raised);
    }
    until_ = std::chrono::steady_clock::now() + span;
    // One thread serves every later raise. It blocks on the mutex until this call unlocks it.
    if (!expiry_.joinable()) expiry_ = std::thread([this] { expireWhenDue(); });
    lock.unlock();
    changed_.notify_all();
}

void LogLevelLease::restore() {
    std::lock_guard lock(mutex_);
    if (!before_) return;
    log::applyLevels(*before_);
    before_.reset();
    changed_.notify_all();
}

bool LogLevelLease::raised() const {
    std::lock_guard lock(mutex_);
    return before_.has_value();
}

void LogLevelLease::expireWhenDue() {
    std::unique_lock lock(mutex_);
    while (!ending_) {
        if (!before_) {
            changed_.wait(lock, [&] { return ending_ || before_.has_value(); });
            continue;
        }
        const auto due = until_;
        // True means the lease ended, was restored or got a new deadline, so the loop looks again.
        // With a raise of 60 s and another of 300 s ten seconds later, the first deadline is
        // dropped and the wait starts over for the second. False means this deadline passed
        // unchanged.
        if (changed_.wait_until(lock, due, [&] { return ending_ || !before_ || until_ != due; })) continue;
        log::applyLevels(*before_);
        before_.reset();
    }
}

std::vector<std::string> unitJournalArguments(const std::string& unit, double since, double until) {
    return {"--no-pager",
            "--output=short-iso-precise",
            "--unit=" + unit,
            "--lines=" + std::to_string(unitJournalLineLimit),
            hostLogsEpoch("--since=", since),
            hostLogsEpoch("--until=", until)};
}

std::optional<std::string> readUnitJournal(const std::string& tool, const std::string& unit, double since, double until) {
    // The finite checks matter because NaN makes both comparisons false and would otherwise pass
    // as a valid span.
    if (!std::isfinite(since) || !std::isfinite(until) || until < since || until - since > unitJournalLongestSpan)
        return std::nullopt;
    system::ChildProcessResult result;
    try {
        result = system::ProcessRunner::run(tool, unitJournalArguments(unit, since, until),
                                            system::CapturedStream::standardOutput,
                                            std::chrono::duration<double>(unitJournalTimeLimit));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    std::string text(reinterpret_cast<const char*>(result.output.data()), result.output.size());
    if (text.size() > unitJournalByteLimit) {
        // The newest lines are the ones that matter: keep the end, from a line's start.
        const std::size_t from = text.find('\n', text.size() - unitJournalByteLimit);
        // With a limit of 4, "a\nbcd\ne" is searched from index 3, inside "bcd"; the newline at 5
        // leaves "e". A tail without a newline leaves nothing.
        text.erase(0, from == std::string::npos ? text.size() : from + 1);
    }
    return hostLogsWellFormed(text);
}

} // namespace muvelo::platform::host
