#pragma once

// The extension's side of the app's message channel: one request in, one reply out. Every request
// type gets its own handler; replies are acknowledgements, response records or error replies.

#include "platform/foundation/Bytes.h"
#include "extension/connector/OwnConnectionProbe.h"
#include "platform/runtime/Executor.h"
#include "shared/ipc/IPCMessage.h"
#include "shared/ipc/ProxyTest.h"
#include "shared/ipc/ReplyPayloads.h"
#include "shared/model/ProxyProfileDTO.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

class ConnectionLogger;
class DiscoveryExpiry;
class ExtensionEventLogger;
class ProviderRecords;
class ProxyDeliveryHealthTracker;
class ProxyGroupTester;
class ProxyServingGate;
class ProxySettingsStore;
class RuleStore;
class TrafficLedger;
class TrafficStats;

// What the handlers reach. The composition gives a graph's parts; tests give their own.
struct AppMessageServices {
    ProviderRecords* records = nullptr;
    RuleStore* ruleStore = nullptr;
    ProxyServingGate* gate = nullptr;
    ProxySettingsStore* settings = nullptr;
    ConnectionLogger* connectionLogger = nullptr;
    ExtensionEventLogger* eventLogger = nullptr;
    TrafficStats* trafficStats = nullptr;
    TrafficLedger* ledger = nullptr;
    ProxyDeliveryHealthTracker* deliveryHealth = nullptr;
    ProxyGroupTester* groupTester = nullptr;
    DiscoveryExpiry* discoveryExpiry = nullptr;

    // The pending-flow cache drops its decisions (discovery mode changed).
    std::function<void()> clearPendingFlows;
    // Closes the DNS-over-TCP channels in the background (a proxy changed).
    std::function<void()> closeDNSChannels;
    // The packet filter's state as lines; blocks, so it is run on a thread of its own.
    std::function<std::vector<std::string>()> packetFilterLines;
    // Opens the transport connection to the (chain-resolved) proxy and closes it.
    std::function<asio::awaitable<ProxyTransportCheckOutcome>(ProxyProfileDTO proxy, double timeout)> checkTransport;
    // Fetches the test URL through the proxy.
    std::function<asio::awaitable<ProxyGroupTestResult>(ProxyProfileDTO proxy, std::string testURL, double timeout)>
        measureLatency;
    // Plain connections from the extension itself, bypassing every proxy, to the probe's endpoints.
    std::shared_ptr<DataPlaneProber> ownConnectionProber;
    std::vector<ProbeTarget> ownConnectionProbeTargets = OwnConnectionProbe::targets();
    // The names of the members left empty.
    std::vector<std::string> unsetHooks() const;
};

// Error codes of the replies, in the manner of HTTP.
inline constexpr std::int64_t appMessageNoFaultInjectionCode = 404;

// Bounds of what one message may carry; a larger request is refused before it is dispatched.
struct AppMessageLimits {
    static constexpr std::size_t maximumRules = 20000;
    static constexpr std::size_t maximumProxies = 20000;
    static constexpr std::size_t maximumGroups = 5000;
    static constexpr std::size_t maximumGroupMembers = 5000;
    static constexpr std::size_t maximumDirectEntries = 5000;
    static constexpr std::size_t maximumProxyServerPaths = 5000;
    static constexpr std::size_t maximumAppLocations = 20000;
    static constexpr std::size_t maximumSubscriptionEndpoints = 5000;
    // A proxy test's timeout in seconds: when the request's is no positive number, and at most.
    static constexpr double defaultProxyTestTimeout = 10;
    static constexpr double maximumProxyTestTimeout = 120;
    static constexpr int packetFilterReadersAtOnce = 2;
};

class AppMessageHandler {
public:
    explicit AppMessageHandler(AppMessageServices services) : services_(std::move(services)) {}

    // A message as read: decoded, or why it could not be.
    struct Decoded {
        std::optional<IPCMessage> message;
        std::string failure;
    };
    static Decoded decode(const Bytes& message);

    // The reply's bytes, or none when not even an error reply could be encoded.
    asio::awaitable<std::optional<Bytes>> handle(Bytes message);
    asio::awaitable<std::optional<Bytes>> handle(Decoded message);
    // Never throws: every failure inside a handler becomes an error reply.
    asio::awaitable<IPCMessage> dispatch(IPCMessage message);

    static IPCMessage ackReply();
    static IPCMessage errorReply(std::int64_t code, std::string message, std::optional<UUID> originalMessageID);

private:
    asio::awaitable<IPCMessage> handleSyncConfiguration(const IPCMessage& message);
    asio::awaitable<IPCMessage> handleRuleStoreChange(const IPCMessage& message);
    asio::awaitable<IPCMessage> handleSyncDNSConfig(const IPCMessage& message);
    asio::awaitable<IPCMessage> handleSyncProxySettings(const IPCMessage& message);
    asio::awaitable<IPCMessage> handleGetStats(const IPCMessage& message);
    asio::awaitable<IPCMessage> handleGetLogs(const IPCMessage& message);
    asio::awaitable<IPCMessage> handleGetExtensionEvents(const IPCMessage& message);
    asio::awaitable<IPCMessage> handleSetLogging(const IPCMessage& message);
    asio::awaitable<IPCMessage> handleSetDiscoveryMode(const IPCMessage& message);
    IPCMessage handleGetLastStopReason(const IPCMessage& message);
    asio::awaitable<IPCMessage> handleProbeOwnConnections(const IPCMessage& message);
    IPCMessage handleTestProxyGroup(const IPCMessage& message);
    asio::awaitable<IPCMessage> handleTestProxy(const IPCMessage& message);
    IPCMessage handleGetTraffic(const IPCMessage& message);
    IPCMessage handleGetTrafficLive(const IPCMessage& message);
    asio::awaitable<IPCMessage> handleGetPacketFilter(const IPCMessage& message);
    static IPCMessage handleFaultInjection(const IPCMessage& message);

    void recordDecodeFailureEvent(const std::string& description);

    AppMessageServices services_;
};

// Where a message is answered, chosen when it is read.
struct AppMessagePlacement {
    asio::any_io_executor executor;
    // Set when the choice took decoding the message.
    std::optional<AppMessageHandler::Decoded> decoded;
};
// A short status request read on an event loop is answered on that loop once the read's handler has
// returned: every step of its task and the reply's write stay on that thread, where on `elsewhere`
// each would wake an idle thread. Any other message goes to `elsewhere`.
AppMessagePlacement placeAppMessage(const Bytes& message, asio::any_io_executor elsewhere);

// Answers one encoded message where it is awaited (from its decoding, when it was placed by one):
// the encoded reply, or none.
asio::awaitable<std::optional<Bytes>> answerAppMessage(AppMessageServices services, Bytes message,
                                                      std::optional<AppMessageHandler::Decoded> decoded = std::nullopt);
// The same as a task of its own on the shared executor (a short status request read on an event loop:
// on that loop); `reply` gets the encoded reply (or none), once.
void dispatchAppMessage(const AppMessageServices& services, Bytes message, std::function<void(std::optional<Bytes>)> reply);

} // namespace muvelo
