#pragma once

// Carrying edits to the running extension: one changed or deleted proxy, or the whole routing of the
// active configuration with the proxy settings. A push is made only while the extension accepts one;
// otherwise the next start carries the stored configuration. Main actor; never throws.

#include "platform/foundation/UUID.h"
#include "platform/runtime/Awaitable.h"
#include "shared/ipc/RoutingConfiguration.h"
#include "shared/model/ProxyProfileDTO.h"
#include "shared/model/ProxySettings.h"

#include <functional>
#include <optional>

namespace muvelo {

class ExtensionManager;

struct ProxySync {
    static asio::awaitable<void> send(ExtensionManager& manager, ProxyProfileDTO proxy);
    static asio::awaitable<void> remove(ExtensionManager& manager, UUID id);
};

// What the push of the active configuration reads. Least version: the configuration model's push
// (its routing snapshot and the proxy-server path detection) completes it.
struct ActiveConfigurationSource {
    // None without an active configuration; throws on a store error.
    std::function<std::optional<RoutingConfiguration>()> readActiveRouting;
    std::function<ProxySettings()> readSettings;
};

asio::awaitable<void> pushActiveConfiguration(ExtensionManager& manager, ActiveConfigurationSource source);

} // namespace muvelo
