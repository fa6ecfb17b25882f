#include "app/health/ProxySettingsDefaults.h"

#include "app/shell/AppLog.h"
#include "platform/defaults/UserDefaults.h"
#include "shared/json/Coding.h"

namespace muvelo {

ProxySettings loadProxySettingsFromUserDefaults(const platform::defaults::UserDefaults& defaults) {
    const std::optional<Bytes> stored = defaults.data(proxySettingsDefaultsKey);
    if (!stored) return ProxySettings::defaultSettings();
    try {
        return json::decodeJSON<ProxySettings>(*stored).sanitized();
    } catch (const std::exception& e) {
        AppLog::data().error(std::string("Failed to decode proxy settings from UserDefaults: ") + e.what());
    }
    return ProxySettings::defaultSettings();
}

} // namespace muvelo
