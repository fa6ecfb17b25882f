// The handler of each request type the app sends.

#include "extension/provider/AppMessageDispatch.h"

#include "extension/identity/ProxyServingGate.h"
#include "extension/provider/DiscoveryExpiry.h"
#include "extension/provider/ProviderRecords.h"
#include "extension/rules/ProxySettingsStore.h"
#include "extension/rules/RuleStore.h"
#include "platform/foundation/InternetDate.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/TaskGroup.h"
#include "shared/groups/ProxyGroupTester.h"
#include "shared/ipc/IPCPayload.h"
#include "shared/logging/PubLog.h"
#include "shared/runtime/ConnectionLogger.h"
#include "shared/runtime/ExtensionEventLogger.h"
#include "shared/runtime/TrafficStats.h"
#include "shared/traffic/ProxyDeliveryHealthTracker.h"
#include "shared/traffic/TrafficLedger.h"

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cmath>
#include <exception>
#include <future>
#include <string>
#include <thread>
#include <utility>

namespace muvelo {

namespace rt = platform::runtime;

namespace {

// The request's payload as `T`, or why it is not one (no payload, undecodable, or a list past its bound).
template <class T>
std::optional<T> requestPayload(const IPCMessage& message, std::string& failure) {
    try {
        // std::get throws when the payload read is of another kind than T, so a mismatch ends up
        // in the failure text like any other decoding error. The text is written only on failure.
        return std::get<T>(readPayload(message));
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown error";
    }
    return std::nullopt;
}

// The bound itself is allowed: 20000 rules pass, while 20001 give "too many rules (20001, at most
// 20000)". None means within bounds.
std::optional<std::string> listPastBound(const char* what, std::size_t count, std::size_t bound) {
    if (count <= bound) return std::nullopt;
    return std::string("too many ") + what + " (" + std::to_string(count) + ", at most " + std::to_string(bound) + ")";
}

// Checks the number of groups before walking them, then each group's members, and reports the
// first excess found.
std::optional<std::string> groupsPastBound(const std::vector<ProxyGroupDTO>& groups) {
    using L = AppMessageLimits;
    if (auto past = listPastBound("policy groups", groups.size(), L::maximumGroups)) return past;
    for (const auto& group : groups)
        if (auto past = listPastBound("group members", group.members.size(), L::maximumGroupMembers)) return past;
    return std::nullopt;
}

// Returns the first bound that the configuration breaks, or none. It runs before the store sees
// the configuration, so an oversized one changes nothing.
std::optional<std::string> configurationPastBound(const RoutingConfiguration& c) {
    using L = AppMessageLimits;
    std::size_t locations = 0;
    // Each bundle counts as one besides its paths, so bundles without paths use up the bound too:
    // two bundles with three paths and none count 4 + 1 = 5.
    for (const auto& [bundle, paths] : c.appLocations) locations += 1 + paths.size();
    // Proxies that could not be decoded count along with the others: 19999 decoded and 2
    // undecodable make 20001 and are refused.
    if (auto past = listPastBound("proxies", c.proxies.wrappedValue.size() + c.proxies.undecodable.size(), L::maximumProxies))
        return past;
    if (auto past = listPastBound("rules", c.rules.size(), L::maximumRules)) return past;
    if (auto past = listPastBound("direct entries", c.directEntries.size(), L::maximumDirectEntries)) return past;
    if (auto past = listPastBound("proxy server paths", c.proxyServerPaths.size(), L::maximumProxyServerPaths)) return past;
    if (auto past = listPastBound("subscription endpoints", c.subscriptionEndpoints.size(), L::maximumSubscriptionEndpoints))
        return past;
    if (auto past = listPastBound("app locations", locations, L::maximumAppLocations)) return past;
    // Undecodable groups are held to the bound on their own, apart from the decoded groups checked
    // next.
    if (auto past = listPastBound("undecodable groups", c.proxyGroups.undecodable.size(), L::maximumGroups)) return past;
    return groupsPastBound(c.proxyGroups.wrappedValue);
}

// The response envelope; its payload is encoded here so that a failure is the handler's to answer.
IPCMessage responseReply(IPCMessageType type, const IPCPayload& payload) {
    return IPCMessage::make(type, encodePayload(payload));
}

// Shared by both handlers that change the settings. It names the modes only, not the DNS server.
std::string settingsLine(const ProxySettings& s) {
    return "Proxy settings updated: dnsMode=" + std::string(rawValue(s.dnsRedirectMode)) +
           ", resolution=" + std::string(rawValue(s.dnsResolutionMode)) +
           ", failure=" + std::string(rawValue(s.proxyFailureBehavior));
}

// A measured time wins over any failure also set: 42 gives "42 ms". A timeout with a failed front
// proxy gives "failed, timedOut, front proxy failed".
std::string latencyDescription(const ProxyGroupTestResult& result) {
    if (result.milliseconds) return std::to_string(*result.milliseconds) + " ms";
    std::string text = "failed, ";
    // A result with neither a time nor a failure is described as "other".
    switch (result.failure.value_or(ProxyGroupTestFailure::other)) {
    case ProxyGroupTestFailure::timedOut: text += "timedOut"; break;
    case ProxyGroupTestFailure::unreachable: text += "unreachable"; break;
    case ProxyGroupTestFailure::credentials: text += "credentials"; break;
    case ProxyGroupTestFailure::badReply: text += "badReply"; break;
    case ProxyGroupTestFailure::interfaceUnavailable: text += "interfaceUnavailable"; break;
    case ProxyGroupTestFailure::other: text += "other"; break;
    }
    if (result.frontProxyFailure)
        text += std::string(", front proxy ") + (*result.frontProxyFailure == FrontProxyTestFailure::failed ? "failed" : "unusable");
    return text;
}

// Whether the test URL is one the latency test can fetch: http or https (any case), a host, a port in range.
bool isTestableURL(const std::string& url) {
    const auto colon = url.find("://");
    if (colon == std::string::npos) return false;
    std::string scheme = url.substr(0, colon);
    // The lambda takes unsigned char because tolower is undefined for negative values, which a
    // plain char may hold.
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme != "http" && scheme != "https") return false;
    std::string authority = url.substr(colon + 3);
    // Without a path, query or fragment the search gives npos, and substr then keeps the whole
    // rest.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // Cuts at the last @, so one inside the user part does not end up in the host.
    if (const auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
    std::string host = authority;
    std::string port;
    // A bracketed IPv6 address has colons of its own, so its port is looked for only after the
    // closing bracket: "[::1]:8080" gives the host "::1" and the port "8080".
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos) return false;
        host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            // Only a port may follow the bracket; "[::1]x" is refused.
            if (authority[close + 1] != ':') return false;
            port = authority.substr(close + 2);
        }
    } else if (const auto c = authority.rfind(':'); c != std::string::npos) {
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
        // A colon with nothing after it is refused here, as an empty port means further down that
        // none was given.
        if (port.empty()) return false;
    }
    if (host.empty()) return false;
    if (!port.empty()) {
        // At most five digits reach stoi, so it can neither throw nor overflow. The range check
        // then refuses 0 and, say, 70000.
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }))
            return false;
        const int number = std::stoi(port);
        if (number < 1 || number > 65535) return false;
    }
    return true;
}

} // namespace

