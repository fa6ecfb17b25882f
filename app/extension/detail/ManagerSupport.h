#pragma once

// For the extension manager's .cpp files: its activity entries and the "?" of an absent version.

#include "app/activity/ActivityLogger.h"
#include "app/shell/MainActor.h"

#include <optional>
#include <string>

namespace muvelo::detail {

// One activity entry of category extension on `activity`, now.
inline void record(ActivityLogger& activity, ActivityLogLevel level, std::string title,
                   std::optional<std::string> details = std::nullopt) {
    activity.record(level, ActivityLogCategory::extension, std::move(title), std::move(details),
                    MainActor::current().clock().wallNow());
}

inline std::string orQuestionMark(const std::optional<std::string>& version) { return version.value_or("?"); }

inline const char* word(bool value) { return value ? "true" : "false"; }

} // namespace muvelo::detail
