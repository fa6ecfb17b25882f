#pragma once

#include "platform/provider/PlistValue.h"

namespace muvelo::platform::provider {

// The desktop session's proxy settings (HTTP/HTTPS/SOCKS enable, host and port, PAC enable and URL),
// as the app last pushed them to the host; empty until it does, so nothing is claimed.
PlistDictionary copySystemProxySettings();
// The host's side of "system.proxySnapshot": replaces the settings and posts the notification.
void setSystemProxySettings(PlistDictionary settings);

// Posted on the default notification center after every snapshot (no object).
inline constexpr const char* systemProxySettingsDidChangeNotification = "State:/Network/Global/Proxies";

} // namespace muvelo::platform::provider
