#pragma once

// The app's crash sink: the custom values are kept, the latest of each key, in a 0600 JSON file in the
// crash folder (written whole each time), and log lines go to the system log. Nothing leaves this
// computer. Usable from any thread.

#include "app/health/CrashReporterSink.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace muvelo {

class CrashServiceSink final : public CrashReporterSink {
public:
    static constexpr const char* fileName = "app-crash-context.json";

    // No folder: the values are only kept in memory.
    explicit CrashServiceSink(std::optional<std::string> folder) : folder_(std::move(folder)) {}

    void setCustomValue(const std::string& value, const std::string& key) override;
    void log(const std::string& line) override;

    std::map<std::string, std::string> values() const;

private:
    std::optional<std::string> folder_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> values_;
};

} // namespace muvelo
