/*
 * Maps one stored activity-log object to typed values and back, with the enum texts that storage
 * and the pages use. A new entry is written field by field under string keys, and the getters read
 * the same keys back, so a key must be spelled alike on both sides. Levels and categories are
 * stored as raw texts and turned into enum values at each read, which lets a text with no matching
 * case stay in the store. The getters put a default or an absent value in place of what they
 * cannot read.
 */
#include "app/activity/ActivityLog.h"

#include "app/store/PersistenceStack.h"
#include "app/store/StoredValues.h"
#include "platform/foundation/BoundedJSON.h"
#include "shared/json/Coding.h"

#include <nlohmann/json.hpp>

namespace muvelo {

using platform::store::Value;

// These tables are also what rawValue reads, so each text here is what goes into the store.
// Changing one makes entries already saved under the old text read as the fallback level or
// category.
MUVELO_JSON_ENUM(ActivityLogLevel, {ActivityLogLevel::info, "info"}, {ActivityLogLevel::warning, "warning"},
                 {ActivityLogLevel::error, "error"})
MUVELO_JSON_ENUM(ActivityLogCategory, {ActivityLogCategory::app, "app"}, {ActivityLogCategory::extension, "extension"},
                 {ActivityLogCategory::proxy, "proxy"}, {ActivityLogCategory::rule, "rule"},
                 {ActivityLogCategory::settings, "settings"}, {ActivityLogCategory::ipc, "ipc"})

namespace {

// Metadata is a handful of short facts; anything deeper than one object of texts is not ours.
constexpr int metadataNesting = 2;

// The JSON text is stored as bytes. dump() throws on text that is not valid UTF-8, so a caller
// must be ready for an exception from an insert with metadata.
Bytes encodedMetadata(const ActivityLogMetadata& metadata) {
    const std::string text = nlohmann::json(metadata).dump();
    return Bytes(text.begin(), text.end());
}

} // namespace

std::string_view rawValue(ActivityLogLevel level) {
    // The null pointer only selects the table by its type and is not read. The result is
    // dereferenced unchecked, so every level needs a row in the table above.
    return *muveloJSONEnumTexts(static_cast<const ActivityLogLevel*>(nullptr)).text(level);
}

std::optional<ActivityLogLevel> activityLogLevelFromRawValue(std::string_view text) {
    // Compares exact text, case included: "warning" finds its level, "Warning" finds none. A level
    // left out of the list of all cases could be written but not read back.
    for (ActivityLogLevel level : activityLogLevelAllCases()) {
        if (rawValue(level) == text) return level;
    }
    return std::nullopt;
}

const std::vector<ActivityLogLevel>& activityLogLevelAllCases() {
    static const std::vector<ActivityLogLevel> all{ActivityLogLevel::info, ActivityLogLevel::warning,
                                                   ActivityLogLevel::error};
    return all;
}

std::string_view displayWord(ActivityLogLevel level) {
    switch (level) {
    case ActivityLogLevel::info: return "Info";
    case ActivityLogLevel::warning: return "Warning";
    case ActivityLogLevel::error: return "Error";
    }
    // Reached only by a value outside the enum, since the switch returns for each case.
    return "Info";
}

std::string_view rawValue(ActivityLogCategory category) {
    return *muveloJSONEnumTexts(static_cast<const ActivityLogCategory*>(nullptr)).text(category);
}

std::optional<ActivityLogCategory> activityLogCategoryFromRawValue(std::string_view text) {
    for (ActivityLogCategory category : activityLogCategoryAllCases()) {
        if (rawValue(category) == text) return category;
    }
    return std::nullopt;
}

const std::vector<ActivityLogCategory>& activityLogCategoryAllCases() {
    static const std::vector<ActivityLogCategory> all{ActivityLogCategory::app,   ActivityLogCategory::extension,
                                                      ActivityLogCategory::proxy, ActivityLogCategory::rule,
                                                      ActivityLogCategory::settings, ActivityLogCategory::ipc};
    return all;
}

std::string_view displayWord(ActivityLogCategory category) {
    switch (category) {
    case ActivityLogCategory::app: return "App";
    case ActivityLogCategory::extension: return "Extension";
    case ActivityLogCategory::proxy: return "Proxy";
    case ActivityLogCategory::rule: return "Rule";
    case ActivityLogCategory::settings: return "Settings";
    case ActivityLogCategory::ipc: return "IPC";
    }
    return "App";
}

ActivityLog ActivityLog::insert(platform::store::ModelContext& context, ActivityLogLevel level,
                                ActivityLogCategory category, const std::string& title,
                                const std::optional<std::string>& details,
                                const std::optional<ActivityLogMetadata>& metadata, Date timestamp) {
    // Only adds the object to the context; the caller has to save it.
    auto object = context.insert(LogSchemaV1::activityLog);
    object->setValue("timestamp", timestamp);
    object->setValue("levelRaw", std::string(rawValue(level)));
    object->setValue("categoryRaw", std::string(rawValue(category)));
    object->setValue("title", title);
    // An empty Value marks absent details, which keeps them apart from details that are an empty
    // text.
    object->setValue("details", details ? Value(*details) : Value());
    object->setValue("metadata", metadata ? Value(encodedMetadata(*metadata)) : Value());
    object->setValue("repeatCount", std::int64_t{1});
    return ActivityLog(std::move(object));
}

Date ActivityLog::timestamp() const {
    // A missing value or one of another type yields a default Date.
    const auto* date = std::get_if<Date>(&object_->value("timestamp"));
    return date ? *date : Date{};
}

void ActivityLog::setTimestamp(Date timestamp) const { object_->setValue("timestamp", timestamp); }
std::string ActivityLog::levelRaw() const { return stored::storedTextOrEmpty(*object_, "levelRaw"); }
std::string ActivityLog::categoryRaw() const { return stored::storedTextOrEmpty(*object_, "categoryRaw"); }
std::string ActivityLog::title() const { return stored::storedTextOrEmpty(*object_, "title"); }

std::optional<std::string> ActivityLog::details() const {
    const std::string* details = stored::storedText(*object_, "details");
    return details ? std::optional<std::string>(*details) : std::nullopt;
}

std::optional<ActivityLogMetadata> ActivityLog::metadata() const {
    const auto* data = std::get_if<Bytes>(&object_->value("metadata"));
    if (!data) return std::nullopt;
    // Stored bytes are parsed under a nesting limit, so a damaged or deeply nested value gives no
    // metadata.
    auto value = parseBoundedJSON(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()), nullptr,
                                  metadataNesting);
    if (!value || !value->is_object()) return std::nullopt;
    ActivityLogMetadata metadata;
    for (auto it = value->begin(); it != value->end(); ++it) {
        // One value that is not text rejects the whole dictionary: {"a":"1","b":2} reads as
        // absent, not as "a" alone.
        if (!it.value().is_string()) return std::nullopt;
        metadata.emplace(it.key(), it.value().get<std::string>());
    }
    return metadata;
}

// An entry without a stored count stands for one event.
std::int64_t ActivityLog::repeatCount() const { return stored::storedInteger(*object_, "repeatCount").value_or(1); }
void ActivityLog::setRepeatCount(std::int64_t count) const { object_->setValue("repeatCount", count); }

ActivityLogLevel ActivityLog::level() const {
    // Falls back only in the returned value; levelRaw still gives the stored text.
    return activityLogLevelFromRawValue(levelRaw()).value_or(ActivityLogLevel::info);
}

ActivityLogCategory ActivityLog::category() const {
    return activityLogCategoryFromRawValue(categoryRaw()).value_or(ActivityLogCategory::app);
}

} // namespace muvelo
