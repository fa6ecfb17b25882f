#pragma once

// The activity log as one plain-text document: a header, the most frequent warning and error groups,
// and one line per entry, with neighbours of the same second folded into one line with a count. It
// reads no store and no clock, and cannot fail.

#include "app/activity/ActivityLog.h"
#include "platform/foundation/Date.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo {

// One entry detached from the store, as the export renders it.
struct ActivityLogExportEntry {
    Date timestamp;
    ActivityLogLevel level = ActivityLogLevel::info;
    ActivityLogCategory category = ActivityLogCategory::app;
    std::string title;
    std::optional<std::string> details;
    std::optional<ActivityLogMetadata> metadata;
    std::int64_t repeatCount = 1;

    static ActivityLogExportEntry of(const ActivityLog& entry);
    friend bool operator==(const ActivityLogExportEntry&, const ActivityLogExportEntry&) = default;
};

struct ActivityLogExportFormatter {
    using DateFormatter = std::function<std::string(Date)>;
    // Rewrites a details text into the form the export shows (the diagnostics report's normalisation of
    // older Wi-Fi switch details); none leaves details as they are.
    using DetailsNormalizer = std::function<std::string(std::string_view)>;

    // The document, listing `entries` in the order given; every time (the export's too) through `formatter`.
    static std::string format(const std::vector<ActivityLogExportEntry>& entries, const std::string& appVersion,
                              Date exportTime, const DateFormatter& formatter,
                              const DetailsNormalizer& normalizeDetails = {});
    // Who an entry is about: the bundle identifier, "via" the proxy name, then the other keys in order as
    // key=value; empty values left out; none when nothing is left.
    static std::optional<std::string> identity(const std::optional<ActivityLogMetadata>& metadata);
};

// `date` in the local time zone by the pattern ("yyyy-MM-dd HH:mm:ss").
std::string localTimeText(Date date, const char* pattern);

} // namespace muvelo
