#pragma once

// One entry of the activity log, the app's user-visible history: its level and category (kept as their
// raw texts), a title, optional details and metadata, and how many identical events it stands for.
// Entries live in a store of their own, so a broken activity log never touches the configuration.

#include "platform/foundation/Date.h"
#include "platform/foundation/UUID.h"
#include "platform/store/ModelContext.h"
#include "platform/store/ModelObject.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo {

enum class ActivityLogLevel { info, warning, error };
enum class ActivityLogCategory { app, extension, proxy, rule, settings, ipc };

// "info", "warning", "error"; made back only from exactly one of them.
std::string_view rawValue(ActivityLogLevel level);
std::optional<ActivityLogLevel> activityLogLevelFromRawValue(std::string_view text);
const std::vector<ActivityLogLevel>& activityLogLevelAllCases();
// "Info", "Warning", "Error": the word the page (localised) and the export show.
std::string_view displayWord(ActivityLogLevel level);

// "app", "extension", "proxy", "rule", "settings", "ipc"; made back only from exactly one of them.
std::string_view rawValue(ActivityLogCategory category);
std::optional<ActivityLogCategory> activityLogCategoryFromRawValue(std::string_view text);
const std::vector<ActivityLogCategory>& activityLogCategoryAllCases();
// "App", "Extension", "Proxy", "Rule", "Settings", "IPC".
std::string_view displayWord(ActivityLogCategory category);

void to_json(nlohmann::json& json, const ActivityLogLevel& value);
void from_json(const nlohmann::json& json, ActivityLogLevel& value);
void to_json(nlohmann::json& json, const ActivityLogCategory& value);
void from_json(const nlohmann::json& json, ActivityLogCategory& value);

using ActivityLogMetadata = std::map<std::string, std::string>;

// A stored entry of the activity-log store's main context.
class ActivityLog {
public:
    explicit ActivityLog(std::shared_ptr<platform::store::ModelObject> object) : object_(std::move(object)) {}

    // A new entry in `context` (pending): a fresh id, the time `timestamp`, a repeat count of 1.
    static ActivityLog insert(platform::store::ModelContext& context, ActivityLogLevel level,
                              ActivityLogCategory category, const std::string& title,
                              const std::optional<std::string>& details, const std::optional<ActivityLogMetadata>& metadata,
                              Date timestamp);

    const std::shared_ptr<platform::store::ModelObject>& object() const noexcept { return object_; }
    UUID id() const { return object_->id(); }
    Date timestamp() const;
    void setTimestamp(Date timestamp) const;
    std::string levelRaw() const;
    std::string categoryRaw() const;
    std::string title() const;
    std::optional<std::string> details() const;
    // Absent stays absent, an empty dictionary stays empty; metadata that cannot be read is absent.
    std::optional<ActivityLogMetadata> metadata() const;
    std::int64_t repeatCount() const;
    void setRepeatCount(std::int64_t count) const;

    // An unknown level text reads as info, an unknown category text as app; the texts stay as stored.
    ActivityLogLevel level() const;
    ActivityLogCategory category() const;

    friend bool operator==(const ActivityLog& a, const ActivityLog& b) { return a.object_ == b.object_; }

private:
    std::shared_ptr<platform::store::ModelObject> object_;
};

} // namespace muvelo