// ---- Configuration and rules ----

asio::awaitable<IPCMessage> AppMessageHandler::handleSyncConfiguration(const IPCMessage& message) {
    // The request passes through decoding, bounds and repeated identifiers before the store is
    // touched, then is applied under the current session.
    std::string failure;
    auto configuration = requestPayload<RoutingConfiguration>(message, failure);
    if (configuration) {
        if (auto past = configurationPastBound(*configuration)) {
            // Emptying the optional sends a refused configuration down the same badRequest path as
            // an undecodable one, with its own reason in the text.
            configuration.reset();
            failure = *past;
        } else if (auto repeated = repeatedIdentifierProblem(configuration->proxies.wrappedValue, configuration->rules)) {
            configuration.reset();
            failure = *repeated;
        }
    }
    if (!configuration)
        co_return errorReply(ErrorPayload::badRequest, "Failed to decode configuration: " + failure, message.messageID);
    // The session found here is handed to the store along with the configuration, and the store's
    // answer decides. No session and a refusal by the store both leave applied false and end as
    // the same conflict.
    const auto session = services_.gate->currentSession();
    bool applied = false;
    if (session) {
        // Captures the configuration by reference, which holds because this coroutine keeps it in
        // its frame until the store has run the closure.
        auto sync = [&configuration, s = *session](RuleStore& store) { return store.syncConfiguration(*configuration, s); };
        applied = co_await services_.ruleStore->run(sync);
    }
    if (!applied) {
        PubLog::ipc().warning("Configuration sync refused: the tunnel is not running");
        co_return errorReply(ErrorPayload::conflict, "The tunnel is not running: the configuration is applied at its next start",
                             message.messageID);
    }
    // Comes only after the store has taken the new configuration; a refused sync leaves the
    // channels open.
    services_.closeDNSChannels();
    co_return ackReply();
}

