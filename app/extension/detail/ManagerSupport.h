#pragma once

// For the extension manager's .cpp files: its activity entries and the "?" of an absent version.

#include "app/activity/ActivityLogger.h"
#include "app/shell/MainActor.h"
#include "platform/foundation/Error.h"

#include <memory>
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

// Ends a task of the manager's whose manager went while it waited (its aliveToken expired), and every
// caller that awaited it.
inline void leaveIfGone(const std::weak_ptr<const void>& alive) {
    if (alive.expired()) throw CancellationError();
}

} // namespace muvelo::detail
