#pragma once

// How a running relay re-checks its route after the rules were replaced: the engine decides its
// flow again from the kept decision, and the change is read against the rule store's current
// proxies and direct entries (a turned-off one counts as gone).

#include "extension/decision/FlowDecision.h"
#include "extension/decision/RelayRoute.h"
#include "extension/engine/FlowDecisionEngine.h"
#include "platform/provider/AppProxyFlow.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace muvelo {

class RuleStore;

// None when nothing that matters changed, or when the decision cannot be asked again.
asio::awaitable<std::optional<RelayRouteChange>> relayRouteChange(std::shared_ptr<platform::provider::AppProxyFlow> flow,
                                                                  FlowDecision kept, const FlowDecisionEngine& engine,
                                                                  RuleStore& store);

// The re-check a relay is given: each call runs on `executor` without being waited for, and calls
// `interrupt` with the change's description when the route changed. The flow is held weakly: a
// relay that is gone is not decided again. `store` must outlive the relays.
using RelayRouteRecheck = std::function<void(const RelayRoute& route, std::function<void(std::string change)> interrupt)>;
RelayRouteRecheck makeRelayRouteRecheck(std::weak_ptr<platform::provider::AppProxyFlow> flow, FlowDecisionEngine engine,
                                        RuleStore& store, asio::any_io_executor executor);

} // namespace muvelo