asio::awaitable<IPCMessage> AppMessageHandler::handleRuleStoreChange(const IPCMessage& message) {
    // Six request types share one pattern: decode, change the store through its run call,
    // acknowledge. The store is reached only after the payload has been read, so a bad request
    // changes nothing.
    RuleStore& store = *services_.ruleStore;
    std::string failure;
    switch (message.type) {
    case IPCMessageType::syncRules: {
        auto payload = requestPayload<SyncRulesPayload>(message, failure);
        if (payload)
            if (auto past = listPastBound("rules", payload->rules.size(), AppMessageLimits::maximumRules)) {
                // A list past its bound is treated as undecodable; the text still says how many
                // rules there were.
                payload.reset();
                failure = *past;
            }
        if (!payload) co_return errorReply(ErrorPayload::badRequest, "Failed to decode rules: " + failure, message.messageID);
        // The closure refers to the payload in this coroutine's frame, so the call must be awaited
        // here and not left to run on its own.
        co_await store.run([&payload](RuleStore& s) { s.syncRules(payload->rules); });
        co_return ackReply();
    }
    case IPCMessageType::updateProxy: {
        auto proxy = requestPayload<ProxyProfileDTO>(message, failure);
        if (!proxy) co_return errorReply(ErrorPayload::badRequest, "Failed to decode proxy: " + failure, message.messageID);
        co_await store.run([&proxy](RuleStore& s) { s.updateProxy(*proxy); });
        // Changing or deleting a proxy also closes the DNS channels, after the store has the
        // change. Changes to rules leave them open.
        services_.closeDNSChannels();
        co_return ackReply();
    }
    case IPCMessageType::updateRule: {
        auto rule = requestPayload<AppRuleDTO>(message, failure);
        if (!rule) co_return errorReply(ErrorPayload::badRequest, "Failed to decode rule: " + failure, message.messageID);
        co_await store.run([&rule](RuleStore& s) { s.updateRule(*rule); });
        co_return ackReply();
    }
    case IPCMessageType::deleteProxy: {
        // Both deletions carry a bare UUID, so only the message type tells a proxy's from a
        // rule's.
        auto id = requestPayload<UUID>(message, failure);
        if (!id) co_return errorReply(ErrorPayload::badRequest, "Failed to decode proxy ID: " + failure, message.messageID);
        co_await store.run([&id](RuleStore& s) { s.deleteProxy(*id); });
        services_.closeDNSChannels();
        co_return ackReply();
    }
    case IPCMessageType::deleteRule: {
        auto id = requestPayload<UUID>(message, failure);
        if (!id) co_return errorReply(ErrorPayload::badRequest, "Failed to decode rule ID: " + failure, message.messageID);
        co_await store.run([&id](RuleStore& s) { s.deleteRule(*id); });
        co_return ackReply();
    }
    // Stands for syncDefaultRule, the one remaining type that dispatch sends here. A further type
    // routed here without its own case would be read as a default rule.
    default: {
        auto payload = requestPayload<DefaultRulePayload>(message, failure);
        if (!payload)
            co_return errorReply(ErrorPayload::badRequest, "Failed to decode default rule: " + failure, message.messageID);
        co_await store.run([&payload](RuleStore& s) { s.syncDefaultRule(payload->target); });
        co_return ackReply();
    }
    }
}

