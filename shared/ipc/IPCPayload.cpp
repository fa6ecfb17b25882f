#include "shared/ipc/IPCPayload.h"

#include "shared/ipc/IPCError.h"
#include "shared/ipc/QuietDecoding.h"
#include "shared/json/Coding.h"

namespace muvelo {
namespace {

template <class T>
IPCPayload decodeAs(const Bytes& data) {
    return ipc_detail::decodeQuietly<T>(data);
}

using Decoder = IPCPayload (*)(const Bytes&);

// None for the types without payload.
Decoder decoderFor(IPCMessageType type) {
    using T = IPCMessageType;
    switch (type) {
    case T::syncConfiguration: return decodeAs<RoutingConfiguration>;
    case T::syncRules: return decodeAs<SyncRulesPayload>;
    case T::updateProxy: return decodeAs<ProxyProfileDTO>;
    case T::updateRule: return decodeAs<AppRuleDTO>;
    case T::deleteProxy:
    case T::deleteRule: return decodeAs<UUID>;
    case T::syncDefaultRule: return decodeAs<DefaultRulePayload>;
    case T::setLogging: return decodeAs<SetLoggingPayload>;
    case T::setDiscoveryMode: return decodeAs<SetDiscoveryModePayload>;
    case T::syncDNSConfig: return decodeAs<DNSConfigPayload>;
    case T::syncProxySettings: return decodeAs<ProxySettingsPayload>;
    case T::testProxyGroup: return decodeAs<TestProxyGroupPayload>;
    case T::getTraffic: return decodeAs<TrafficRequest>;
    case T::testProxy: return decodeAs<ProxyTestRequest>;
    case T::getExtensionEvents: return decodeAs<ExtensionEventsAcknowledgement>;
    case T::statsResponse: return decodeAs<StatsPayload>;
    case T::logsResponse: return decodeAs<LogsPayload>;
    case T::extensionEventsResponse: return decodeAs<ExtensionEventsPayload>;
    case T::lastStopReasonResponse: return decodeAs<LastStopReasonPayload>;
    case T::ownConnectionsProbeResponse: return decodeAs<OwnConnectionsProbePayload>;
    case T::trafficResponse: return decodeAs<TrafficCollection>;
    case T::trafficLiveResponse: return decodeAs<TrafficLive>;
    case T::packetFilterResponse: return decodeAs<PacketFilterPayload>;
    case T::proxyTestResponse: return decodeAs<ProxyTestOutcome>;
    case T::error: return decodeAs<ErrorPayload>;
    case T::getStats:
    case T::ping:
    case T::getLogs:
    case T::getLastStopReason:
    case T::probeOwnConnections:
    case T::setRejectNewFlows:
    case T::setTakeOverDirect:
    case T::getTrafficLive:
    case T::getPacketFilter:
    case T::pong:
    case T::ack: return nullptr;
    }
    return nullptr;
}

} // namespace

bool carriesPayload(IPCMessageType type) { return decoderFor(type) != nullptr; }

IPCPayload readPayload(const IPCMessage& message) {
    Decoder decoder = decoderFor(message.type);
    if (!decoder) return std::monostate{};
    if (!message.payload) throw IPCError(IPCError::Case::noPayload);
    return decoder(*message.payload);
}

std::optional<Bytes> encodePayload(const IPCPayload& payload) {
    return std::visit(
        [](const auto& record) -> std::optional<Bytes> {
            if constexpr (std::is_same_v<std::decay_t<decltype(record)>, std::monostate>) return std::nullopt;
            else return json::encodeJSONData(record);
        },
        payload);
}

} // namespace muvelo
