#pragma once

// The app's client of the provider-message channel to the running extension: one operation per
// request kind, each an IPCMessage sent through the sender it is given, its reply checked and decoded.
// Main actor only.

// moc reads only the class; the types behind it stay out of its way.
#ifndef Q_MOC_RUN
#include "app/extension/ProviderMessageSender.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/UUID.h"
#include "platform/runtime/Awaitable.h"
#include "shared/ipc/IPCMessageType.h"
#include "shared/ipc/ProxyTest.h"
#include "shared/ipc/ReplyPayloads.h"
#include "shared/ipc/RoutingConfiguration.h"
#include "shared/model/OutboundReference.h"
#include "shared/model/ProxyProfileDTO.h"
#include "shared/model/ProxySettings.h"
#include "shared/runtime/LogThrottle.h"
#include "shared/traffic/TrafficRecords.h"
#endif

#include <QObject>

#include <optional>
#include <string>
#include <vector>

namespace muvelo {

struct IPCMessage;

class IPCClient : public QObject {
    Q_OBJECT
public:
    // The sender outlives the client.
    explicit IPCClient(ProviderMessageSender& sender);

    // The statistics of the last successful getStats(); cleared by the proxy stop.
    const std::optional<StatsPayload>& stats() const noexcept { return stats_; }
    void clearStats();

    asio::awaitable<void> syncConfiguration(RoutingConfiguration configuration);
    asio::awaitable<void> syncDefaultRule(OutboundReference target);
    asio::awaitable<void> syncProxySettings(ProxySettings settings);
    asio::awaitable<void> updateProxy(ProxyProfileDTO proxy);
    asio::awaitable<void> deleteProxy(UUID id);
    asio::awaitable<void> setLogging(bool enabled);
    asio::awaitable<void> setDiscoveryMode(bool enabled, std::optional<OutboundReference> fallback,
                                           std::optional<Date> expiresAt);
    asio::awaitable<void> testProxyGroup(UUID id);
    asio::awaitable<StatsPayload> getStats();
    asio::awaitable<TrafficCollection> getTraffic(std::optional<TrafficCursor> after, bool allowWhileStopping);
    asio::awaitable<TrafficLive> getTrafficLive();
    asio::awaitable<std::vector<ConnectionLogDTO>> getLogs();
    // The extension's oldest pending events; `acknowledged` names the events of the previous reply that
    // were kept, which the extension drops first (it keeps every event until acknowledged).
    asio::awaitable<std::vector<ExtensionEventDTO>> getExtensionEvents(std::vector<UUID> acknowledged = {});
    asio::awaitable<std::optional<ExtensionStopRecord>> getLastStopReason();
    asio::awaitable<std::vector<OwnConnectionProbeResult>> probeOwnConnections();
    asio::awaitable<std::vector<std::string>> getPacketFilter();
    asio::awaitable<ProxyTestOutcome> testProxy(ProxyTestRequest request);

    // "proxy", "direct" or "block".
    static std::string targetWord(const OutboundReference& target);

signals:
    void statsChanged();

private:
    asio::awaitable<Bytes> request(IPCMessageType type, std::optional<Bytes> payload, double limit,
                                   bool allowWhileStopping = false);
    // The reply as an envelope; an undecodable one is logged (throttled) and throws decodingFailed.
    IPCMessage decodeResponse(const Bytes& reply, const std::string& kind);
    void expectAck(const IPCMessage& reply);
    // The throttled error event of a reply problem.
    void logIssue(const std::string& key, const std::string& text);

    ProviderMessageSender& sender_;
    std::optional<StatsPayload> stats_;
    LogThrottle issueLogThrottle_;
};

} // namespace muvelo