asio::awaitable<IPCMessage> AppMessageHandler::handleSyncDNSConfig(const IPCMessage& message) {
    std::string failure;
    auto payload = requestPayload<DNSConfigPayload>(message, failure);
    if (!payload) co_return errorReply(ErrorPayload::badRequest, "Failed to decode DNS config: " + failure, message.messageID);
    // The older record speaks only of DNS: the settings it does not name stay as they are.
    const ProxySettings legacy = ProxySettings::fromLegacy(payload->config);
    // The settings are replaced as a whole, so the present ones are read first and only four DNS
    // fields overwritten. The resolution mode and the failure behaviour, for example, keep their
    // values; storing the converted record itself would reset them to what the conversion gives.
    ProxySettings settings = co_await services_.settings->settings();
    settings.dnsRedirectMode = legacy.dnsRedirectMode;
    settings.remoteDNSServer = legacy.remoteDNSServer;
    settings.remoteDNSPort = legacy.remoteDNSPort;
    settings.virtualDNSIP = legacy.virtualDNSIP;
    co_await services_.settings->replace(settings);
    PubLog::ipc().info(settingsLine(settings));
    // Delivered after the replacement has finished, so the stored settings are already the new
    // ones.
    services_.records->deliverProxySettings(settings);
    co_return ackReply();
}

asio::awaitable<IPCMessage> AppMessageHandler::handleSyncProxySettings(const IPCMessage& message) {
    std::string failure;
    auto payload = requestPayload<ProxySettingsPayload>(message, failure);
    if (!payload)
        co_return errorReply(ErrorPayload::badRequest, "Failed to decode proxy settings: " + failure, message.messageID);
    // Unlike the older DNS request, this one carries the full record, so nothing of the present
    // settings is merged in. Storing comes before delivery here too.
    co_await services_.settings->replace(payload->settings);
    PubLog::ipc().info(settingsLine(payload->settings));
    services_.records->deliverProxySettings(payload->settings);
    PubLog::ipc().info("Proxy settings synced: dnsRedirect=" + std::string(rawValue(payload->settings.dnsRedirectMode)) +
                       ", resolution=" + std::string(rawValue(payload->settings.dnsResolutionMode)));
    co_return ackReply();
}

// ---- Status, logs and discovery ----

asio::awaitable<IPCMessage> AppMessageHandler::handleGetStats(const IPCMessage& message) {
    // Read where the request is answered: entering the store's actor and back would cost the round
    // trip two hand-overs.
    RuleStoreStatus& store = services_.ruleStore->status();
    // Taking the counts removes them from the store. From here on they must either leave with the
    // reply or be given back, or the matches are lost to the app.
    auto counts = store.takeMatchCounts();
    // The shared pointer keeps this set of members alive across the awaits below, until the group
    // statuses are built from it.
    const std::shared_ptr<const RuleStoreStatus::Members> members = store.groupMembers();
    StatsPayload stats;
    // The payload's maps are keyed by text, so identifiers are turned into strings here and for
    // the health records below.
    for (const auto& [id, count] : counts) stats.ruleMatchCounts[id.uuidString()] = count;
    stats.activeConnections = co_await services_.trafficStats->activeConnections();
    stats.activeAppsCount = co_await services_.trafficStats->activeAppsCount();
    // One reading of the clock serves both the uptime and the health snapshot, so the two agree.
    const Date now = Date::now();
    const auto startedAt = services_.records->tunnelStartedAt();
    // In seconds, and 0 when there is no start time: a tunnel started at 1000 and asked at 1090.5
    // reports 90.5.
    stats.uptime = startedAt ? now.timeIntervalSinceReferenceDate - startedAt->timeIntervalSinceReferenceDate : 0;
    std::map<std::string, ProxyDeliveryHealth> health;
    for (const auto& [id, value] : services_.deliveryHealth->snapshot(now)) health[id.uuidString()] = value;
    stats.proxyDeliveryHealth = std::move(health);
    stats.proxyGroups = services_.groupTester->statuses(*members);
    stats.trafficVersion = 1;
    try {
        // The encoding happens inside the try, so a failure goes on to the code that gives the
        // counts back.
        co_return responseReply(IPCMessageType::statsResponse, stats);
    } catch (const std::exception&) {
    }
    // The counts were not sent: they go back, to be reported by the next reply.
    store.returnMatchCounts(counts);
    co_return errorReply(ErrorPayload::internalError, "Failed to encode stats", message.messageID);
}

