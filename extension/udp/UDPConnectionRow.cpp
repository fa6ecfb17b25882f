#include "extension/udp/UDPConnectionRow.h"

#include "extension/decision/FlowDecision.h"

namespace muvelo {

ConnectionLogDTO udpConnectionRow(const FlowAttribution& attribution, std::string destination, Date at) {
    ConnectionLogDTO row;
    row.id = UUID::random();
    row.timestamp = at;
    row.bundleID = attribution.bundleID;
    row.parentBundleID = attribution.parentBundleID;
    row.appPath = attribution.appPath;
    row.protocolType = "UDP";
    row.destination = std::move(destination);
    row.matchedRuleID = attribution.ruleID;
    if (auto label = logLabel(attribution.matchLevel)) row.matchLevel = std::string(*label);
    row.proxyGroups = attribution.proxyGroups;
    row.frontProxies = attribution.frontProxies;
    return row;
}

} // namespace muvelo
