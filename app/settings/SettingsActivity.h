#pragma once

// Where the settings services leave their trace: one activity entry each, stamped now. The app's is
// the activity logger; tests keep the entries in a list.

#include "app/activity/ActivityLog.h"

#include <optional>
#include <string>

namespace muvelo {

class ActivityLogger;

class SettingsActivity {
public:
    virtual ~SettingsActivity() = default;
    virtual void record(ActivityLogLevel level, ActivityLogCategory category, const std::string& title,
                        const std::optional<std::string>& details) = 0;
};

class LoggerSettingsActivity : public SettingsActivity {
public:
    explicit LoggerSettingsActivity(ActivityLogger& logger) : logger_(logger) {}
    void record(ActivityLogLevel level, ActivityLogCategory category, const std::string& title,
                const std::optional<std::string>& details) override;

private:
    ActivityLogger& logger_;
};

} // namespace muvelo
