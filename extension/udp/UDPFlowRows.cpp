#include "extension/udp/UDPFlowRows.h"

#include "platform/foundation/UUID.h"

#include <utility>

namespace muvelo {

FlowAttribution udpRouteAttribution(const FlowDecision& decision) {
    FlowAttribution attribution = decision.flowAttribution();
    attribution.proxyGroups = decision.proxyGroupsText();
    attribution.frontProxies = decision.route.frontProxiesText();
    return attribution;
}

ConnectionLogDTO udpFlowRow(const FlowAttribution& attribution, ConnectionLogDTO::ConnectionAction action,
                            std::string destination, Date now) {
    ConnectionLogDTO row;
    row.id = UUID::random();
    row.timestamp = now;
    row.bundleID = attribution.bundleID;
    row.parentBundleID = attribution.parentBundleID;
    row.appPath = attribution.appPath;
    row.matchedRuleID = attribution.ruleID;
    if (attribution.matchLevel) row.matchLevel = std::string(rawValue(*attribution.matchLevel));
    row.matchedVia = attribution.matchedVia;
    row.proxyGroups = attribution.proxyGroups;
    row.frontProxies = attribution.frontProxies;
    row.protocolType = "UDP";
    row.destination = std::move(destination);
    row.action = action;
    return row;
}

} // namespace muvelo
