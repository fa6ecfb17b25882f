#include "shared/ipc/IPCMessageType.h"

#include "shared/json/Coding.h"

namespace muvelo {
namespace {

using T = IPCMessageType;

const json::EnumTexts<T>& messageTypeTexts() {
    static const json::EnumTexts<T> table(
        "IPCMessageType",
        {{T::syncConfiguration, "syncConfiguration"},
         {T::syncRules, "syncRules"},
         {T::updateProxy, "updateProxy"},
         {T::updateRule, "updateRule"},
         {T::deleteProxy, "deleteProxy"},
         {T::deleteRule, "deleteRule"},
         {T::syncDefaultRule, "syncDefaultRule"},
         {T::getStats, "getStats"},
         {T::ping, "ping"},
         {T::getLogs, "getLogs"},
         {T::setLogging, "setLogging"},
         {T::setDiscoveryMode, "setDiscoveryMode"},
         {T::getExtensionEvents, "getExtensionEvents"},
         {T::syncDNSConfig, "syncDNSConfig"},
         {T::syncProxySettings, "syncProxySettings"},
         {T::getLastStopReason, "getLastStopReason"},
         {T::probeOwnConnections, "probeOwnConnections"},
         {T::setRejectNewFlows, "setRejectNewFlows"},
         {T::setTakeOverDirect, "setTakeOverDirect"},
         {T::testProxyGroup, "testProxyGroup"},
         {T::getTraffic, "getTraffic"},
         {T::getTrafficLive, "getTrafficLive"},
         {T::getPacketFilter, "getPacketFilter"},
         {T::testProxy, "testProxy"},
         {T::statsResponse, "statsResponse"},
         {T::logsResponse, "logsResponse"},
         {T::extensionEventsResponse, "extensionEventsResponse"},
         {T::lastStopReasonResponse, "lastStopReasonResponse"},
         {T::ownConnectionsProbeResponse, "ownConnectionsProbeResponse"},
         {T::trafficResponse, "trafficResponse"},
         {T::trafficLiveResponse, "trafficLiveResponse"},
         {T::packetFilterResponse, "packetFilterResponse"},
         {T::proxyTestResponse, "proxyTestResponse"},
         {T::pong, "pong"},
         {T::error, "error"},
         {T::ack, "ack"}});
    return table;
}

} // namespace

std::string_view rawValue(IPCMessageType value) { return *messageTypeTexts().text(value); }

std::optional<IPCMessageType> ipcMessageTypeFromRawValue(std::string_view text) { return messageTypeTexts().value(text); }

const std::vector<IPCMessageType>& ipcMessageTypeAllCases() {
    static const std::vector<IPCMessageType> cases = messageTypeTexts().allCases();
    return cases;
}

bool isRequest(IPCMessageType value) { return value <= T::testProxy; }

std::optional<IPCMessageType> successReplyType(IPCMessageType request) {
    switch (request) {
    case T::getStats: return T::statsResponse;
    case T::ping: return T::pong;
    case T::getLogs: return T::logsResponse;
    case T::getExtensionEvents: return T::extensionEventsResponse;
    case T::getLastStopReason: return T::lastStopReasonResponse;
    case T::probeOwnConnections: return T::ownConnectionsProbeResponse;
    case T::getTraffic: return T::trafficResponse;
    case T::getTrafficLive: return T::trafficLiveResponse;
    case T::getPacketFilter: return T::packetFilterResponse;
    case T::testProxy: return T::proxyTestResponse;
    case T::setRejectNewFlows:
    case T::setTakeOverDirect: return std::nullopt;
    default: return isRequest(request) ? std::optional(T::ack) : std::nullopt;
    }
}

void to_json(nlohmann::json& json, const IPCMessageType& value) { messageTypeTexts().encode(json, value); }
void from_json(const nlohmann::json& json, IPCMessageType& value) { value = messageTypeTexts().decode(json); }

} // namespace muvelo
