#include "app/health/CrashServiceSink.h"

#include "app/shell/AppLog.h"
#include "platform/system/FileWrite.h"

#include <nlohmann/json.hpp>

namespace muvelo {

void CrashServiceSink::setCustomValue(const std::string& value, const std::string& key) {
    std::string text;
    {
        std::lock_guard lock(mutex_);
        values_[key] = value;
        if (!folder_) return;
        text = nlohmann::json(values_).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
        // Written under the lock, so that an older set of values never lands after a newer one.
        platform::system::replaceFileAtomically(*folder_ + "/" + fileName, text, 0600);
    }
}

void CrashServiceSink::log(const std::string& line) { AppLog::general().notice(line); }

std::map<std::string, std::string> CrashServiceSink::values() const {
    std::lock_guard lock(mutex_);
    return values_;
}

} // namespace muvelo
