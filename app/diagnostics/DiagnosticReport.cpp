/*
 * Turns the gathered texts into one report: makeReport refuses input without any log text, redacts
 * each block, counts the log lines and only then writes the header and the blocks in a fixed
 * order. Redaction comes first because the header states the line count of the redacted text.
 * Throughout, an absent text means the source could not be read or does not exist, while a blank
 * one means it had nothing, and the report words the two differently. The small helpers format
 * times and minutes and replace home folders.
 */
#include "app/diagnostics/DiagnosticReport.h"

#include "app/shell/FeedbackPage.h"
#include "shared/filters/UnicodeText.h"

#include <QSysInfo>

#include <cmath>
#include <cstdint>
#include <ctime>
#include <map>

namespace muvelo {

namespace {

constexpr std::string_view reportRule =
    "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
    "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500";

std::string reportSeparator() {
    std::string out = "\n";
    out.append(reportRule).append("\n\n");
    return out;
}

bool reportIsBlank(std::string_view text) { return unicode::trimmingWhitespaceAndNewlines(text).empty(); }

// Rounds to the nearest whole minute: 1800 seconds gives "30", and 100 seconds gives "2".
std::string reportMinutes(double seconds) { return std::to_string(static_cast<long long>(std::round(seconds / 60.0))); }

// Bytes from 0x80 up count as part of a name, so an account name with UTF-8 letters is replaced
// whole instead of being cut at its first such letter.
bool homeNameByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c >= 0x80;
}

// A path starts here: at the text's start or after a byte that cannot be part of a longer path or word.
bool homePathStarts(std::string_view text, std::size_t at) {
    if (at == 0) return true;
    const auto before = static_cast<unsigned char>(text[at - 1]);
    // In "/srv/home/ann" the slash before "home" follows a "v", so it is no path start and that
    // text stays as it is.
    return !homeNameByte(before) && before != '/' && before != '~';
}

} // namespace

// A last line without a line feed is not counted: "a\nb" gives 1.
std::size_t countLineFeeds(std::string_view text) {
    std::size_t count = 0;
    for (char c : text)
        if (c == '\n') ++count;
    return count;
}

std::string diagnosticLocalTime(Date date, const char* format) {
    // Rounding down keeps a fraction of a second from moving the time forward, also for dates
    // before 1970, where a plain cast would round towards zero.
    const auto seconds = static_cast<std::time_t>(std::floor(date.timeIntervalSince1970()));
    std::tm local{};
    localtime_r(&seconds, &local);
    char buffer[64];
    // strftime returns 0 when the result does not fit the 64 bytes, so a format that is too long
    // yields an empty string.
    const std::size_t length = std::strftime(buffer, sizeof buffer, format, &local);
    return std::string(buffer, length);
}

// The name resolves to one second, so two reports from the same second share it.
std::string reportFileName(Date date) { return "Muvelo-diagnostics-" + diagnosticLocalTime(date, "%Y%m%d-%H%M%S"); }

std::string osVersionText() { return systemVersionText(QSysInfo::kernelVersion().toStdString()); }

// Goes from slash to slash, copying the text between them and replacing a home folder where one
// starts. "open /home/ann/x" copies "open ", writes "~" for "/home/ann", keeps the next slash
// because it follows a name byte, and ends as "open ~/x".
std::string anonymizedHomePaths(std::string_view text) {
    constexpr std::string_view home = "/home/";
    constexpr std::string_view root = "/root";
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t slash = text.find('/', i);
        if (slash == std::string_view::npos) break;
        out.append(text.substr(i, slash - i));
        i = slash;
        if (homePathStarts(text, slash) && text.substr(slash, home.size()) == home) {
            std::size_t end = slash + home.size();
            while (end < text.size() && homeNameByte(static_cast<unsigned char>(text[end]))) ++end;
            // "/home/" with no name behind it is left alone; the slash is then copied below like
            // an ordinary one.
            if (end > slash + home.size()) {
                out.push_back('~');
                i = end;
                continue;
            }
        } else if (homePathStarts(text, slash) && text.substr(slash, root.size()) == root &&
                   (slash + root.size() == text.size() ||
                    !homeNameByte(static_cast<unsigned char>(text[slash + root.size()])))) {
            // Reached only when "/root" ends the text or is followed by a byte that cannot belong
            // to a name: "/root/x" becomes "~/x", while "/rootfs" stays.
            out.push_back('~');
            i = slash + root.size();
            continue;
        }
        out.push_back('/');
        ++i;
    }
    out.append(text.substr(std::min(i, text.size())));
    return out;
}

std::string makeHeader(const CaptureMeta& meta, std::size_t lineCount, double lookBackWindow) {
    std::string out = "# Muvelo Diagnostics\n# App: " + meta.appVersion;
    out += "   Linux: " + meta.osVersion;
    out += "   Collected: " + diagnosticLocalTime(meta.capturedAt, "%Y-%m-%d %H:%M:%S %z") + "\n";
    // The cast drops the fraction, so 59.9 seconds are shown as "59s".
    out += "# Duration: " + std::to_string(static_cast<std::int64_t>(meta.duration)) + "s  \u00B7  Lines: " +
           std::to_string(lineCount) + "\n";
    out += "# Logs: Muvelo, MuveloCore  \u00B7  " + reportMinutes(lookBackWindow) +
           " min before the capture, then live\n";
    out += "# NOTE: proxy host/port/credentials, Wi-Fi names and the DNS settings' domain names redacted. "
           "Destination IPs/domains retained.\n";
    out.append(reportRule).append("\n");
    return out;
}

