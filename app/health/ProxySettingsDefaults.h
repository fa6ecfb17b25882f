#pragma once

#include "shared/model/ProxySettings.h"

namespace muvelo {

namespace platform::defaults {
class UserDefaults;
}

inline constexpr const char* proxySettingsDefaultsKey = "com.ravik.Muvelo.proxySettings";

// The app's proxy settings from the JSON stored under "com.ravik.Muvelo.proxySettings", its timeouts
// sanitised; the default settings when nothing is stored or it does not decode (logged). Never throws.
ProxySettings loadProxySettingsFromUserDefaults(const platform::defaults::UserDefaults& defaults);

} // namespace muvelo
