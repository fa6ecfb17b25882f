/*
 * Takes one encoded request from the app through to one encoded reply. A message is first placed:
 * it may be decoded on the spot to learn whether the event loop that read it can also answer it,
 * and that decoding travels on so it is not done twice. A handler built from a copy of the
 * services then dispatches by type and encodes the reply. Failures along the way become error
 * replies where one can still be encoded, otherwise the result is an empty optional. The services
 * hold raw pointers, so their targets must outlive the tasks started here.
 */
#include "extension/provider/AppMessageDispatch.h"

#include "extension/provider/DiscoveryExpiry.h"
#include "extension/provider/ProviderRecords.h"
#include "platform/runtime/EventLoop.h"
#include "platform/runtime/Task.h"
#include "shared/ipc/IPCError.h"
#include "shared/ipc/IPCPayload.h"
#include "shared/logging/PubLog.h"
#include "shared/runtime/ExtensionEventLogger.h"
#include "shared/json/CodingError.h"

#include <exception>
#include <string>
#include <utility>

namespace muvelo {

namespace rt = platform::runtime;

// An empty result means that each hook checked here is set; names come out in the order of the
// calls below. The probe targets are not checked, as they have a default.
std::vector<std::string> AppMessageServices::unsetHooks() const {
    std::vector<std::string> empty;
    auto note = [&](bool set, const char* name) {
        if (!set) empty.emplace_back(name);
    };
    note(records, "messages.records");
    note(ruleStore, "messages.ruleStore");
    note(gate, "messages.gate");
    note(settings, "messages.settings");
    note(connectionLogger, "messages.connectionLogger");
    note(eventLogger, "messages.eventLogger");
    note(trafficStats, "messages.trafficStats");
    note(ledger, "messages.ledger");
    note(deliveryHealth, "messages.deliveryHealth");
    note(groupTester, "messages.groupTester");
    note(discoveryExpiry, "messages.discoveryExpiry");
    // std::function and shared_ptr convert to bool only explicitly, so from here on a cast is
    // needed that the raw pointers above do without.
    note(static_cast<bool>(clearPendingFlows), "messages.clearPendingFlows");
    note(static_cast<bool>(closeDNSChannels), "messages.closeDNSChannels");
    note(static_cast<bool>(packetFilterLines), "messages.packetFilterLines");
    note(static_cast<bool>(checkTransport), "messages.checkTransport");
    note(static_cast<bool>(measureLatency), "messages.measureLatency");
    note(static_cast<bool>(ownConnectionProber), "messages.ownConnectionProber");
    return empty;
}

IPCMessage AppMessageHandler::ackReply() { return IPCMessage::make(IPCMessageType::ack); }

IPCMessage AppMessageHandler::errorReply(std::int64_t code, std::string message, std::optional<UUID> originalMessageID) {
    return IPCMessage::errorReply(code, std::move(message), originalMessageID);
}

// The event is logged by a task of its own, so the error reply does not wait for it. The task
// captures the logger and a copy of the text, not the handler, which may be gone before it runs.
void AppMessageHandler::recordDecodeFailureEvent(const std::string& description) {
    ExtensionEventLogger* logger = services_.eventLogger;
    if (!logger) return;
    rt::Task<>::spawn(rt::Executor::shared().executor(), [logger, description]() -> asio::awaitable<void> {
        co_await logger->log("error", "ipc", "IPC Message Decode Failed", description);
    });
}

// Needs no handler, so placement can call it before one exists. When decoding throws, the
// assignment never happens: the message stays empty and the failure text says why.
AppMessageHandler::Decoded AppMessageHandler::decode(const Bytes& data) {
    Decoded decoded;
    try {
        decoded.message = IPCMessage::decode(data);
    } catch (const std::exception& e) {
        decoded.failure = e.what();
    }
    return decoded;
}

asio::awaitable<std::optional<Bytes>> AppMessageHandler::handle(Bytes data) {
    auto answering = handle(decode(data));
    co_return co_await std::move(answering);
}

// Both ways in meet here: raw bytes after decoding, and messages that placement has already
// decoded.
asio::awaitable<std::optional<Bytes>> AppMessageHandler::handle(Decoded decoded) {
    std::optional<IPCMessage>& message = decoded.message;
    const std::string& failure = decoded.failure;
    if (message) {
        PubLog::ipc().debugDeferred([&] { return "Received IPC message: " + std::string(rawValue(message->type)); });
        // The message is passed as a copy, so its ID is still at hand for the error reply if
        // encoding fails.
        IPCMessage reply = co_await dispatch(*message);
        try {
            co_return reply.encoded();
        } catch (const std::exception& e) {
            // The request was read: its sender learns that the reply failed, not that it sent garbage.
            PubLog::ipc().error("Failed to encode IPC reply: " + std::string(e.what()));
            IPCMessage error = errorReply(ErrorPayload::internalError, "Failed to encode the reply: " + std::string(e.what()),
                                          message->messageID);
            try {
                co_return error.encoded();
            } catch (const std::exception& again) {
                // Even the error reply could not be encoded, so there is nothing left to send and
                // the caller gets none.
                PubLog::ipc().error("Failed to encode IPC error response: " + std::string(again.what()));
                co_return std::nullopt;
            }
        }
    }
    PubLog::ipc().error("Failed to decode IPC message: " + failure);
    recordDecodeFailureEvent(failure);
    try {
        // Without a decoded message there is no ID to refer to, so this error reply carries none.
        co_return errorReply(ErrorPayload::badRequest, "Failed to decode message: " + failure, std::nullopt).encoded();
    } catch (const std::exception& e) {
        PubLog::ipc().error("Failed to encode IPC error response: " + std::string(e.what()));
        co_return std::nullopt;
    }
}

// Takes the message by value: the handlers get a reference to it, and it has to stay in this
// coroutine's frame while they are suspended.
asio::awaitable<IPCMessage> AppMessageHandler::dispatch(IPCMessage message) {
    try {
        switch (message.type) {
        // Handlers are awaited inside the try. Returning their awaitable unawaited would let an
        // exception escape the catch below.
        case IPCMessageType::syncConfiguration: co_return co_await handleSyncConfiguration(message);
        case IPCMessageType::syncRules:
        case IPCMessageType::updateProxy:
        case IPCMessageType::updateRule:
        case IPCMessageType::deleteProxy:
        case IPCMessageType::deleteRule:
        case IPCMessageType::syncDefaultRule: co_return co_await handleRuleStoreChange(message);
        case IPCMessageType::getStats: co_return co_await handleGetStats(message);
        case IPCMessageType::ping: co_return IPCMessage::make(IPCMessageType::pong);
        case IPCMessageType::getLogs: co_return co_await handleGetLogs(message);
        case IPCMessageType::setLogging: co_return co_await handleSetLogging(message);
        case IPCMessageType::setDiscoveryMode: co_return co_await handleSetDiscoveryMode(message);
        case IPCMessageType::getExtensionEvents: co_return co_await handleGetExtensionEvents(message);
        case IPCMessageType::syncDNSConfig: co_return co_await handleSyncDNSConfig(message);
        case IPCMessageType::syncProxySettings: co_return co_await handleSyncProxySettings(message);
        case IPCMessageType::getLastStopReason: co_return handleGetLastStopReason(message);
        case IPCMessageType::probeOwnConnections: co_return co_await handleProbeOwnConnections(message);
        case IPCMessageType::setRejectNewFlows:
        case IPCMessageType::setTakeOverDirect: co_return handleFaultInjection(message);
        case IPCMessageType::testProxyGroup: co_return handleTestProxyGroup(message);
        case IPCMessageType::getTraffic: co_return handleGetTraffic(message);
        case IPCMessageType::getTrafficLive: co_return handleGetTrafficLive(message);
        case IPCMessageType::getPacketFilter: co_return co_await handleGetPacketFilter(message);
        case IPCMessageType::testProxy: co_return co_await handleTestProxy(message);
        // Reply types are not valid as requests and leave the switch for the error at the end.
        // They are listed without a default so that a compiler can warn when a new type is not
        // placed.
        case IPCMessageType::statsResponse:
        case IPCMessageType::logsResponse:
        case IPCMessageType::extensionEventsResponse:
        case IPCMessageType::lastStopReasonResponse:
        case IPCMessageType::ownConnectionsProbeResponse:
        case IPCMessageType::trafficResponse:
        case IPCMessageType::trafficLiveResponse:
        case IPCMessageType::packetFilterResponse:
        case IPCMessageType::proxyTestResponse:
        case IPCMessageType::pong:
        case IPCMessageType::error:
        case IPCMessageType::ack: break;
        }
    } catch (const std::exception& e) {
        // Handlers answer their own failures; this is the last net for one that did not.
        PubLog::ipc().error("IPC handler failed: " + std::string(e.what()));
        co_return errorReply(ErrorPayload::internalError, "The extension failed to handle " +
                                                              std::string(rawValue(message.type)) + ": " + e.what(),
                             message.messageID);
    }
    PubLog::ipc().warning("Received unexpected message type: " + std::string(rawValue(message.type)));
    co_return errorReply(ErrorPayload::badRequest, "Unexpected message type", message.messageID);
}

asio::awaitable<std::optional<Bytes>> answerAppMessage(AppMessageServices services, Bytes message,
                                                      std::optional<AppMessageHandler::Decoded> decoded) {
    // The handler is a local of this coroutine because its own coroutines use its members until
    // they finish.
    AppMessageHandler handler(std::move(services));
    try {
        // With a decoding at hand the raw bytes are not read again.
        auto handling = decoded ? handler.handle(std::move(*decoded)) : handler.handle(std::move(message));
        co_return co_await std::move(handling);
    } catch (const std::exception& e) {
        PubLog::ipc().error("IPC message handling failed: " + std::string(e.what()));
    }
    co_return std::nullopt;
}

namespace {

// Requests at most this long are decoded where they arrive, to see whether they can be answered there.
constexpr std::size_t smallAppMessage = 4096;

// Answers that take a few reads of in-memory state and a small reply: from the thread of an event
// loop that read the request they are answered on that loop, where every hop back to the task and the
// reply's write stay on the one thread; on the shared executor each of them woke an idle thread.
bool answeredWhereRead(IPCMessageType type) {
    // A type added here runs on the loop's own thread, so a handler that blocks would hold up
    // everything else on that loop.
    return type == IPCMessageType::getStats || type == IPCMessageType::ping ||
           type == IPCMessageType::getLastStopReason;
}

}  // namespace

AppMessagePlacement placeAppMessage(const Bytes& message, asio::any_io_executor elsewhere) {
    const std::optional<asio::any_io_executor> loop = rt::EventLoop::current();
    // The bound is inclusive: 4096 bytes are still decoded here, 4097 go elsewhere undecoded,
    // which keeps the loop from parsing large messages.
    if (!loop || message.size() > smallAppMessage) return {std::move(elsewhere), std::nullopt};
    AppMessageHandler::Decoded decoded = AppMessageHandler::decode(message);
    // A failed decoding goes elsewhere too, with its failure text, and is reported there without a
    // second attempt.
    if (!decoded.message || !answeredWhereRead(decoded.message->type)) return {std::move(elsewhere), std::move(decoded)};
    // Never blocking is required: the task must not start inside the spawning call, while the
    // read's handler is still running. Continuation is only a preference, a hint that this work
    // follows on from the current handler.
    asio::any_io_executor here = asio::prefer(asio::require(*loop, asio::execution::blocking.never),
                                              asio::execution::relationship.continuation);
    return {std::move(here), std::move(decoded)};
}

void dispatchAppMessage(const AppMessageServices& services, Bytes message, std::function<void(std::optional<Bytes>)> reply) {
    // Placement reads the bytes, so it must come before they are moved into the task below.
    AppMessagePlacement placed = placeAppMessage(message, rt::Executor::shared().executor());
    // The closure owns copies of all it uses, since the caller's references may end before the
    // task runs. It is mutable so that the message and decoding can be moved out.
    rt::Task<>::spawn(placed.executor, [services, message = std::move(message), decoded = std::move(placed.decoded),
                                        reply = std::move(reply)]() mutable -> asio::awaitable<void> {
        auto answering = answerAppMessage(services, std::move(message), std::move(decoded));
        std::optional<Bytes> answer = co_await std::move(answering);
        reply(std::move(answer));
    });
}

} // namespace muvelo
