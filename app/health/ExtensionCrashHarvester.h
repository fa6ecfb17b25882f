#pragma once

// Finds new crash records of MuveloCore in its crash folder, raises the flag the main window turns into
// the extension-crash prompt, and renders the newest records for the diagnostics report. The app's own
// records (a fatal signal of an earlier run) are found the same way, under keys and a heading of
// their own. Main actor.

#include "app/extension/ExtensionState.h"
#include "platform/runtime/Task.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

class MainActor;

namespace platform::defaults {
class UserDefaults;
}

class ExtensionCrashHarvester {
public:
    // Whose records: their names' prefix, the user defaults that note them, the report's heading.
    struct Records {
        const char* prefix;
        const char* seenKey;
        const char* pendingKey;
        const char* heading;  // "Extension" gives "== Extension crash reports (newest N on disk) =="
    };
    // The file names of the records already seen: at most maximumSeen, in descending order.
    static constexpr const char* seenReportsKey = "ExtensionCrashHarvester.seenReports";
    // A Boolean user default: true when crash records of the extension were found that were not seen.
    static constexpr const char* pendingNoticeKey = "ExtensionCrashHarvester.pendingNotice";
    static constexpr const char* reportPrefix = "com.ravik.Muvelo.MuveloCore-";
    static constexpr const char* reportSuffix = ".ips";
    static constexpr Records extensionRecords{reportPrefix, seenReportsKey, pendingNoticeKey, "Extension"};
    // The app's own, in this user's crash folder (platform::system::crashRecordFolder).
    static constexpr Records appRecords{"com.ravik.Muvelo-", "AppCrashHarvester.seenReports", "AppCrashHarvester.pendingNotice",
                                        "Muvelo"};
    static constexpr std::size_t maximumSeen = 50;
    // How long after the extension stopped running a scan waits for its record to be written.
    static constexpr double scanDelaySeconds = 5;

    // The diagnostics report shows this many of the newest records, each cut at this many bytes.
    static constexpr std::size_t reportsShown = 2;
    static constexpr std::size_t reportByteLimit = 32768;

    // MuveloCore's crash folder: the system host's when it runs for this user, else this user's own
    // (platform::system::readableCrashRecordFolder); none when neither can be had.
    static std::optional<std::string> defaultDirectory();

    // `defaults` outlives the harvester; the delayed scans run on `actor`. No directory: nothing is found.
    ExtensionCrashHarvester(std::optional<std::string> directory, platform::defaults::UserDefaults& defaults,
                            const MainActor& actor, Records records = extensionRecords);
    ~ExtensionCrashHarvester();

    // Scans the folder: the names of records not seen before, newest first, and the flag set when there
    // are any. The first scan ever only notes what is there.
    std::vector<std::string> harvest();
    // Every state the extension manager delivers, repeats included: leaving running for a state other
    // than stopping schedules a scan.
    void extensionStateChanged(const ExtensionState& state);

    // The record files of a folder (direct entries with the prefix and the suffix), newest first.
    static std::vector<std::string> reportFileNames(const std::string& folder, const Records& records = extensionRecords);
    // The newest `count` records as the diagnostics report shows them, each cut at `byteLimit` bytes;
    // empty text when there is none.
    static std::string report(const std::string& folder, std::size_t count, std::size_t byteLimit,
                              const Records& records = extensionRecords);
    // The text itself when it fits in `byteLimit` UTF-8 bytes; else its first bytes (a character cut at
    // the end replaced by U+FFFD) and a line telling where it was cut.
    static std::string truncated(const std::string& text, std::size_t byteLimit);

private:
    void markSeen(const std::vector<std::string>& names);

    std::optional<std::string> directory_;
    platform::defaults::UserDefaults& defaults_;
    Records records_;
    asio::any_io_executor executor_;
    platform::runtime::Clock& clock_;
    std::optional<ExtensionState> lastState_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace muvelo
