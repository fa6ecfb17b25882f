#pragma once

#include "platform/provider/NetworkRules.h"
#include "platform/provider/PlistValue.h"

#include <vector>

namespace muvelo::platform::provider {

// The desktop session's proxy settings (HTTP/HTTPS/SOCKS enable, host and port, PAC enable and URL),
// as the app last pushed them to the host; empty until it does, so nothing is claimed.
PlistDictionary copySystemProxySettings();
// The host's side of "system.proxySnapshot": replaces the settings and posts the notification.
void setSystemProxySettings(PlistDictionary settings);

// Where the host's own local proxy listens while it runs (none otherwise): a proxy setting that
// names it is the host itself, never a system proxy to hand flows on to.
std::vector<HostEndpoint> localInboundEndpoints();
// Set by the host when its local proxy starts and cleared when it stops; posts the notification.
void setLocalInboundEndpoints(std::vector<HostEndpoint> endpoints);

// Posted on the default notification center after every snapshot (no object).
inline constexpr const char* systemProxySettingsDidChangeNotification = "State:/Network/Global/Proxies";

} // namespace muvelo::platform::provider