asio::awaitable<IPCMessage> AppMessageHandler::handleGetLogs(const IPCMessage& message) {
    try {
        // The reply is built inside drainLogs, from the batch it hands over. A failed encoding is
        // therefore thrown through the logger while it is still draining, not after the logs have
        // been let go.
        co_return co_await services_.connectionLogger->drainLogs([](const std::vector<ConnectionLogDTO>& logs) {
            return responseReply(IPCMessageType::logsResponse, LogsPayload{logs, 0});
        });
    } catch (const std::exception&) {
    }
    co_return errorReply(ErrorPayload::internalError, "Failed to encode logs", message.messageID);
}

// The events stay in the buffer until the app's next request acknowledges them: a reply that never
// reaches the app (its time limit passed, it did not decode) loses nothing.
asio::awaitable<IPCMessage> AppMessageHandler::handleGetExtensionEvents(const IPCMessage& message) {
    // Stays empty when the request has no payload: such a request acknowledges nothing and just
    // asks for the pending events.
    ExtensionEventsAcknowledgement acknowledgement;
    if (message.payload) {
        std::string failure;
        auto payload = requestPayload<ExtensionEventsAcknowledgement>(message, failure);
        // A payload that is present but unreadable is refused before the event buffer is touched.
        if (!payload)
            co_return errorReply(ErrorPayload::badRequest, "Failed to decode events acknowledgement: " + failure,
                                 message.messageID);
        acknowledgement = std::move(*payload);
    }
    std::vector<ExtensionEventDTO> pending =
        co_await services_.eventLogger->acknowledgeThenPending(std::move(acknowledgement.acknowledged));
    try {
        // A failed encoding needs no undoing here, unlike with the statistics: the events are
        // still in the buffer for the next request.
        co_return responseReply(IPCMessageType::extensionEventsResponse, ExtensionEventsPayload{std::move(pending)});
    } catch (const std::exception&) {
    }
    co_return errorReply(ErrorPayload::internalError, "Failed to encode extension events", message.messageID);
}

asio::awaitable<IPCMessage> AppMessageHandler::handleSetLogging(const IPCMessage& message) {
    std::string failure;
    auto payload = requestPayload<SetLoggingPayload>(message, failure);
    if (!payload)
        co_return errorReply(ErrorPayload::badRequest, "Failed to decode logging payload: " + failure, message.messageID);
    // Awaited before the reply, so an acknowledgement means that the switch has been made.
    co_await services_.connectionLogger->setEnabled(payload->enabled);
    co_return ackReply();
}

