#pragma once

// The live capture of a diagnostics report: the system journal's lines of the app and of MuveloCore,
// followed from the moment the capture starts into a capture file until it stops. The file is made
// here, exclusively and readable by the user alone (it holds the unredacted log); the collector names
// it inside its private folder and removes it.

#include "platform/foundation/Date.h"
#include "platform/foundation/Error.h"
#include "platform/runtime/Awaitable.h"
#include "platform/system/StreamingChild.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

class LogStreamError : public Error {
public:
    enum class Kind { logToolMissing, launchFailed };
    LogStreamError(Kind kind, std::string description) : Error(std::move(description)), kind(kind) {}
    Kind kind;
};

class LogStreamProcessing {
public:
    virtual ~LogStreamProcessing() = default;
    virtual bool isRunning() = 0;
    // Creates the capture file at `path` (which must not exist yet) and starts recording into it.
    // Throws LogStreamError, or Error when the file cannot be made.
    virtual void start(const std::string& path) = 0;
    // Ends the recording: returns once the tool has exited and the file is closed. Never throws.
    virtual asio::awaitable<void> stop() = 0;
    // Ends it without waiting, for a capture that is abandoned.
    virtual void terminate() = 0;
};

inline constexpr const char* logToolPath = "/usr/bin/journalctl";
// Both programs' lines, as their log sink names them in the journal.
std::vector<std::string> captureLogMatches();
// Follows the journal from now on, debug level included.
std::vector<std::string> logStreamArguments();
// yyyy-MM-dd HH:mm:ssZ in the local time zone, the offset as four digits with a sign.
std::string logTimestamp(Date date);

class CaptureLogLevels;
class HostJournalReading;
namespace platform::runtime {
class Clock;
}

class LogStreamProcess final : public LogStreamProcessing {
public:
    // `waitExecutor` runs the blocking wait for the tool's exit (never the main thread). `levels`,
    // when given, is raised while the tool records. `hostJournal` (with the `clock` that dates the
    // recording), when given, adds what a root MuveloCore's journal holds of the recording's span to
    // the capture file at the stop: the user's own follower cannot read it.
    // `withoutTool`: where no journal tool is installed, a start makes an empty capture file and
    // records nothing live (the report then has MuveloCore's own log file) rather than failing.
    struct Options {
        CaptureLogLevels* levels = nullptr;
        HostJournalReading* hostJournal = nullptr;
        platform::runtime::Clock* clock = nullptr;
        bool withoutTool = false;
    };
    explicit LogStreamProcess(asio::any_io_executor waitExecutor, std::string toolPath = logToolPath,
                              std::vector<std::string> arguments = logStreamArguments(),
                              CaptureLogLevels* levels = nullptr, HostJournalReading* hostJournal = nullptr,
                              platform::runtime::Clock* clock = nullptr);
    LogStreamProcess(asio::any_io_executor waitExecutor, std::string toolPath, std::vector<std::string> arguments,
                     Options options);
    ~LogStreamProcess() override;

    bool isRunning() override;
    void start(const std::string& path) override;
    asio::awaitable<void> stop() override;
    void terminate() override;

private:
    asio::any_io_executor waitExecutor_;
    std::string toolPath_;
    std::vector<std::string> arguments_;
    std::shared_ptr<platform::system::StreamingChild> process_;
    CaptureLogLevels* levels_ = nullptr;
    bool raised_ = false;
    HostJournalReading* hostJournal_ = nullptr;
    platform::runtime::Clock* clock_ = nullptr;
    bool withoutTool_ = false;
    std::string path_;
    Date startedAt_{};
    void restoreLevels();
};

} // namespace muvelo
