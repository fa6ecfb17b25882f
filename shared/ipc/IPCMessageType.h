#pragma once

// The kinds of message between the app and the extension: requests the app sends, replies the extension
// sends back.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string_view>
#include <vector>

namespace muvelo {

enum class IPCMessageType {
    syncConfiguration,
    syncRules,
    updateProxy,
    updateRule,
    deleteProxy,
    deleteRule,
    syncDefaultRule,
    getStats,
    ping,
    getLogs,
    setLogging,
    setDiscoveryMode,
    getExtensionEvents,
    syncDNSConfig,
    syncProxySettings,
    getLastStopReason,
    probeOwnConnections,
    setRejectNewFlows,
    setTakeOverDirect,
    testProxyGroup,
    getTraffic,
    getTrafficLive,
    getPacketFilter,
    testProxy,
    statsResponse,
    logsResponse,
    extensionEventsResponse,
    lastStopReasonResponse,
    ownConnectionsProbeResponse,
    trafficResponse,
    trafficLiveResponse,
    packetFilterResponse,
    proxyTestResponse,
    pong,
    error,
    ack,
};

// The case name, which is also the JSON text and the name in log lines.
std::string_view rawValue(IPCMessageType value);
// Exact, case-sensitive.
std::optional<IPCMessageType> ipcMessageTypeFromRawValue(std::string_view text);
const std::vector<IPCMessageType>& ipcMessageTypeAllCases();

// Sent by the app.
bool isRequest(IPCMessageType value);
// The reply that a request gets when it succeeds; none for replies, and for the two fault-injection
// requests, which are always answered with an error.
std::optional<IPCMessageType> successReplyType(IPCMessageType request);

void to_json(nlohmann::json& json, const IPCMessageType& value);
void from_json(const nlohmann::json& json, IPCMessageType& value);

} // namespace muvelo
