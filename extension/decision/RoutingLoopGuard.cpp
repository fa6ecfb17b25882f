#include "extension/decision/RoutingLoopGuard.h"

#include "extension/rules/RuleStore.h"
#include "shared/logging/PubLog.h"

namespace muvelo {

RoutingLoopGuard::RoutingLoopGuard(Sources sources) : sources_(std::move(sources)), listenerCheckThrottle_(*sources_.clock) {}

const PubLog& RoutingLoopGuard::log() const { return sources_.log ? *sources_.log : PubLog::flow(); }

asio::awaitable<bool> RoutingLoopGuard::isRoutingLoop(FlowDecision, std::int32_t, std::string, RuleStore&) {
    co_return false;
}

bool RoutingLoopGuard::confirmsProxyListener(int, std::int32_t, std::string_view) { return false; }

bool RoutingLoopGuard::isLocalProxySender(int, std::span<const std::uint8_t>, const RuleStoreSnapshot&) { return false; }

} // namespace muvelo
