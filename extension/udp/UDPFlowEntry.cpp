#include "extension/udp/UDPFlowEntry.h"

#include "extension/tcp/FlowEndpoints.h"
#include "extension/udp/UDPRoutePlanner.h"
#include "shared/logging/PubLog.h"
#include "shared/model/ProxyProfileDTO.h"
#include "shared/runtime/UnsetHooks.h"

namespace muvelo {

UDPFlowEntry::UDPFlowEntry(Environment environment) : environment_(std::move(environment)) {}

std::vector<std::string> UDPFlowEntry::Environment::unsetHooks() const {
    using namespace hooks;
    return unset<Environment>("UDPFlowEntry::Environment",
                              std::array{hook("decide", decide), hook("hasTargetFilter", hasTargetFilter),
                                         hook("settings", settings), hook("generation", generation),
                                         hook("startPassThrough", startPassThrough), hook("traffic", traffic),
                                         hook("makeCarrier", makeCarrier), hook("startSession", startSession),
                                         optional("log")});
}

const PubLog& UDPFlowEntry::log() const { return environment_.log ? *environment_.log : PubLog::flow(); }

asio::awaitable<void> UDPFlowEntry::handle(UDPFlowPtr flow, std::optional<platform::provider::HostEndpoint> initial) const {
    std::optional<FlowDecision> decision;
    try {
        decision = co_await environment_.decide(flow);
    } catch (const std::exception& error) {
        log().warning("UDP flow could not be decided (" + std::string(error.what()) + "); the flow is refused");
    }
    if (!decision) {
        closeRefused(*flow);
        co_return;
    }
    UDPRoutePlanner::Inputs inputs;
    inputs.settings = environment_.settings ? environment_.settings() : ProxySettings{};
    inputs.redirectsDNS = inputs.settings.isDNSRedirectEnabled();
    inputs.hasTargetFilter = environment_.hasTargetFilter && environment_.hasTargetFilter(*decision);
    inputs.generation = environment_.generation ? environment_.generation() : 0;
    PlannedUDPRoute plan = UDPRoutePlanner::planFromDecision(*decision, inputs);
    const std::string label = plan.decision.bundleID.value_or("unknown");
    const UDPCarriage& carriage = plan.carriage;

    if (std::holds_alternative<UDPCarriage::PassThrough>(carriage.value)) {
        environment_.startPassThrough(std::move(flow), plan.decision.bundleID.value_or(""), plan.label);
        co_return;
    }
    if (const auto* refused = std::get_if<UDPCarriage::Refused>(&carriage.value)) {
        log().infoDeferred([&] { return refused->refusal.logLine(label); });
        closeRefused(*flow);
        co_return;
    }
    const auto* dns = std::get_if<UDPCarriage::DNSOverTCP>(&carriage.value);
    if (dns && environment_.startSession && environment_.makeCarrier) {
        log().infoUDPFlowDNSRedirectViaTCP(label, dns->proxy->name);
        std::optional<std::string> host = flow->remoteHostname();
        if (!host && initial) host = initial->hostname;
        UDPFlowSession::Options options;
        options.traffic = environment_.traffic ? environment_.traffic(plan.decision, std::move(host)) : nullptr;
        options.flow = std::move(flow);
        options.bundleID = label;
        options.route = std::move(plan);
        options.makeCarrier = environment_.makeCarrier;
        environment_.startSession(std::move(options));
        co_return;
    }
    log().infoDeferred([&] {
        return "[" + label + "] UDP flow refused: its route (" + plan.decision.route.logLabel() +
               (inputs.hasTargetFilter ? " with Target Hosts" : "") + ") has no UDP carrier in this build";
    });
    closeRefused(*flow);
}

} // namespace muvelo
