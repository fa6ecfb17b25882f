/*
 * Answers the intake's questions at once by passing each to the part that holds the answer. Plans
 * and holder keys come from the pending-flow cache, measurement matches from a state of the rule
 * snapshot, and sender checks from the flow's audit token. The parts are held by reference and
 * must outlive this object.
 */
#include "extension/flowrouting/CachedFlowChecks.h"

#include "extension/decision/PendingFlowsCache.h"
#include "extension/engine/RoutingLoopGuard.h"
#include "extension/flowrouting/OwnAppSender.h"
#include "extension/identity/AppIdentifier.h"
#include "extension/rules/RuleStoreSnapshot.h"
#include "extension/tcp/SystemProxyEndpointsInForce.h"

namespace muvelo {

FlowPlan CachedFlowChecks::plan(FlowPlans::Token token, std::optional<std::string_view> signing, bool isUDP) {
    return cache_.plan(token, signing, isUDP);
}

std::optional<std::set<std::string>> CachedFlowChecks::holderKeys(FlowPlans::Token token) {
    return cache_.holderKeys(token);
}

OwnMeasurementMatch CachedFlowChecks::ownMeasurement(MeasurementFlowSource source,
                                                     std::optional<std::string_view> remoteHostname,
                                                     std::optional<std::string_view> host,
                                                     std::optional<std::int64_t> port) {
    // The state is kept in a local so that it lives until the match on what ownMeasurement()
    // returns is done.
    const SnapshotState state = snapshot_.state();
    return state.ownMeasurement().tcpMatch(source, remoteHostname, host, port);
}

bool CachedFlowChecks::udpOwnMeasurement(MeasurementFlowSource source, std::optional<std::string_view> remoteHostname,
                                         std::optional<std::string_view> host, std::optional<std::int64_t> port) {
    const SnapshotState state = snapshot_.state();
    return state.ownMeasurement().matchesUDPFlow(source, remoteHostname, host, port);
}

SystemProxyEndpoints CachedFlowChecks::systemProxyEndpoints() { return endpoints_.endpoints(); }

// The sender is compared with installed_, which is worked out once at construction, and not with
// the signing identifier the flow states.
bool CachedFlowChecks::isOwnApp(FlowSenderChecks::Token token) { return auditTokenRunsInstalledApp(token, installed_); }

std::optional<std::string> CachedFlowChecks::executablePath(FlowSenderChecks::Token token) {
    return auditTokenExecutablePath(token);
}

bool CachedFlowChecks::isLocalProxySender(std::uint16_t proxyPort, FlowSenderChecks::Token token) {
    return loopGuard_.isLocalProxySender(proxyPort, token, snapshot_);
}

void CachedFlowChecks::identifyAtOnce(platform::provider::AppProxyFlow& flow, FlowSenderChecks::Token token,
                                      std::optional<std::string_view> signing) {
    // The identifier is given an owned string, so the view is copied; an absent identifier stays
    // absent and does not become empty text.
    std::optional<std::string> signingText;
    if (signing) signingText.emplace(*signing);
    attachSenderIdentity(flow, identifier_.identifyNow(token, signingText));
}

} // namespace muvelo
