#pragma once

// The extension manager's services bound to the rest of the app: the startup service's start, the
// heartbeat, the user's notices through the app's notifier, and, until their own parts exist, least
// versions of the kill switch and the traffic collection (each noted in LeastVersionCalls). Main actor.

#include "app/extension/ExtensionServices.h"

#include <string>

namespace muvelo {

class ExtensionManager;
class ProxyStartupService;
class HeartbeatService;

ExtensionServices liveExtensionServices(ProxyStartupService& startup, HeartbeatService& heartbeat);
// The shared manager with the live services.
void wireExtensionManager(ExtensionManager& manager, ProxyStartupService& startup, HeartbeatService& heartbeat);

// The question before a newer MuveloCore is replaced by this copy's older one.
bool confirmExtensionDowngrade(const std::string& installed, const std::string& replacement);

} // namespace muvelo
