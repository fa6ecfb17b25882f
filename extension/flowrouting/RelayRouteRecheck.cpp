/*
 * Decides a running relay's flow anew and reports a difference that matters to it. A re-check is
 * spawned as a task of its own, which first gets a fresh decision from the engine and then
 * compares it with the kept one inside the rule store, where the current proxies and direct
 * entries can be read. The interrupt callback runs only when that comparison finds a change.
 */
#include "extension/flowrouting/RelayRouteRecheck.h"

#include "extension/rules/RuleStore.h"
#include "platform/runtime/Task.h"
#include "shared/logging/PubLog.h"

#include <exception>
#include <utility>

namespace muvelo {

namespace {

// The store's answer in a box: an optional returned from an actor body would be taken for an
// awaitable (it has a value_type).
struct RelayRouteChangeAnswer {
    std::optional<RelayRouteChange> change;
};

} // namespace

asio::awaitable<std::optional<RelayRouteChange>> relayRouteChange(std::shared_ptr<platform::provider::AppProxyFlow> flow,
                                                                  FlowDecision kept, const FlowDecisionEngine& engine,
                                                                  RuleStore& store) {
    // The kept decision is still needed for the comparison, so it is moved only once this await
    // has finished.
    FlowDecision now = co_await engine.redecide(std::move(flow), kept);
    auto compare = [kept = std::move(kept), now = std::move(now)](RuleStore& s) {
        const auto& outbounds = s.outbounds();
        // Both lookups refer to the store's outbounds, so they may be used only while this body
        // runs on the store.
        RelayRouteChange::ProxyLookup proxy = [&outbounds](const ProxyProfileDTO& p) -> std::optional<ProxyProfileDTO> {
            auto found = outbounds.proxies().find(p.id);
            if (found == outbounds.proxies().end() || !found->second->isEnabled) return std::nullopt;
            return *found->second;
        };
        RelayRouteChange::DirectEntryLookup entry = [&outbounds](const DirectEntryDTO& e) -> std::optional<DirectEntryDTO> {
            auto found = outbounds.directEntries().find(e.id);
            if (found == outbounds.directEntries().end() || !found->second.isEnabled) return std::nullopt;
            return found->second;
        };
        return RelayRouteChangeAnswer{RelayRouteChange::between(kept, now, proxy, entry)};
    };
    RelayRouteChangeAnswer answer = co_await store.run(compare);
    co_return std::move(answer.change);
}

void EngineRouteRechecks::recheck(std::weak_ptr<platform::provider::AppProxyFlow> flow, const RelayRoute& route,
                                  std::function<void(std::string change)> interrupt) {
    // The task holds the flow weakly, so a re-check that has not started does not keep a closed
    // flow alive. The decision is copied because the route is only borrowed for this call.
    auto body = [flow = std::move(flow), engine = &engine_, store = &store_, kept = route.decision,
                 interrupt = std::move(interrupt)]() mutable -> asio::awaitable<void> {
        std::shared_ptr<platform::provider::AppProxyFlow> held = flow.lock();
        if (!held) co_return;
        std::optional<RelayRouteChange> change;
        try {
            change = co_await relayRouteChange(std::move(held), std::move(kept), *engine, *store);
        } catch (const std::exception& error) {
            // A failed re-check leaves the relay on its present route: the interrupt is not
            // called.
            PubLog::flow().info(std::string("Could not re-check a relay's route: ") + error.what());
            co_return;
        }
        if (change) interrupt(change->description());
    };
    platform::runtime::Task<>::spawn(executor_, std::move(body));
}

} // namespace muvelo
