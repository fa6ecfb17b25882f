#pragma once

// The usage of an outbound about to be deleted, read from the store: every app rule and configuration,
// and the directory's proxies, groups and subscriptions.

#include "app/proxies/editing/ProxyUsage.h"
#include "platform/foundation/UUID.h"
#include "platform/store/ModelContext.h"

#include <optional>

namespace muvelo {

// `discoveryFallbackProxyID`: the entry Discovery sends apps without rules through, or none. Throws the
// store's error; a deletion then does not happen.
ProxyUsage outboundUsage(const UUID& id, platform::store::ModelContext& context, const std::optional<UUID>& discoveryFallbackProxyID);

} // namespace muvelo
