/*
 * Sends typed requests to the extension and turns its replies into results or thrown errors. Each
 * call encodes its payload, passes through request to the sender with a time limit, and has the
 * reply decoded by decodeResponse. Commands then need an ack from expectAck, while queries compare
 * the reply type before unpacking the payload. Log and event queries answer an unreadable or
 * unexpected reply with an empty list, where the other calls throw. Only the statistics are kept
 * here, with a signal when they change.
 */
#include "app/extension/IPCClient.h"

#include "app/shell/AppLog.h"
#include "app/shell/SecretScrub.h"
#include "app/shell/MainActor.h"
#include "shared/ipc/IPCError.h"
#include "shared/ipc/IPCMessage.h"
#include "shared/ipc/IPCPayload.h"

namespace muvelo {

namespace {

using Type = IPCMessageType;

// Seconds a request may take; only the own-connections probe and the proxy test use another limit.
constexpr double standardLimit = 10;

std::string modeWord(DNSRedirectMode mode) { return mode == DNSRedirectMode::proxyAppsOnly ? "proxyAppsOnly" : "off"; }
std::string resolutionWord(DNSResolutionMode mode) { return mode == DNSResolutionMode::local ? "local" : "remote"; }

// std::get throws std::bad_variant_access when the payload holds another record, which is not an
// IPCError. Callers therefore check the message type before they unpack.
template <class Record>
Record payloadAs(const IPCMessage& message) {
    return std::get<Record>(readPayload(message));
}

// The extension's error reply, as the error it stands for.
[[noreturn]] void throwExtensionError(const IPCMessage& reply) {
    const ErrorPayload error = payloadAs<ErrorPayload>(reply);
    throw IPCError::extensionError(error.code, error.message);
}

} // namespace


IPCClient::IPCClient(ProviderMessageSender& sender)
    : sender_(sender), issueLogThrottle_(MainActor::current().clock()) {}

// Signals only when there was something to clear, so repeated calls stay silent.
void IPCClient::clearStats() {
    if (!stats_) return;
    stats_.reset();
    emit statsChanged();
}

// A word for log lines only: every entry reads "proxy" whichever one it is, and whatever is
// neither an entry nor direct reads "block".
std::string IPCClient::targetWord(const OutboundReference& target) {
    if (target.isEntry()) return "proxy";
    return target.isDirect() ? "direct" : "block";
}

// The single way to the sender. Queries without arguments pass no payload. Of the calls here only
// getTraffic sets allowWhileStopping; the others take the declared default.
asio::awaitable<Bytes> IPCClient::request(Type type, std::optional<Bytes> payload, double limit, bool allowWhileStopping) {
    IPCMessage message = IPCMessage::make(type, std::move(payload));
    co_return co_await sender_.send(std::move(message), allowWhileStopping, platform::runtime::Seconds(limit));
}

// The throttle works per key, so a flood of one problem does not hide another. The text may quote
// an exception, hence the removal of secrets before it is logged.
void IPCClient::logIssue(const std::string& key, const std::string& text) {
    if (issueLogThrottle_.shouldLog(key)) AppLog::ipc().errorEvent(key, withoutSecrets(text));
}

// Whatever the decoder throws reaches the caller as decodingFailed; the cause is kept only in the
// log. The kind is part of the throttle key, so "stats" and "logs" failures are limited separately
// as "decode-stats" and "decode-logs".
IPCMessage IPCClient::decodeResponse(const Bytes& reply, const std::string& kind) {
    try {
        return IPCMessage::decode(reply);
    } catch (const std::exception& e) {
        logIssue("decode-" + kind, "Failed to decode " + kind + " response: " + e.what());
    }
    throw IPCError(IPCError::Case::decodingFailed);
}

// Returns only for an ack. An error reply becomes the extension's own code and message, and any
// other type becomes unexpectedResponse.
void IPCClient::expectAck(const IPCMessage& reply) {
    if (reply.type == Type::ack) return;
    if (reply.type == Type::error) {
        // Checked before unpacking, so an error reply without details is told apart as noPayload.
        if (!reply.payload) throw IPCError(IPCError::Case::noPayload);
        const ErrorPayload error = payloadAs<ErrorPayload>(reply);
        AppLog::ipc().errorEvent("ipc-extension-error", withoutSecrets(error.message));
        throw IPCError::extensionError(error.code, error.message);
    }
    throw IPCError(IPCError::Case::unexpectedResponse);
}

// The configuration is taken by value because the coroutine still reads it after the wait, when
// the caller's object may be gone.
asio::awaitable<void> IPCClient::syncConfiguration(RoutingConfiguration configuration) {
    const std::optional<Bytes> payload = encodePayload(IPCPayload(configuration));
    // Noted for the log line below; it reads 0 when encoding gave no payload.
    const std::size_t size = payload ? payload->size() : 0;
    const Bytes reply = co_await request(Type::syncConfiguration, payload, standardLimit);
    expectAck(decodeResponse(reply, "ack"));
    // Reached only after the ack, since expectAck throws otherwise. The line therefore stands for
    // a configuration the extension acknowledged, not merely one that was sent.
    AppLog::ipc().infoDeferred([&] {
        return "Synced configuration to extension: " + std::to_string(configuration.proxies.wrappedValue.size()) +
               " proxies (serverPaths: " + std::to_string(configuration.proxyServerPaths.size()) + "), " +
               std::to_string(configuration.rules.size()) + " live rules, default=" +
               targetWord(configuration.defaultTarget) + ", " + std::to_string(size) + " bytes";
    });
}

// Sends the default target alone, without the proxies and rules that syncConfiguration carries.
asio::awaitable<void> IPCClient::syncDefaultRule(OutboundReference target) {
    const std::optional<Bytes> payload = encodePayload(IPCPayload(DefaultRulePayload{target}));
    const Bytes reply = co_await request(Type::syncDefaultRule, payload, standardLimit);
    expectAck(decodeResponse(reply, "ack"));
    AppLog::ipc().infoDeferred([&] {
        const auto id = target.entryID();
        return "Synced default rule: mode=" + targetWord(target) + ", proxyID=" + (id ? id->uuidString() : "none");
    });
}

asio::awaitable<void> IPCClient::syncProxySettings(ProxySettings settings) {
    const std::optional<Bytes> payload = encodePayload(IPCPayload(ProxySettingsPayload{settings}));
    const Bytes reply = co_await request(Type::syncProxySettings, payload, standardLimit);
    expectAck(decodeResponse(reply, "ack"));
    AppLog::ipc().infoDeferred([&] {
        return "Synced proxy settings: dnsRedirect=" + modeWord(settings.dnsRedirectMode) +
               ", resolution=" + resolutionWord(settings.dnsResolutionMode);
    });
}

// The whole profile is sent but only its name is logged. This line does not pass through
// withoutSecrets, so other fields of the profile must stay out of it.
asio::awaitable<void> IPCClient::updateProxy(ProxyProfileDTO proxy) {
    const std::optional<Bytes> payload = encodePayload(IPCPayload(proxy));
    const Bytes reply = co_await request(Type::updateProxy, payload, standardLimit);
    expectAck(decodeResponse(reply, "ack"));
    AppLog::ipc().debugDeferred([&] { return "Updated proxy: " + proxy.name; });
}

asio::awaitable<void> IPCClient::deleteProxy(UUID id) {
    const std::optional<Bytes> payload = encodePayload(IPCPayload(id));
    const Bytes reply = co_await request(Type::deleteProxy, payload, standardLimit);
    expectAck(decodeResponse(reply, "ack"));
    AppLog::ipc().debugDeferred([&] { return "Deleted proxy: " + id.uuidString(); });
}

asio::awaitable<void> IPCClient::setLogging(bool enabled) {
    const std::optional<Bytes> payload = encodePayload(IPCPayload(SetLoggingPayload{enabled}));
    const Bytes reply = co_await request(Type::setLogging, payload, standardLimit);
    expectAck(decodeResponse(reply, "ack"));
}

// The fallback and the expiry go out as given, empty ones included; this client neither checks
// them nor keeps a timer for the expiry.
asio::awaitable<void> IPCClient::setDiscoveryMode(bool enabled, std::optional<OutboundReference> fallback,
                                                  std::optional<Date> expiresAt) {
    const std::optional<Bytes> payload = encodePayload(IPCPayload(SetDiscoveryModePayload{enabled, fallback, expiresAt}));
    const Bytes reply = co_await request(Type::setDiscoveryMode, payload, standardLimit);
    expectAck(decodeResponse(reply, "ack"));
}

// The reply is a bare ack, so no test results come back through this call.
asio::awaitable<void> IPCClient::testProxyGroup(UUID id) {
    const std::optional<Bytes> payload = encodePayload(IPCPayload(TestProxyGroupPayload{id}));
    const Bytes reply = co_await request(Type::testProxyGroup, payload, standardLimit);
    expectAck(decodeResponse(reply, "ack"));
}

asio::awaitable<StatsPayload> IPCClient::getStats() {
    const Bytes reply = co_await request(Type::getStats, std::nullopt, standardLimit);
    const IPCMessage message = decodeResponse(reply, "stats");
    // An error reply also ends here: it is logged as an unexpected type and thrown as
    // decodingFailed, without the extension's own code.
    if (message.type != Type::statsResponse) {
        logIssue("stats-unexpected-type", "Unexpected stats response type: " + std::string(rawValue(message.type)));
        throw IPCError(IPCError::Case::decodingFailed);
    }
    StatsPayload stats = payloadAs<StatsPayload>(message);
    // Stored before the signal, so receivers read the new numbers. The caller gets the local copy,
    // which stays whole even if a receiver clears the stored one.
    stats_ = stats;
    emit statsChanged();
    AppLog::ipc().debugDeferred([&] { return "Got stats: " + std::to_string(stats.activeConnections) + " active connections"; });
    co_return stats;
}

// Without a cursor the request still carries a payload, with the cursor left empty.
// allowWhileStopping lets the caller ask for a collection while the tunnel is being stopped.
asio::awaitable<TrafficCollection> IPCClient::getTraffic(std::optional<TrafficCursor> after, bool allowWhileStopping) {
    const std::optional<Bytes> payload = encodePayload(IPCPayload(TrafficRequest{after}));
    const Bytes reply = co_await request(Type::getTraffic, payload, standardLimit, allowWhileStopping);
    const IPCMessage message = decodeResponse(reply, "traffic");
    if (message.type == Type::trafficResponse) co_return payloadAs<TrafficCollection>(message);
    // Passes on the extension's code and message, so the caller can tell a refusal from a reply of
    // the wrong type.
    if (message.type == Type::error) throwExtensionError(message);
    throw IPCError(IPCError::Case::unexpectedResponse);
}

asio::awaitable<TrafficLive> IPCClient::getTrafficLive() {
    const Bytes reply = co_await request(Type::getTrafficLive, std::nullopt, standardLimit);
    const IPCMessage message = decodeResponse(reply, "traffic live");
    if (message.type == Type::trafficLiveResponse) co_return payloadAs<TrafficLive>(message);
    if (message.type == Type::error) throwExtensionError(message);
    throw IPCError(IPCError::Case::unexpectedResponse);
}

// Failures to send, including a timeout thrown by the sender, still reach the caller because the
// request lies outside the try. Only a reply that arrived but cannot be used becomes an empty
// list.
asio::awaitable<std::vector<ConnectionLogDTO>> IPCClient::getLogs() {
    const Bytes reply = co_await request(Type::getLogs, std::nullopt, standardLimit);
    // Declared outside the try so that the decoded message remains available after it.
    std::optional<IPCMessage> message;
    try {
        message = decodeResponse(reply, "logs");
    } catch (const IPCError&) {
        co_return std::vector<ConnectionLogDTO>{};
    }
    if (message->type != Type::logsResponse) {
        logIssue("logs-unexpected-type", "Unexpected logs response type: " + std::string(rawValue(message->type)));
        co_return std::vector<ConnectionLogDTO>{};
    }
    // Unpacked outside the try: a failure here is thrown and does not become an empty list.
    co_return payloadAs<LogsPayload>(*message).logs;
}

// One exchange both acknowledges earlier events and fetches events. As with getLogs, an empty list
// can also mean an unusable reply, so it does not prove that no events are waiting.
asio::awaitable<std::vector<ExtensionEventDTO>> IPCClient::getExtensionEvents(std::vector<UUID> acknowledged) {
    const std::optional<Bytes> payload = encodePayload(IPCPayload(ExtensionEventsAcknowledgement{std::move(acknowledged)}));
    const Bytes reply = co_await request(Type::getExtensionEvents, payload, standardLimit);
    std::optional<IPCMessage> message;
    try {
        message = decodeResponse(reply, "extension events");
    } catch (const IPCError&) {
        co_return std::vector<ExtensionEventDTO>{};
    }
    // The type problem has its own throttle key, apart from the decoding failures logged by
    // decodeResponse.
    if (message->type != Type::extensionEventsResponse) {
        logIssue("events-unexpected-type",
                 "Unexpected extension events response type: " + std::string(rawValue(message->type)));
        co_return std::vector<ExtensionEventDTO>{};
    }
    co_return payloadAs<ExtensionEventsPayload>(*message).events;
}

asio::awaitable<std::optional<ExtensionStopRecord>> IPCClient::getLastStopReason() {
    const Bytes reply = co_await request(Type::getLastStopReason, std::nullopt, standardLimit);
    const IPCMessage message = decodeResponse(reply, "last stop reason");
    // An error reply is not unpacked here or in the next two queries; it counts as
    // unexpectedResponse like any other wrong type.
    if (message.type != Type::lastStopReasonResponse) throw IPCError(IPCError::Case::unexpectedResponse);
    // The record may be empty, which is a valid answer; failures show only as exceptions.
    co_return payloadAs<LastStopReasonPayload>(message).record;
}

asio::awaitable<std::vector<OwnConnectionProbeResult>> IPCClient::probeOwnConnections() {
    // Gets 6 s in place of the standard 10.
    const Bytes reply = co_await request(Type::probeOwnConnections, std::nullopt, 6);
    const IPCMessage message = decodeResponse(reply, "own connections probe");
    if (message.type != Type::ownConnectionsProbeResponse) throw IPCError(IPCError::Case::unexpectedResponse);
    co_return payloadAs<OwnConnectionsProbePayload>(message).results;
}

asio::awaitable<std::vector<std::string>> IPCClient::getPacketFilter() {
    const Bytes reply = co_await request(Type::getPacketFilter, std::nullopt, standardLimit);
    const IPCMessage message = decodeResponse(reply, "packet filter");
    if (message.type != Type::packetFilterResponse) throw IPCError(IPCError::Case::unexpectedResponse);
    co_return payloadAs<PacketFilterPayload>(message).lines;
}

asio::awaitable<ProxyTestOutcome> IPCClient::testProxy(ProxyTestRequest test) {
    // The request outlasts the test it carries by 5 s, so a test that uses its full time can still
    // report its outcome. A test timeout of 10 s gives the request 15 s; with equal limits the
    // wait could end first and the outcome be lost.
    const double limit = test.timeout + 5;
    const std::optional<Bytes> payload = encodePayload(IPCPayload(test));
    const Bytes reply = co_await request(Type::testProxy, payload, limit);
    const IPCMessage message = decodeResponse(reply, "proxy test");
    if (message.type == Type::proxyTestResponse) co_return payloadAs<ProxyTestOutcome>(message);
    // An error reply means the extension answered with an error instead of an outcome, so its code
    // and message are thrown.
    if (message.type == Type::error) throwExtensionError(message);
    throw IPCError(IPCError::Case::unexpectedResponse);
}

} // namespace muvelo
