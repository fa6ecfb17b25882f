#pragma once

// The extension-wide proxy settings as the app keeps them: JSON under "com.ravik.Muvelo.proxySettings"
// in the user defaults.

#include "shared/model/ProxySettings.h"

namespace muvelo::platform::defaults {
class UserDefaults;
}

namespace muvelo {

struct ProxySettingsDefaults {
    static constexpr const char* key = "com.ravik.Muvelo.proxySettings";
    // Posted on the default notification center, with no object, after the settings were stored.
    static constexpr const char* didChangeNotification = "com.ravik.Muvelo.proxySettingsDidChange";

    // The stored settings with sanitised timeouts; the defaults when none are stored or they do not
    // decode (which is logged on "data").
    static ProxySettings load(platform::defaults::UserDefaults& defaults);
    static void save(const ProxySettings& settings, platform::defaults::UserDefaults& defaults);
};

} // namespace muvelo
