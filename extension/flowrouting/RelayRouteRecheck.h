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

// The live relays' re-checks: each runs on `executor` without being waited for, decides the flow
// again with `engine` and reads the change against `store`; both must outlive the relays.
class EngineRouteRechecks final : public RelayRouteRechecks {
public:
    EngineRouteRechecks(const FlowDecisionEngine& engine, RuleStore& store, asio::any_io_executor executor)
        : engine_(engine), store_(store), executor_(std::move(executor)) {}

    void recheck(std::weak_ptr<platform::provider::AppProxyFlow> flow, const RelayRoute& route,
                 std::function<void(std::string change)> interrupt) override;

private:
    const FlowDecisionEngine& engine_;
    RuleStore& store_;
    asio::any_io_executor executor_;
};

} // namespace muvelo
