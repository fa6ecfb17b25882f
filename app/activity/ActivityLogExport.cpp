/*
 * Turns a list of detached entries into the export text in passes over one rendered list. Each
 * entry is first rendered once, with its time formatted, its details normalised and its metadata
 * reduced to an identity text. Neighbouring equal entries are then folded into lines, while the
 * issue groups are counted over the unfolded list, wherever their entries stand. Lines and groups
 * point into the rendered list, so it has to stay unchanged until the text is complete.
 */
#include "app/activity/ActivityLogExport.h"

#include <QDateTime>
#include <QString>

#include <algorithm>

namespace muvelo {

namespace {

// Keeps the joined fields apart: title "ab" with details "c" and title "a" with details "bc" get
// different keys.
constexpr char keySeparator = '\x01';

const std::string& separatorLine() {
    static const std::string line(80, '-');
    return line;
}

std::string uppercased(std::string_view word) {
    std::string text(word);
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string paddedRight(std::string text, std::size_t width) {
    // Counts bytes and never shortens. "INFO" gets three spaces to reach the width of "WARNING",
    // 7.
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

struct RenderedEntry {
    std::string time;
    ActivityLogLevel level;
    ActivityLogCategory category;
    std::string title;
    std::optional<std::string> details;
    std::optional<std::string> identity;
    std::int64_t repeatCount;

    // Two entries are the same issue when level, category, title, details and identity agree. Time
    // and count are left out so that repeats at different times fall into one group, and absent
    // details count the same as empty ones.
    std::string issueKey() const {
        std::string key(rawValue(level));
        key += keySeparator;
        key += rawValue(category);
        key += keySeparator;
        key += title;
        key += keySeparator;
        key += details.value_or("");
        key += keySeparator;
        key += identity.value_or("");
        return key;
    }
};

// Points at the first entry of a run and carries the sum of the run's counts, leaving the rendered
// entry as it was.
struct CollapsedEntry {
    const RenderedEntry* entry;
    std::int64_t repeatCount;
};

struct IssueGroup {
    const RenderedEntry* first;
    std::int64_t count;
};

// Groups are kept in a vector, not a map, so that they stay in the order of first appearance until
// the sort. Nothing is appended when there is no warning or error, which lets the caller drop the
// whole section.
void appendTopIssues(std::string& text, const std::vector<RenderedEntry>& rendered) {
    std::vector<std::pair<std::string, IssueGroup>> groups;
    for (const RenderedEntry& entry : rendered) {
        if (entry.level == ActivityLogLevel::info) continue;
        const std::string key = entry.issueKey();
        auto found = std::find_if(groups.begin(), groups.end(), [&](const auto& group) { return group.first == key; });
        if (found == groups.end()) {
            groups.push_back({key, {&entry, entry.repeatCount}});
        } else {
            // Adds the events an entry stands for: entries with counts 3 and 1 make a group of 4.
            found->second.count += entry.repeatCount;
        }
    }
    if (groups.empty()) return;
    // A stable sort leaves groups with equal counts in order of first appearance, so the same
    // input gives the same document.
    std::stable_sort(groups.begin(), groups.end(),
                     [](const auto& a, const auto& b) { return a.second.count > b.second.count; });
    const std::size_t total = groups.size();
    // With 12 groups the heading says "top 10 of 12" and the last two are not listed.
    const std::size_t shown = std::min<std::size_t>(total, 10);
    if (shown < total) {
        text += "TOP ISSUES (top " + std::to_string(shown) + " of " + std::to_string(total) + " error/warning groups)\n";
    } else {
        text += "TOP ISSUES (" + std::to_string(total) + " error/warning group" + (total == 1 ? "" : "s") + ")\n";
    }
    std::size_t width = 0;
    // Only the shown groups set the column width. With counts 120 and 7 it is 3, so 7 gets two
    // spaces in front.
    for (std::size_t i = 0; i < shown; ++i) width = std::max(width, std::to_string(groups[i].second.count).size());
    for (std::size_t i = 0; i < shown; ++i) {
        const RenderedEntry& entry = *groups[i].second.first;
        const std::string count = std::to_string(groups[i].second.count);
        text += "  " + std::string(width - count.size(), ' ') + count + "  " +
                paddedRight(uppercased(displayWord(entry.level)), 7) + " " + entry.title;
        if (entry.details) text += ": " + *entry.details;
        if (entry.identity) text += "  \u00B7 " + *entry.identity;
        text += "\n";
    }
    text += "\n";
}

} // namespace

ActivityLogExportEntry ActivityLogExportEntry::of(const ActivityLog& entry) {
    return {entry.timestamp(), entry.level(),    entry.category(),   entry.title(),
            entry.details(),   entry.metadata(), entry.repeatCount()};
}

// For bundleID "a.b", proxyName "Home" and port "80" the result is "a.b via Home port=80".
std::optional<std::string> ActivityLogExportFormatter::identity(const std::optional<ActivityLogMetadata>& metadata) {
    if (!metadata || metadata->empty()) return std::nullopt;
    std::vector<std::string> parts;
    if (auto bundle = metadata->find("bundleID"); bundle != metadata->end() && !bundle->second.empty()) {
        parts.push_back(bundle->second);
    }
    if (auto proxy = metadata->find("proxyName"); proxy != metadata->end() && !proxy->second.empty()) {
        parts.push_back("via " + proxy->second);
    }
    // The map iterates in key order, so equal metadata gives equal text, which the issue keys rely
    // on.
    for (const auto& [key, value] : *metadata) {
        if (key == "bundleID" || key == "proxyName" || value.empty()) continue;
        parts.push_back(key + "=" + value);
    }
    if (parts.empty()) return std::nullopt;
    std::string joined;
    for (const std::string& part : parts) joined += (joined.empty() ? "" : " ") + part;
    return joined;
}

std::string ActivityLogExportFormatter::format(const std::vector<ActivityLogExportEntry>& entries,
                                               const std::string& appVersion, Date exportTime,
                                               const DateFormatter& formatter, const DetailsNormalizer& normalizeDetails) {
    std::vector<RenderedEntry> rendered;
    rendered.reserve(entries.size());
    for (const ActivityLogExportEntry& entry : entries) {
        std::optional<std::string> details;
        // An empty std::function tests false, and the details are then copied unchanged.
        if (entry.details) details = normalizeDetails ? normalizeDetails(*entry.details) : *entry.details;
        // A stored count of zero or less is raised to 1, so each entry adds at least one event to
        // the sums.
        rendered.push_back({formatter(entry.timestamp), entry.level, entry.category, entry.title, std::move(details),
                            identity(entry.metadata), std::max<std::int64_t>(entry.repeatCount, 1)});
    }

    std::vector<CollapsedEntry> lines;
    std::string lastKey;
    for (const RenderedEntry& entry : rendered) {
        // Folding compares the formatted time, so the formatter's precision decides what counts as
        // the same moment. Only neighbours are compared: A, B, A stays three lines even within one
        // second, while A with count 2 followed by A with count 3 becomes one line with count 5.
        std::string key = entry.time + keySeparator + entry.issueKey();
        if (!lines.empty() && key == lastKey) {
            lines.back().repeatCount += entry.repeatCount;
        } else {
            lines.push_back({&entry, entry.repeatCount});
            lastKey = std::move(key);
        }
    }

    std::string text = "Muvelo Activity Log (v" + appVersion + ")\n";
    text += "Exported: " + formatter(exportTime) + "\n";
    // Counts the entries passed in, not the events they stand for; the line count is added only
    // when folding shortened the list.
    text += "Entries: " + std::to_string(entries.size());
    if (lines.size() < entries.size()) {
        text += " (" + std::to_string(lines.size()) + " lines after collapsing same-second repeats)";
    }
    text += "\n" + separatorLine() + "\n\n";
    std::string issues;
    appendTopIssues(issues, rendered);
    if (!issues.empty()) text += issues + separatorLine() + "\n\n";
    for (const CollapsedEntry& line : lines) {
        const RenderedEntry& entry = *line.entry;
        text += "[" + entry.time + "] " + paddedRight(uppercased(displayWord(entry.level)), 7) + " [" +
                paddedRight(std::string(displayWord(entry.category)), 10) + "] " + entry.title;
        // The count appears from 2 on, whether it came from folding here or was already stored in
        // a single entry.
        if (line.repeatCount >= 2) text += " \u00D7" + std::to_string(line.repeatCount);
        if (entry.details) text += "  \u2500\u2500 " + *entry.details;
        if (entry.identity) text += "  \u00B7 " + *entry.identity;
        text += "\n";
    }
    return text;
}

std::string localTimeText(Date date, const char* pattern) {
    // Qt takes whole milliseconds, so any finer fraction is cut off.
    const auto milliseconds = static_cast<qint64>(date.timeIntervalSince1970() * 1000.0);
    return QDateTime::fromMSecsSinceEpoch(milliseconds).toString(QString::fromLatin1(pattern)).toStdString();
}

} // namespace muvelo