asio::awaitable<IPCMessage> AppMessageHandler::handleSetDiscoveryMode(const IPCMessage& message) {
    std::string failure;
    auto payload = requestPayload<SetDiscoveryModePayload>(message, failure);
    if (!payload)
        co_return errorReply(ErrorPayload::badRequest, "Failed to decode discovery mode payload: " + failure,
                             message.messageID);
    // Both stay empty when the request names no fallback. Only a fallback to a proxy sets the ID.
    std::optional<DiscoveryFallbackKind> kind;
    std::optional<UUID> proxyID;
    if (payload->fallback) {
        if (const auto* entry = std::get_if<OutboundReference::Entry>(&payload->fallback->value)) {
            kind = DiscoveryFallbackKind::proxy;
            proxyID = entry->_0;
        } else if (payload->fallback->isDirect()) {
            kind = DiscoveryFallbackKind::direct;
        } else {
            // A reference that is neither a proxy entry nor direct counts as block.
            kind = DiscoveryFallbackKind::block;
        }
    }
    ConnectionLogger* logger = services_.connectionLogger;
    // The time limit is passed on only when the mode is turned on; one sent along with turning it
    // off is ignored.
    co_await logger->setDiscoveryMode(payload->enabled, kind, proxyID, payload->enabled ? payload->expiresAt : std::nullopt);
    // Cleared after the mode is set. The other way round, a decision cached between the two steps
    // would still come from the old mode.
    services_.clearPendingFlows();
    if (payload->enabled && payload->expiresAt) {
        const Date deadline = *payload->expiresAt;
        // The scheduled closure outlives this handler, so it takes a copy of the hook and the
        // logger's pointer instead of reaching through the services.
        auto clear = services_.clearPendingFlows;
        services_.discoveryExpiry->schedule(deadline, [logger, deadline, clear]() -> asio::awaitable<void> {
            // The deadline goes along so that the logger can tell which time limit has run out.
            // Pending flows are dropped only if it reports that the mode did expire.
            const bool expired = co_await logger->expireDiscoveryMode(deadline);
            if (expired) {
                clear();
                PubLog::ipc().info("Discovery: turned off at its time limit");
            }
        });
    } else {
        // With the mode off, or on without a limit, an expiry scheduled by an earlier request must
        // not fire.
        services_.discoveryExpiry->cancel();
    }
    const char* kindText = !kind ? "-"
                           : *kind == DiscoveryFallbackKind::proxy ? "proxy"
                           : *kind == DiscoveryFallbackKind::direct ? "direct"
                                                                    : "block";
    // Logs the time limit as requested, so it can show one even when the mode is turned off.
    // Absent values appear as "-".
    PubLog::ipc().info(std::string("Discovery: enabled=") + (payload->enabled ? "true" : "false") + " kind=" + kindText +
                       " proxy=" + (proxyID ? proxyID->uuidString() : "-") +
                       " until=" +
                       (payload->expiresAt
                            ? internetdate::format(*payload->expiresAt, internetdate::Form::dateAndTimeWithOffset)
                            : "-"));
    co_return ackReply();
}

IPCMessage AppMessageHandler::handleGetLastStopReason(const IPCMessage& message) {
    // Takes the record out, so that a stop is reported once. There may be none, and the reply then
    // says so by carrying an empty one.
    auto record = services_.records->takeLastStopRecord();
    try {
        // The payload gets a copy, which leaves the record whole for the way back if encoding
        // fails.
        return responseReply(IPCMessageType::lastStopReasonResponse, LastStopReasonPayload{record});
    } catch (const std::exception&) {
    }
    // Put back so that a later request can still report it; with no record there is nothing to
    // return.
    if (record) services_.records->returnLastStopRecord(std::move(*record));
    return errorReply(ErrorPayload::internalError, "Failed to encode last stop reason", message.messageID);
}

asio::awaitable<IPCMessage> AppMessageHandler::handleProbeOwnConnections(const IPCMessage& message) {
    // The reply waits for the probes of all targets. The results serve twice, for the log line and
    // for the payload.
    const auto results = co_await OwnConnectionProbe::probeAll(services_.ownConnectionProbeTargets, services_.ownConnectionProber,
                                                               ownConnectionProbeTimeout);
    std::string line = "Own connections probe: ";
    for (std::size_t i = 0; i < results.size(); ++i) {
        const auto& r = results[i];
        // Entries are joined by commas, each in the form "host:443 reachable 35 ms". Without
        // targets only the heading is logged.
        line += (i ? ", " : "") + r.host + ":" + std::to_string(r.port) + " " + (r.reachable ? "reachable" : "unreachable") +
                " " + std::to_string(r.milliseconds) + " ms";
    }
    // Logged before encoding, so the outcome is on record even when the reply fails.
    PubLog::ipc().info(line);
    try {
        co_return responseReply(IPCMessageType::ownConnectionsProbeResponse, OwnConnectionsProbePayload{results});
    } catch (const std::exception&) {
    }
    co_return errorReply(ErrorPayload::internalError, "Failed to encode the own connections probe", message.messageID);
}