// Absent and blank texts both count as empty here, unlike in makeReport. The app's log file is
// listed only when the app's lines do not go to the journal, because otherwise the report has no
// such block. The titles must keep step with the headings makeReport writes.
std::vector<std::string> emptyReportSections(const DiagnosticReportInputs& in) {
    const auto blank = [](const std::optional<std::string>& text) { return !text || reportIsBlank(*text); };
    std::vector<std::string> empty;
    if (blank(in.activity)) empty.emplace_back("Activity");
    if (blank(in.lookBack)) empty.emplace_back("Before capture");
    if (!in.appLogInJournal && blank(in.appLog)) empty.emplace_back("Muvelo log file");
    if (blank(in.coreLog)) empty.emplace_back("MuveloCore log file");
    if (reportIsBlank(in.liveCapture)) empty.emplace_back("Live capture");
    return empty;
}

std::string makeReport(const DiagnosticReportInputs& in) {
    // Sections and activity do not count as logs: a report with only those still throws. The app's
    // log file counts only when it would get a block of its own.
    if (reportIsBlank(in.liveCapture) && reportIsBlank(in.lookBack.value_or(std::string())) &&
        reportIsBlank(in.coreLog.value_or(std::string())) && (in.appLogInJournal || reportIsBlank(in.appLog.value_or(std::string()))))
        throw DiagnosticReportError(DiagnosticReportError::Kind::empty);

    // One table serves all blocks, so the Wi-Fi names met in one block are known to
    // redactWiFiNames in the next.
    std::map<std::string, int> wifiNumbers;
    const auto redactBlock = [&](std::string_view block) {
        // Runs from the inside out: the proxies' rules first, then Wi-Fi names, served proxy ports
        // and home folders. Each step sees the text the one before it left.
        return anonymizedHomePaths(redactServedProxyPorts(redactWiFiNames(LogRedactor::redact(block, in.rules), wifiNumbers)));
    };
    const std::string sections = reportIsBlank(in.sections) ? std::string() : redactBlock(in.sections);
    std::optional<std::string> activity;
    // Keeps three cases apart for the output below: absent stays absent, blank becomes the empty
    // string, and other text is redacted. The log blocks after it follow the same pattern.
    if (in.activity) activity = reportIsBlank(*in.activity) ? std::string() : redactBlock(*in.activity);
    std::optional<std::string> lookBack;
    if (in.lookBack) lookBack = reportIsBlank(*in.lookBack) ? std::string() : redactBlock(*in.lookBack);
    std::optional<std::string> appLog;
    if (!in.appLogInJournal && in.appLog) appLog = reportIsBlank(*in.appLog) ? std::string() : redactBlock(*in.appLog);
    std::optional<std::string> coreLog;
    if (in.coreLog) coreLog = reportIsBlank(*in.coreLog) ? std::string() : redactBlock(*in.coreLog);
    const std::string live = reportIsBlank(in.liveCapture) ? std::string() : redactBlock(in.liveCapture);

    // Only log blocks are counted, so the lines of the sections and the activity are missing from
    // the header's number on purpose of its "Lines" label being about logs.
    const std::size_t lines = countLineFeeds(lookBack.value_or(std::string())) + countLineFeeds(appLog.value_or(std::string())) +
                              countLineFeeds(coreLog.value_or(std::string())) + countLineFeeds(live);
    std::string out = makeHeader(in.meta, lines, in.lookBackWindow);
    const std::string separator = reportSeparator();
    if (!sections.empty()) out.append(sections).append(separator);

    out += "## Activity: from " + reportMinutes(in.activityWindow) + " min before the capture to its end\n";
    if (!activity) {
        out += "(could not be read)\n";
    } else if (activity->empty()) {
        out += "(nothing recorded)\n";
    } else {
        out += *activity;
    }
    out += separator;

    out += "## Before capture: the " + reportMinutes(in.lookBackWindow) + " min before it began (info level and above)\n";
    if (!lookBack) {
        out += "(could not be read)\n";
    } else if (lookBack->empty()) {
        out += "(nothing logged)\n";
    } else {
        out += *lookBack;
    }
    out += separator;

    // Unlike the activity and look-back blocks, an absent text reads "(no log file)" here, as a
    // program may keep none.
    const auto logFileBlock = [&](const char* program, const std::optional<std::string>& text) {
        out += std::string("## ") + program + " log file: from " + reportMinutes(in.activityWindow) +
               " min before the capture to its end\n";
        if (!text) {
            out += "(no log file)\n";
        } else if (text->empty()) {
            out += "(nothing logged)\n";
        } else {
            out += *text;
        }
        out += separator;
    };
    if (!in.appLogInJournal) logFileBlock("Muvelo", appLog);
    logFileBlock("MuveloCore", coreLog);

    out += "## Live capture (debug level)\n";
    out += live.empty() ? std::string("(nothing logged)\n") : live;
    return out;
}

} // namespace muvelo
