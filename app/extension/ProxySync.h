#pragma once

// Carrying edits to the running extension: one changed or deleted proxy. A push is made only while the
// extension accepts one; otherwise the next start carries the stored configuration. Main actor; never
// throws. (The whole routing goes through the configuration's ActiveConfigurationPush.)

#include "platform/foundation/UUID.h"
#include "platform/runtime/Awaitable.h"
#include "shared/model/ProxyProfileDTO.h"

namespace muvelo {

class ExtensionManager;

struct ProxySync {
    static asio::awaitable<void> send(ExtensionManager& manager, ProxyProfileDTO proxy);
    static asio::awaitable<void> remove(ExtensionManager& manager, UUID id);
};

} // namespace muvelo
