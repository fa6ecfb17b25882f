#include "extension/decision/FlowDecisionEngine.h"

#include "extension/decision/RoutingLoopGuard.h"
#include "extension/identity/AppIdentifier.h"
#include "extension/identity/FilterFlowSenders.h"
#include "extension/rules/RuleStore.h"
#include "platform/provider/AppProxyFlow.h"
#include "shared/logging/PubLog.h"

namespace muvelo {

FlowDecisionEngine::FlowDecisionEngine(AppIdentifier& appIdentifier, RuleStore& ruleStore, RoutingLoopGuard& loopGuard,
                                       const PubLog* log)
    : appIdentifier_(&appIdentifier), ruleStore_(&ruleStore), loopGuard_(&loopGuard), log_(log ? log : &PubLog::flow()) {}

asio::awaitable<FlowDecision> FlowDecisionEngine::decide(std::shared_ptr<platform::provider::AppProxyFlow> flow,
                                                         FlowDecisionRequest request) const {
    co_return co_await decideIdentified(std::move(flow), std::move(request), false);
}

asio::awaitable<FlowDecision> FlowDecisionEngine::redecide(std::shared_ptr<platform::provider::AppProxyFlow> flow,
                                                           FlowDecision previous) const {
    FlowDecisionRequest request;
    request.preliminary = std::move(previous);
    co_return co_await decideIdentified(std::move(flow), std::move(request), true);
}

asio::awaitable<FlowDecision> FlowDecisionEngine::decideUnidentified(std::shared_ptr<platform::provider::AppProxyFlow>,
                                                                     std::optional<std::string>) const {
    co_return FlowDecision{};
}

asio::awaitable<std::optional<ConnectionHolderMatch>> FlowDecisionEngine::lookUpConnectionHolder(
    std::shared_ptr<platform::provider::AppProxyFlow>, Bytes, bool) const {
    co_return std::nullopt;
}

void FlowDecisionEngine::logNewFlow(const platform::provider::AppProxyFlow&, std::string_view, std::string_view,
                                    const AppIdentity&) const {}

asio::awaitable<FlowDecision> FlowDecisionEngine::decideIdentified(std::shared_ptr<platform::provider::AppProxyFlow> flow,
                                                                   FlowDecisionRequest request, bool) const {
    if (request.preliminary) {
        co_return *request.preliminary;
    }
    co_return co_await decideUnidentified(std::move(flow), std::move(request.statedHost));
}

std::optional<std::pair<Bytes, std::string>> flowDecisionSender(const platform::provider::AppProxyFlow& flow) {
    if (auto sender = filteredSender(flow)) {
        return std::pair{sender->auditToken, std::string()};
    }
    const auto& meta = flow.metaData();
    if (!meta.sourceAppAuditToken) {
        return std::nullopt;
    }
    return std::pair{*meta.sourceAppAuditToken, meta.sourceAppSigningIdentifier};
}

std::string connectionHolderDescription(std::string_view host, std::string_view port, std::int32_t pid) {
    std::string text = "the connection to ";
    text.append(host).append(":").append(port).append(" (opened by pid ").append(std::to_string(pid));
    text.append(", which has exited)");
    return text;
}

} // namespace muvelo
