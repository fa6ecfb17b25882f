#pragma once

// What the proxy sheet saves through in the running app: the configuration store's context, the
// editing environment, the passwords kept in the stored proxy, the activity summaries, and the two
// checks before a save. Pages open the sheet with a ProxyFormPresenter over it.

#include "app/proxies/ProxyFormChecks.h"
#include "app/proxies/ProxyFormState.h"

#include <functional>
#include <memory>
#include <optional>

namespace muvelo {

class AppGraph;

// Over the store `configuration` has open when a sheet asks (the sheets it serves open only while one
// is), and the directory `outbounds` keeps while it follows that store. `discoveryFallback` names the
// entry a running Discovery uses; none where no Discovery runs.
std::unique_ptr<ProxyFormServices> liveProxyFormServices(AppGraph& configuration, ProxyFormChecks& checks,
                                                         OutboundDirectorySource& outbounds,
                                                         std::function<std::optional<UUID>()> discoveryFallback = {});

} // namespace muvelo
