#pragma once

// The configuration's services bound to the rest of the app: the extension manager as the client of
// every push, the secret store for passwords of rows the first store versions kept there, and the
// startup service's routing read from the active configuration. Main actor.

#include <string>
#include <vector>

namespace muvelo {

class ExtensionManager;
class ProxyStartupService;

void wireConfiguration(ExtensionManager& manager, ProxyStartupService& startup);
// The names of the configuration's hooks left unset.
std::vector<std::string> missingConfigurationHooks();

} // namespace muvelo
