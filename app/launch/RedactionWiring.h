#pragma once

// What the texts the app writes out hide, read from the configuration store open now with the app's
// own secret store: the crash records' reasons, the activity export and the diagnostics report before
// its providers are attached.

#include "app/diagnostics/Redaction.h"

#include <vector>

namespace muvelo {

class ConfigurationSwitchService;
class KeychainService;

// The stored proxies' and subscription nodes' inputs; none while no store is open. `keychain` holds
// the proxies' passwords and the subscriptions' older secret items.
std::vector<ProxyRedactionInput> liveRedactionInputs(const ConfigurationSwitchService& switches, KeychainService& keychain);

} // namespace muvelo
