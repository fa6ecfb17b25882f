#pragma once

// The text of the diagnostics report: its header, the sections block, the activity and look-back
// blocks and the live capture, each redacted with the proxies' rules and one shared Wi-Fi name table,
// and the name the report is saved under. Fixed English; pure apart from the local time zone.

#include "app/diagnostics/Redaction.h"
#include "platform/foundation/Date.h"

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo {

struct CaptureMeta {
    Date capturedAt;
    double duration = 0; // seconds from the capture start to `capturedAt`
    std::string appVersion;
    std::string osVersion; // major.minor.patch
};

// The report would hold no log at all: the live capture and the look-back are both blank.
struct DiagnosticReportError : std::runtime_error {
    enum class Kind { empty };
    explicit DiagnosticReportError(Kind k) : std::runtime_error("No logs captured"), kind(k) {}
    Kind kind;
};

struct DiagnosticReportInputs {
    std::string liveCapture;
    std::vector<RedactionRule> rules;
    CaptureMeta meta;
    std::string sections;
    double activityWindow = 1800;
    std::optional<std::string> activity;
    double lookBackWindow = 1800;
    std::optional<std::string> lookBack;
    // MuveloCore's log file from `activityWindow` before the capture to its end; none without one.
    std::optional<std::string> coreLog;
    // The app's lines go to the journal, and so to the look-back and the live capture; otherwise its own
    // log file over the same stretch as MuveloCore's (none when it cannot be read) is a block of its own.
    bool appLogInJournal = true;
    std::optional<std::string> appLog;
};

// The report's blocks that have nothing to show, by their titles ("Live capture", ...), in report order.
std::vector<std::string> emptyReportSections(const DiagnosticReportInputs& inputs);

// Throws DiagnosticReportError when the live capture, the look-back and both log files are all blank.
std::string makeReport(const DiagnosticReportInputs& inputs);
std::string makeHeader(const CaptureMeta& meta, std::size_t lineCount, double lookBackWindow);
// "Muvelo-diagnostics-yyyyMMdd-HHmmss" in local time; the archive adds ".zip", the report ".log".
std::string reportFileName(Date date);
std::size_t countLineFeeds(std::string_view text);
// The running kernel's release as major.minor.patch ("6.1.0" for "6.1.0-18-amd64").
std::string osVersionText();

// `date` in the local time zone through strftime's `format` (with %z a numeric offset, never a name).
std::string diagnosticLocalTime(Date date, const char* format);

// Home folders on this computer, "/home/NAME" and "/root", written as "~" so no account name leaves.
std::string anonymizedHomePaths(std::string_view text);

} // namespace muvelo
