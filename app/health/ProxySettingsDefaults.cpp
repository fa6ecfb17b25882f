#include "app/health/ProxySettingsDefaults.h"

#include "app/shell/AppLog.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/runtime/NotificationCenter.h"
#include "shared/json/Coding.h"

namespace muvelo {

ProxySettings ProxySettingsDefaults::load(platform::defaults::UserDefaults& defaults) {
    std::optional<Bytes> data = defaults.data(key);
    if (!data) return ProxySettings::defaultSettings();
    try {
        return json::decodeJSON<ProxySettings>(*data).sanitized();
    } catch (const std::exception& error) {
        AppLog::data().error(std::string("Failed to decode proxy settings from UserDefaults: ") + error.what());
        return ProxySettings::defaultSettings();
    }
}

void ProxySettingsDefaults::save(const ProxySettings& settings, platform::defaults::UserDefaults& defaults) {
    Bytes data;
    try {
        data = json::encodeJSONData(settings.sanitized());
    } catch (const std::exception& error) {
        AppLog::data().error(std::string("Failed to encode proxy settings for UserDefaults: ") + error.what());
        return;
    }
    defaults.set(key, data);
    platform::runtime::NotificationCenter::defaultCenter().post({didChangeNotification, {}});
}

} // namespace muvelo
