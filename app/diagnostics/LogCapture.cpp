/*
 * Records the journal into a capture file through a child process that follows it. A start
 * launches the tool into a new file and then raises the log levels; a stop ends the child, waits
 * for its exit on a separate executor, restores the levels and may append the host journal's lines
 * for the same span. Terminate and the destructor restore the levels too, without waiting.
 */
#include "app/diagnostics/LogCapture.h"

#include "app/diagnostics/CaptureLogLevels.h"
#include "app/diagnostics/DiagnosticReport.h"
#include "app/diagnostics/LookBackQuery.h"
#include "platform/runtime/Clock.h"
#include "platform/system/FileAppend.h"
#include "platform/runtime/Task.h"

#include "platform/system/FileRead.h"
#include "platform/system/PrivateFiles.h"

#include <utility>

namespace muvelo {

// journalctl treats repeated matches on one field as alternatives and "+" as an OR between groups.
// The list therefore selects lines with either identifier, or lines of the unit; without the "+" a
// line would have to satisfy both groups.
std::vector<std::string> captureLogMatches() {
    return {"SYSLOG_IDENTIFIER=com.ravik.Muvelo", "SYSLOG_IDENTIFIER=com.ravik.Muvelo.MuveloCore", "+",
            "_SYSTEMD_UNIT=muvelo-core.service"};
}

std::vector<std::string> logStreamArguments() {
    // Following normally begins with the most recent older lines; --lines=0 drops them so the
    // capture holds only what comes after the start.
    std::vector<std::string> arguments{"--follow", "--lines=0", "--no-pager", "--output=short-iso-precise",
                                       "--priority=debug"};
    for (std::string& match : captureLogMatches()) arguments.push_back(std::move(match));
    return arguments;
}

std::string logTimestamp(Date date) { return diagnosticLocalTime(date, "%Y-%m-%d %H:%M:%S%z"); }

// The host journal is kept only together with a clock, which is why stop can use clock_ after
// testing hostJournal_ alone.
LogStreamProcess::LogStreamProcess(asio::any_io_executor waitExecutor, std::string toolPath,
                                   std::vector<std::string> arguments, CaptureLogLevels* levels,
                                   HostJournalReading* hostJournal, platform::runtime::Clock* clock)
    : waitExecutor_(std::move(waitExecutor)), toolPath_(std::move(toolPath)), arguments_(std::move(arguments)),
      levels_(levels), hostJournal_(clock ? hostJournal : nullptr), clock_(clock) {}

LogStreamProcess::LogStreamProcess(asio::any_io_executor waitExecutor, std::string toolPath,
                                   std::vector<std::string> arguments, Options options)
    : LogStreamProcess(std::move(waitExecutor), std::move(toolPath), std::move(arguments), options.levels,
                       options.hostJournal, options.clock) {
    withoutTool_ = options.withoutTool;
}

LogStreamProcess::~LogStreamProcess() { restoreLevels(); }

void LogStreamProcess::restoreLevels() {
    // The exchange clears the flag as it reads it, so stop, terminate and the destructor can all
    // call this and each raise is restored only once.
    if (levels_ && std::exchange(raised_, false)) levels_->restore();
}

bool LogStreamProcess::isRunning() { return process_ && process_->isRunning(); }

void LogStreamProcess::start(const std::string& path) {
    if (!platform::system::isExecutable(toolPath_)) {
        if (!withoutTool_)
            throw LogStreamError(LogStreamError::Kind::logToolMissing, "System log tool (" + toolPath_ + ") not found.");
        if (platform::system::pathExists(path) || platform::system::writePrivateFile(path, "") != 0)
            throw Error("Could not start log capture: the capture file cannot be made");
        // No child exists on this path, so isRunning stays false and a later stop appends nothing.
        path_ = path;
        if (clock_) startedAt_ = clock_->wallNow();
        return;
    }
    // Exclusive and private: the unredacted log must not be readable by anyone else, nor written
    // into a file someone else put there first. An OutputFileError reaches the caller unchanged.
    try {
        process_ = std::make_shared<platform::system::StreamingChild>(
            platform::system::StreamingChild::launchIntoNewFile(toolPath_, arguments_, path));
    } catch (const platform::system::ChildProcessLaunchError& error) {
        throw LogStreamError(LogStreamError::Kind::launchFailed, std::string("Could not start log capture: ") + error.what());
    }
    path_ = path;
    if (clock_) startedAt_ = clock_->wallNow();
    // Raised only after a successful launch, so a failed start leaves the levels untouched.
    if (levels_ && !raised_) {
        levels_->raise();
        raised_ = true;
    }
}

asio::awaitable<void> LogStreamProcess::stop() {
    // Must be noted before process_ is reset below, since it decides whether the host journal is
    // read.
    const bool recorded = process_ != nullptr;
    // The local copy keeps the child alive through the wait even if terminate resets the member
    // meanwhile.
    if (auto process = process_; process && process->isRunning()) {
        process->terminate();
        auto waitForExit = [process]() -> asio::awaitable<void> {
            process->waitForExit();
            co_return;
        };
        co_await platform::runtime::runOn(waitExecutor_, waitForExit);
    }
    process_.reset();
    restoreLevels();
    if (recorded && hostJournal_) {
        // Copied before the await, so a new start during the read cannot redirect the lines to
        // another file.
        const std::string path = path_;
        const std::optional<std::string> host = co_await hostJournal_->read(startedAt_, clock_->wallNow());
        // After the follower's lines, once it has exited: nothing else writes the file any more.
        if (host && !host->empty()) (void)platform::system::appendToExistingFile(path, *host);
    }
}

// Neither waits for the exit nor reads the host journal, so the file may lack the lines that stop
// would add.
void LogStreamProcess::terminate() {
    if (process_) process_->terminate();
    process_.reset();
    restoreLevels();
}

} // namespace muvelo
