/*
 * Hands each settings entry to the activity logger as it came, with level, category, title and
 * details unchanged.
 */
#include "app/settings/SettingsActivity.h"

#include "app/activity/ActivityLogger.h"

namespace muvelo {

void LoggerSettingsActivity::record(ActivityLogLevel level, ActivityLogCategory category, const std::string& title,
                                    const std::optional<std::string>& details) {
    logger_.record(level, category, title, details);
}

} // namespace muvelo
