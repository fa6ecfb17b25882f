/*
 * Builds connection-log rows in layers: the decision becomes an attribution with its groups and
 * front proxies as text, the attribution fills a row, and the last step adds action and match
 * detail.
 */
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

ConnectionLogDTO udpConnectionRow(const FlowAttribution& attribution, std::string destination, Date at) {
    ConnectionLogDTO row;
    // Each call makes a new ID, so a caller that wants to replace an earlier row must copy that
    // row's ID over, as the pump does for a dropped fake destination.
    row.id = UUID::random();
    row.timestamp = at;
    row.bundleID = attribution.bundleID;
    row.parentBundleID = attribution.parentBundleID;
    row.appPath = attribution.appPath;
    row.protocolType = "UDP";
    row.destination = std::move(destination);
    row.matchedRuleID = attribution.ruleID;
    // A level without a label leaves the field unset.
    if (auto label = logLabel(attribution.matchLevel)) row.matchLevel = std::string(*label);
    row.proxyGroups = attribution.proxyGroups;
    row.frontProxies = attribution.frontProxies;
    return row;
}

ConnectionLogDTO udpFlowRow(const FlowAttribution& attribution, ConnectionLogDTO::ConnectionAction action,
                            std::string destination, Date now) {
    ConnectionLogDTO row = udpConnectionRow(attribution, std::move(destination), now);
    row.matchedVia = attribution.matchedVia;
    row.action = action;
    return row;
}

} // namespace muvelo
