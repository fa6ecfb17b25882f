#include "extension/provider/AppMessageDispatch.h"

#include "extension/provider/ProviderRecords.h"
#include "platform/foundation/Date.h"
#include "shared/ipc/IPCPayload.h"

#include <exception>
#include <string>
#include <utility>

namespace muvelo {

namespace {

std::optional<Bytes> appMessageEncoded(const IPCMessage& message) {
    try {
        return message.encoded();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<Bytes> appMessageReply(IPCMessageType type, const IPCPayload& payload) {
    try {
        return IPCMessage::make(type, encodePayload(payload)).encoded();
    } catch (const std::exception&) {
        return appMessageEncoded(IPCMessage::errorReply(ErrorPayload::internalError, "The reply could not be encoded", std::nullopt));
    }
}

} // namespace

void dispatchAppMessage(const AppMessageSources& sources, const Bytes& data, std::function<void(std::optional<Bytes>)> reply) {
    IPCMessage message;
    IPCPayload payload;
    try {
        message = IPCMessage::decode(data);
        payload = readPayload(message);
    } catch (const std::exception& e) {
        reply(appMessageEncoded(IPCMessage::errorReply(ErrorPayload::badRequest, std::string("Unreadable message: ") + e.what(),
                                                       message.messageID == UUID() ? std::nullopt : std::optional(message.messageID))));
        return;
    }
    switch (message.type) {
    case IPCMessageType::ping:
        reply(appMessageReply(IPCMessageType::pong, std::monostate{}));
        return;
    case IPCMessageType::getLastStopReason:
        reply(appMessageReply(IPCMessageType::lastStopReasonResponse, LastStopReasonPayload{sources.records->lastStopRecord()}));
        return;
    case IPCMessageType::syncProxySettings:
        sources.records->deliverProxySettings(std::get<ProxySettingsPayload>(payload).settings);
        reply(appMessageReply(IPCMessageType::ack, std::monostate{}));
        return;
    case IPCMessageType::syncDNSConfig:
        sources.records->deliverDNSConfig(std::get<DNSConfigPayload>(payload).config);
        reply(appMessageReply(IPCMessageType::ack, std::monostate{}));
        return;
    case IPCMessageType::getStats: {
        const auto startedAt = sources.records->tunnelStartedAt();
        auto answer = [reply, startedAt, groupStatuses = sources.groupStatuses](std::int64_t connections, std::int64_t apps) {
            StatsPayload stats;
            stats.activeConnections = connections;
            stats.activeAppsCount = apps;
            stats.uptime = startedAt ? Date::now().timeIntervalSinceReferenceDate - startedAt->timeIntervalSinceReferenceDate : 0;
            if (!groupStatuses) {
                reply(appMessageReply(IPCMessageType::statsResponse, stats));
                return;
            }
            groupStatuses([reply, stats](std::map<std::string, ProxyGroupStatus> groups) mutable {
                stats.proxyGroups = std::move(groups);
                reply(appMessageReply(IPCMessageType::statsResponse, stats));
            });
        };
        if (sources.connectionCounts) {
            sources.connectionCounts(std::move(answer));
        } else {
            answer(0, 0);
        }
        return;
    }
    case IPCMessageType::testProxyGroup:
        // Acknowledged at once; the results come with later statistics replies.
        if (sources.startGroupTest) sources.startGroupTest(std::get<TestProxyGroupPayload>(payload).groupID);
        reply(appMessageReply(IPCMessageType::ack, std::monostate{}));
        return;
    case IPCMessageType::probeOwnConnections:
        if (sources.probeOwnConnections) {
            sources.probeOwnConnections([reply](std::vector<OwnConnectionProbeResult> results) {
                reply(appMessageReply(IPCMessageType::ownConnectionsProbeResponse, OwnConnectionsProbePayload{std::move(results)}));
            });
            return;
        }
        [[fallthrough]];
    default:
        reply(appMessageEncoded(IPCMessage::errorReply(appMessageNotSupportedCode,
                                                       std::string(rawValue(message.type)) + ": not supported yet",
                                                       message.messageID)));
        return;
    }
}

} // namespace muvelo