// ---- Proxy and group tests ----

IPCMessage AppMessageHandler::handleTestProxyGroup(const IPCMessage& message) {
    std::string failure;
    auto payload = requestPayload<TestProxyGroupPayload>(message, failure);
    if (!payload)
        return errorReply(ErrorPayload::badRequest, "Invalid test-proxy-group payload: " + failure, message.messageID);
    // The task may outlive the handler, so it takes the tester's pointer and the group's ID by
    // value. The acknowledgement says only that the request was read, not how the test went.
    ProxyGroupTester* tester = services_.groupTester;
    const UUID groupID = payload->groupID;
    // Acknowledged at once; the results come with later statistics replies.
    rt::Task<>::spawn(rt::Executor::shared().executor(),
                      [tester, groupID]() -> asio::awaitable<void> { co_await tester->testNow(groupID); });
    return ackReply();
}

asio::awaitable<IPCMessage> AppMessageHandler::handleTestProxy(const IPCMessage& message) {
    std::string failure;
    auto request = requestPayload<ProxyTestRequest>(message, failure);
    if (!request) co_return errorReply(ErrorPayload::badRequest, "Invalid test-proxy payload: " + failure, message.messageID);
    // Checked before any connection is made: while the gate is not serving, both kinds of test are
    // refused with a conflict.
    if (!services_.gate->isServing())
        co_return errorReply(ErrorPayload::conflict,
                             "The tunnel is not running: a proxy behind a front proxy is tested only while it runs",
                             message.messageID);
    // The app's timeout holds a connection open for its length: one from outside is kept in reason.
    if (!std::isfinite(request->timeout) || request->timeout <= 0) request->timeout = AppMessageLimits::defaultProxyTestTimeout;
    // The order matters, as min would let a NaN through. NaN, infinity and -3 have become 10
    // above; here 600 is cut to 120, and 0.5 stays as it is.
    request->timeout = std::min(request->timeout, AppMessageLimits::maximumProxyTestTimeout);
    // Both kinds of test fill the outcome and its description, so logging and replying are shared
    // below.
    ProxyTestOutcome outcome;
    const char* kind = "transport check";
    std::string description;
    if (const auto* latency = std::get_if<ProxyTestRequest::Check::Latency>(&request->check.value)) {
        kind = "latency";
        ProxyGroupTestResult result;
        // A URL that cannot be tested is answered as a failed test with a reason, not as an error
        // reply, and nothing is fetched.
        if (!isTestableURL(latency->testURL)) {
            result.failure = ProxyGroupTestFailure::other;
            result.detail = "the test URL is not an http or https URL with a host";
            result.testedAt = Date::now();
        } else {
            result = co_await services_.measureLatency(request->proxy, latency->testURL, request->timeout);
        }
        // The description is made first because the next line moves the result away.
        description = latencyDescription(result);
        outcome = ProxyTestOutcome::latency(std::move(result));
    } else {
        SharedProxyProfile profile(request->proxy);
        // The chain is resolved inside the store, from a copy of the profile that the closure
        // holds. The transport check gets the resolved proxy, while the latency test above is
        // handed the one from the request.
        auto resolve = [profile](RuleStore& s) { return s.resolveProxyChain(profile); };
        auto resolved = co_await services_.ruleStore->run(resolve);
        ProxyTransportCheckOutcome check = co_await services_.checkTransport(*resolved, request->timeout);
        // Summed up before the check is moved into the outcome.
        description = check.summary();
        outcome = ProxyTestOutcome::transport(std::move(check));
    }
    PubLog::ipc().info("Proxy test of \"" + request->proxy.name + "\" (" + kind + "): " + description);
    try {
        co_return responseReply(IPCMessageType::proxyTestResponse, outcome);
    } catch (const std::exception&) {
    }
    co_return errorReply(ErrorPayload::internalError, "Failed to encode the proxy test", message.messageID);
}

// ---- Traffic and the packet filter ----

IPCMessage AppMessageHandler::handleGetTraffic(const IPCMessage& message) {
    std::string failure;
    auto request = requestPayload<TrafficRequest>(message, failure);
    if (request) {
        try {
            // Collecting and encoding share one try, so a failure of either is reported with its
            // own text. A request that could not be read ends in the same error reply below.
            return responseReply(IPCMessageType::trafficResponse, services_.ledger->collect(request->cursor));
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    return errorReply(ErrorPayload::internalError, "Failed to collect traffic: " + failure, message.messageID);
}

IPCMessage AppMessageHandler::handleGetTrafficLive(const IPCMessage& message) {
    try {
        // Asks for the current reading only: no cursor is involved and the request's payload is
        // not looked at.
        return responseReply(IPCMessageType::trafficLiveResponse, services_.ledger->live());
    } catch (const std::exception&) {
    }
    return errorReply(ErrorPayload::internalError, "Failed to encode the traffic reading", message.messageID);
}

asio::awaitable<IPCMessage> AppMessageHandler::handleGetPacketFilter(const IPCMessage& message) {
    // The reader runs a tool several times: a thread of its own keeps it off the shared executor, and
    // a bound on readers at once keeps a flood of requests from making a thread each.
    static std::atomic<int> readers{0};
    std::vector<std::string> lines;
    // Adding first and looking at the earlier value claims a place in one atomic step; a separate
    // check would let two requests take the last one. With a bound of 2, the requests that see 0
    // and 1 go ahead, and one that sees 2 takes its increment back.
    if (readers.fetch_add(1) >= AppMessageLimits::packetFilterReadersAtOnce) {
        readers.fetch_sub(1);
        // Being busy is told as a line in the normal response, so the app shows it where the
        // filter's state would be.
        lines = {"The packet filter is being read for other requests; ask again in a few seconds"};
    } else {
        // The detached thread works on a copy of the hook and so does not depend on the handler.
        auto read = services_.packetFilterLines;
        auto readAside = [read](rt::Continuation<std::vector<std::string>> done) {
                // The thread is detached, so the only way back to the waiting coroutine is the
                // continuation; this coroutine is suspended meanwhile and holds no executor
                // thread.
                std::thread([read, done]() mutable {
                    std::vector<std::string> found;
                    try {
                        found = read();
                    } catch (const std::exception& e) {
                        // An exception leaving the thread's function would end the process, so a
                        // failed read becomes a line of the reply.
                        found = {std::string("The packet filter could not be read: ") + e.what()};
                    }
                    // The place is given up before the coroutine resumes, so an app that asks
                    // again right after the reply does not find this read still counted.
                    readers.fetch_sub(1);
                    // The request waits until this call, so both the successful and the failed
                    // read have to arrive here, and just once.
                    done.resume(std::move(found));
                }).detach();
            };
        lines = co_await rt::withCheckedContinuation<std::vector<std::string>>(readAside, "getPacketFilter");
    }
    try {
        co_return responseReply(IPCMessageType::packetFilterResponse, PacketFilterPayload{std::move(lines)});
    } catch (const std::exception&) {
    }
    co_return errorReply(ErrorPayload::internalError, "Failed to encode the packet filter", message.messageID);
}

IPCMessage AppMessageHandler::handleFaultInjection(const IPCMessage& message) {
    // Answers both fault injection requests alike, without reading their payload or changing
    // anything.
    return errorReply(appMessageNoFaultInjectionCode, "This build of the extension has no fault injection", message.messageID);
}

} // namespace muvelo
