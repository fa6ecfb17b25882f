/*
 * Sends encoded requests through dispatchAppMessage and checks both the decoded reply and the
 * state it leaves in a rig of stores, loggers and trackers. The reply comes back through a
 * callback that fulfils a promise, so ask() turns an asynchronous exchange into a blocking call.
 * Syncing a configuration and testing a proxy are refused with 409 until startTunnel() has run,
 * which makes the order of the two calls matter. Logs, match counts and the stop record leave
 * their source with a reply, while extension events stay until a later request acknowledges them,
 * so several tests ask the same question twice.
 */
#include "extension/identity/ProxyServingGate.h"
#include "extension/provider/AppMessageDispatch.h"
#include "extension/provider/DiscoveryExpiry.h"
#include "extension/provider/ProviderRecords.h"
#include "extension/rules/ProxySettingsStore.h"
#include "shared/groups/ProxyGroupTester.h"
#include "shared/ipc/IPCPayload.h"
#include "shared/json/Coding.h"
#include "shared/runtime/ConnectionLogger.h"
#include "shared/runtime/ExtensionEventLogger.h"
#include "shared/runtime/TrafficStats.h"
#include "shared/traffic/ProxyDeliveryHealthTracker.h"
#include "shared/traffic/TrafficLedger.h"
#include "tests/support/Eventually.h"
#include "tests/support/RuleStoreSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace muvelo {
namespace {

using testing_support::FakeEnvironment;

// Every endpoint but the second answers.
struct FakeProber : DataPlaneProber {
    // Port and timeout are ignored: the answer depends on the host alone, and no connection is
    // opened.
    asio::awaitable<bool> probe(std::string host, std::uint16_t, double) override { co_return host != "192.0.2.2"; }
};

// The handler over instances of its own: a rule store on a recording environment, its own gate,
// loggers, ledger and trackers, and hooks that count what they are asked.
struct MessageRig {
    // Declared ahead of the store, which is built from it. The test keeps its own share so that it
    // can set the live session and read what the store recorded.
    std::shared_ptr<FakeEnvironment> env = std::make_shared<FakeEnvironment>();
    RuleStore store{env};
    ProviderRecords records;
    ProxyServingGate gate;
    ProxySettingsStore settings;
    // Has to stay above connectionLogger, whose initializer uses it: members are initialized in
    // the order of their declaration.
    ConnectionLogger::LoggingStateBox loggingState;
    ConnectionLogger connectionLogger{loggingState};
    ExtensionEventLogger eventLogger;
    TrafficStats trafficStats;
    TrafficLedger ledger{Date::now, {}, false};
    ProxyDeliveryHealthTracker deliveryHealth;
    ProxyGroupTester groupTester{ProxyGroupTester::Services{}};
    DiscoveryExpiry discoveryExpiry;
    // Atomic because a hook may count on another thread while the test polls the value, as the
    // discovery test does.
    std::atomic<int> pendingFlowClears{0};
    std::atomic<int> dnsChannelCloses{0};
    // Plain vectors are enough here: the check hook fills them before the reply is sent, and the
    // tests read them after ask() has returned.
    std::vector<std::string> transportChecks;
    std::vector<double> checkTimeouts;
    // While set, packet-filter reads wait until it is released.
    std::shared_ptr<std::shared_future<void>> filterGate;
    // Goes up when a reader finds the gate set and is not lowered afterwards, so it tells how many
    // have arrived, not how many still wait.
    std::atomic<int> filterReadsWaiting{0};
    AppMessageServices services;

    // The services get plain pointers to the members and hooks that capture this. The rig must
    // therefore stay at its address and outlive every request it has started.
    MessageRig() {
        services.records = &records;
        services.ruleStore = &store;
        services.gate = &gate;
        services.settings = &settings;
        services.connectionLogger = &connectionLogger;
        services.eventLogger = &eventLogger;
        services.trafficStats = &trafficStats;
        services.ledger = &ledger;
        services.deliveryHealth = &deliveryHealth;
        services.groupTester = &groupTester;
        services.discoveryExpiry = &discoveryExpiry;
        services.clearPendingFlows = [this] { ++pendingFlowClears; };
        services.closeDNSChannels = [this] { ++dnsChannelCloses; };
        services.packetFilterLines = [this] {
            // Copying the shared_ptr keeps the future alive for the whole wait. Inside this block
            // the local name hides the serving gate member of the same name.
            if (auto gate = filterGate) {
                ++filterReadsWaiting;
                gate->wait();
            }
            return std::vector<std::string>{"Status: 1 tables", "Tables (1): inet muvelo"};
        };
        // Records host and timeout as the dispatcher passes them on, which lets a test see the
        // timeout after its limits were applied. The outcome is fixed, so no proxy is contacted.
        services.checkTransport = [this](ProxyProfileDTO proxy, double timeout) -> asio::awaitable<ProxyTransportCheckOutcome> {
            transportChecks.push_back(proxy.host);
            checkTimeouts.push_back(timeout);
            co_return ProxyTransportCheckOutcome{ProxyTransportCheckOutcome::NotReached{"connection refused"}};
        };
        // Answers 42 milliseconds whatever it is asked. A latency result without milliseconds
        // therefore cannot come from this hook, which is how the URL cases tell a refused URL from
        // a measured one.
        services.measureLatency = [](ProxyProfileDTO, std::string, double) -> asio::awaitable<ProxyGroupTestResult> {
            ProxyGroupTestResult result;
            result.milliseconds = 42;
            co_return result;
        };
        services.ownConnectionProber = std::make_shared<FakeProber>();
        // With FakeProber the first and third targets are reachable and the second is not, so a
        // failure sits between two successes.
        services.ownConnectionProbeTargets = {{"192.0.2.1", 443, "first"}, {"192.0.2.2", 443, "second"}, {"captive.test", 80, "third"}};
    }

    // The callback owns a share of the promise, which can be fulfilled once: a second reply to the
    // same request would throw inside the callback. A missing reply is recorded as a failure and
    // becomes a default message, so the caller still gets a value to look at.
    IPCMessage ask(const Bytes& data) {
        auto promise = std::make_shared<std::promise<std::optional<Bytes>>>();
        auto future = promise->get_future();
        dispatchAppMessage(services, data, [promise](std::optional<Bytes> reply) { promise->set_value(std::move(reply)); });
        EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        auto reply = future.get();
        EXPECT_TRUE(reply);
        return reply ? IPCMessage::decode(*reply) : IPCMessage{};
    }
    IPCMessage ask(IPCMessageType type, const IPCPayload& payload = std::monostate{}) {
        return ask(IPCMessage::make(type, encodePayload(payload)).encoded());
    }
    // The text becomes the payload without any check, which lets a test send JSON that no payload
    // type would encode to, such as a number in place of a list.
    IPCMessage askRaw(IPCMessageType type, const std::string& payloadText) {
        return ask(IPCMessage::make(type, Bytes(payloadText.begin(), payloadText.end())).encoded());
    }
    // A tunnel start: the gate's session is live and the store owns it.
    void startTunnel() {
        // Environment and gate must be given the same session, the one begin() returns.
        const auto session = gate.begin();
        env->liveSession = session;
        gate.markServing(session);
    }
};

// Runs `body` (a callable returning asio::awaitable<void>) on the shared executor and waits for it.
template <class F>
void runToEnd(F body) {
    // The callers' lambdas capture their locals by reference, so this function has to block until
    // the body is finished. If the body throws, set_value() is not reached; the promise held here
    // stays unfulfilled and the wait fails after 60 seconds. That failed assertion leaves this
    // function only, not the calling test.
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    platform::runtime::Task<>::spawn(platform::runtime::Executor::shared().executor(),
                                     [body = std::move(body), done]() mutable -> asio::awaitable<void> {
                                         co_await body();
                                         done->set_value();
                                     });
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

// Negative seconds give a moment in the past, which the discovery test uses for a deadline that is
// already over.
Date fromNow(double seconds) { return Date{Date::now().timeIntervalSinceReferenceDate + seconds}; }

// Uses EXPECT because ASSERT cannot stand in a function that returns a value. On a reply of
// another type the empty payload is returned instead of reading the variant, since std::get would
// throw on the wrong alternative.
ErrorPayload errorOf(const IPCMessage& reply) {
    EXPECT_EQ(reply.type, IPCMessageType::error);
    return reply.type == IPCMessageType::error ? std::get<ErrorPayload>(readPayload(reply)) : ErrorPayload{};
}

ConnectionLogDTO logRow(int n) {
    ConnectionLogDTO row;
    // Keeps the identifier byte between 1 and 250: n = 0 gives 1, n = 249 gives 250, and n = 250
    // starts again at 1. The 250 rows of the log test thus get different identifiers.
    row.id = testing_support::id(static_cast<std::uint8_t>(n % 250 + 1));
    row.timestamp = Date{1000.0 + n};
    row.bundleID = "app" + std::to_string(n);
    return row;
}

TEST(AppMessageDispatch, AnswersStatsStopRecordsSettingsAndEveryRequestType) {
    MessageRig rig;
    rig.records.setTunnelStartedAt(Date::now());
    auto stats = rig.ask(IPCMessageType::getStats);
    ASSERT_EQ(stats.type, IPCMessageType::statsResponse);
    EXPECT_EQ(std::get<StatsPayload>(readPayload(stats)).activeConnections, 0);
    EXPECT_EQ(std::get<StatsPayload>(readPayload(stats)).trafficVersion, 1);

    // The stop record is handed over once.
    rig.records.setPendingStopRecord(ExtensionStopRecord{"user initiated", Date::now()});
    rig.records.movePendingStopRecord();
    auto stop = rig.ask(IPCMessageType::getLastStopReason);
    ASSERT_EQ(stop.type, IPCMessageType::lastStopReasonResponse);
    ASSERT_TRUE(std::get<LastStopReasonPayload>(readPayload(stop)).record);
    EXPECT_EQ(std::get<LastStopReasonPayload>(readPayload(stop)).record->reason, "user initiated");
    EXPECT_FALSE(std::get<LastStopReasonPayload>(readPayload(rig.ask(IPCMessageType::getLastStopReason))).record);

    std::optional<ProxySettings> delivered;
    // The first hook takes whole proxy settings and the second a DNSConfig. The second stays empty
    // because a syncProxySettings request is delivered through the first.
    rig.records.setHooks([&](ProxySettings settings) { delivered = settings; }, {});
    ProxySettings settings = ProxySettings::defaultSettings();
    settings.remoteDNSServer = "9.9.9.9";
    EXPECT_EQ(rig.ask(IPCMessageType::syncProxySettings, ProxySettingsPayload{settings}).type, IPCMessageType::ack);
    ASSERT_TRUE(delivered);
    EXPECT_EQ(delivered->remoteDNSServer, "9.9.9.9");
    EXPECT_EQ(rig.settings.settingsNow().remoteDNSServer, "9.9.9.9");

    // No request type is left without its own answer.
    for (IPCMessageType type : ipcMessageTypeAllCases()) {
        // Replies are no requests and are passed over here; the next test sends several of them
        // and expects "Unexpected message type".
        if (!isRequest(type)) continue;
        const auto reply = rig.ask(type);
        if (reply.type != IPCMessageType::error) continue;
        // Errors as such are allowed, because these requests carry no payload and the tunnel is
        // not running. The test fails only when the message says that the type is not supported.
        EXPECT_EQ(errorOf(reply).message.find("not supported"), std::string::npos) << rawValue(type);
    }
}

// Every way a request can be wrong, with the reply it gets and what it must leave unchanged.
TEST(AppMessageDispatch, WrongRequestsGetTheirOwnErrorAndChangeNothing) {
    struct Case {
        IPCMessageType type;
        std::optional<std::string> payload;  // none: no payload at all
        std::int64_t code;
        std::string message;
    };
    // Ends the message of the cases sent without a payload. Cases with a malformed payload list
    // only the beginning of theirs, as the rest depends on the decoder; the check below therefore
    // uses starts_with.
    const std::string noPayload = "Message has no payload";
    const std::vector<Case> cases = {
        {IPCMessageType::syncConfiguration, std::nullopt, 400, "Failed to decode configuration: " + noPayload},
        {IPCMessageType::syncRules, std::nullopt, 400, "Failed to decode rules: " + noPayload},
        {IPCMessageType::updateProxy, std::nullopt, 400, "Failed to decode proxy: " + noPayload},
        {IPCMessageType::updateRule, std::nullopt, 400, "Failed to decode rule: " + noPayload},
        {IPCMessageType::deleteProxy, std::string("{\"id\":\"x\"}"), 400, "Failed to decode proxy ID: "},
        {IPCMessageType::deleteRule, std::nullopt, 400, "Failed to decode rule ID: " + noPayload},
        {IPCMessageType::syncDefaultRule, std::string("[]"), 400, "Failed to decode default rule: "},
        {IPCMessageType::syncDNSConfig, std::nullopt, 400, "Failed to decode DNS config: " + noPayload},
        {IPCMessageType::syncProxySettings, std::string("7"), 400, "Failed to decode proxy settings: "},
        {IPCMessageType::setLogging, std::nullopt, 400, "Failed to decode logging payload: " + noPayload},
        {IPCMessageType::setDiscoveryMode, std::string("{"), 400, "Failed to decode discovery mode payload: "},
        {IPCMessageType::testProxyGroup, std::nullopt, 400, "Invalid test-proxy-group payload: " + noPayload},
        {IPCMessageType::testProxy, std::nullopt, 400, "Invalid test-proxy payload: " + noPayload},
        {IPCMessageType::getTraffic, std::nullopt, 500, "Failed to collect traffic: " + noPayload},
        {IPCMessageType::setRejectNewFlows, std::nullopt, 404, "This build of the extension has no fault injection"},
        {IPCMessageType::setTakeOverDirect, std::string("{}"), 404, "This build of the extension has no fault injection"},
        {IPCMessageType::pong, std::nullopt, 400, "Unexpected message type"},
        {IPCMessageType::ack, std::nullopt, 400, "Unexpected message type"},
        {IPCMessageType::error, std::string("{}"), 400, "Unexpected message type"},
        {IPCMessageType::statsResponse, std::nullopt, 400, "Unexpected message type"},
    };
    MessageRig rig;
    const ProxySettings before = rig.settings.settingsNow();
    for (const auto& c : cases) {
        IPCMessage request = IPCMessage::make(c.type);
        if (c.payload) request.payload = Bytes(c.payload->begin(), c.payload->end());
        const auto reply = rig.ask(request.encoded());
        const auto error = errorOf(reply);
        EXPECT_EQ(error.code, c.code) << rawValue(c.type);
        EXPECT_TRUE(error.message.starts_with(c.message)) << rawValue(c.type) << ": " << error.message;
        // An error reply is a message with an identifier of its own, and it names the request it
        // answers in a separate field. Both are checked, because a reply that reused the request's
        // identifier would pass the first check alone.
        EXPECT_EQ(error.originalMessageID, request.messageID) << rawValue(c.type);
        EXPECT_NE(reply.messageID, request.messageID) << rawValue(c.type);
    }
    // Checked once after all cases: a single wrong request that got through would show in the
    // settings, in the count of closed channels or in the environment's ledger flag.
    EXPECT_EQ(rig.settings.settingsNow(), before);
    EXPECT_EQ(rig.dnsChannelCloses, 0);
    EXPECT_FALSE(rig.env->ledgerWritten);

    // Bytes that are no envelope: the request cannot be named, and the failure becomes an event.
    platform::log::testing::LogCapture logs{"debug"};
    // JSON cut short, text that is no JSON, and well-formed JSON with the type "shout". The third
    // does carry a messageID, yet its error names no request, because the envelope as a whole
    // could not be decoded.
    for (const std::string junk : {"{\"type\":", "not json", "{\"type\":\"shout\",\"timestamp\":0,\"messageID\":\"x\"}"}) {
        const auto error = errorOf(rig.ask(Bytes(junk.begin(), junk.end())));
        EXPECT_EQ(error.code, 400);
        EXPECT_TRUE(error.message.starts_with("Failed to decode message: ")) << error.message;
        EXPECT_FALSE(error.originalMessageID);
    }
    std::vector<ExtensionEventDTO> events;
    // Holds the identifiers received in the previous round. Each request acknowledges them before
    // the list is filled again, so the next reply does not repeat them and events collects each
    // one once. Polling allows for events that are logged after the error reply has gone out.
    ExtensionEventsAcknowledgement kept;
    ASSERT_TRUE(testsupport::eventually([&] {
        auto more = std::get<ExtensionEventsPayload>(readPayload(rig.ask(IPCMessageType::getExtensionEvents, kept))).events;
        kept.acknowledged.clear();
        for (const auto& event : more) kept.acknowledged.push_back(event.id);
        events.insert(events.end(), more.begin(), more.end());
        return events.size() >= 3;
    }));
    // Three or more end the wait, but exactly three are required: one event for each undecodable
    // message.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].title, "IPC Message Decode Failed");
    EXPECT_EQ(events[0].category, "ipc");
}

TEST(AppMessageDispatch, ConfigurationReachesTheRuleStoreOnlyWhileTheTunnelRuns) {
    MessageRig rig;
    RoutingConfiguration configuration;
    configuration.proxies.wrappedValue.push_back(testing_support::proxy(1, "office"));
    // The rule points at entry 1, the proxy added just above, so the configuration refers to
    // nothing outside itself.
    configuration.rules.push_back(testing_support::appRule(2, "com.example.app", OutboundReference::entry(testing_support::id(1))));
    configuration.configurationID = testing_support::id(9);

    auto refused = errorOf(rig.ask(IPCMessageType::syncConfiguration, configuration));
    EXPECT_EQ(refused.code, 409);
    EXPECT_EQ(refused.message, "The tunnel is not running: the configuration is applied at its next start");
    // The 409 alone would not show that nothing was applied, so the rule is looked up in the store
    // as well.
    EXPECT_EQ(rig.store.perform([](RuleStore& s) { return s.rule(testing_support::id(2)) != nullptr; }), false);

    rig.startTunnel();
    EXPECT_EQ(rig.ask(IPCMessageType::syncConfiguration, configuration).type, IPCMessageType::ack);
    EXPECT_TRUE(rig.store.perform([](RuleStore& s) { return s.rule(testing_support::id(2)) != nullptr; }));
    EXPECT_EQ(rig.env->ledgerConfigurationID, testing_support::id(9));
    // One close for the configuration that was applied; the refused request before it added none.
    EXPECT_EQ(rig.dnsChannelCloses, 1);

    // Single changes, each acknowledged after the store took it; deleting what is not there changes nothing.
    auto rule = testing_support::appRule(3, "com.example.other", OutboundReference::block());
    EXPECT_EQ(rig.ask(IPCMessageType::updateRule, rule).type, IPCMessageType::ack);
    EXPECT_TRUE(rig.store.perform([](RuleStore& s) { return s.rule(testing_support::id(3)) != nullptr; }));
    EXPECT_EQ(rig.ask(IPCMessageType::deleteRule, testing_support::id(3)).type, IPCMessageType::ack);
    EXPECT_EQ(rig.ask(IPCMessageType::deleteRule, testing_support::id(77)).type, IPCMessageType::ack);
    EXPECT_FALSE(rig.store.perform([](RuleStore& s) { return s.rule(testing_support::id(3)) != nullptr; }));
    EXPECT_EQ(rig.ask(IPCMessageType::deleteProxy, testing_support::id(77)).type, IPCMessageType::ack);
    // The four changes since the last check, one update and three deletions, add a single close
    // between them. A change to what closes the DNS channels shows up in this total.
    EXPECT_EQ(rig.dnsChannelCloses, 2);
    // An empty list is a valid request that replaces the rules, so rule 2 from the configuration
    // disappears.
    EXPECT_EQ(rig.ask(IPCMessageType::syncRules, SyncRulesPayload{}).type, IPCMessageType::ack);
    EXPECT_FALSE(rig.store.perform([](RuleStore& s) { return s.rule(testing_support::id(2)) != nullptr; }));

    // Lists past their bound are refused whole.
    SyncRulesPayload many;
    // One rule repeated until the list is one entry past the bound. All copies share an
    // identifier, and the reply must still complain about the length.
    many.rules.assign(AppMessageLimits::maximumRules + 1, rule);
    const auto tooMany = errorOf(rig.ask(IPCMessageType::syncRules, many));
    EXPECT_EQ(tooMany.code, 400);
    EXPECT_NE(tooMany.message.find("too many rules"), std::string::npos) << tooMany.message;
    RoutingConfiguration wide = configuration;
    ProxyGroupDTO group = testing_support::group(5, "wide", ProxyGroupKind::fallback, {});
    // Here the bound applies to a list nested inside a configuration. Only the members of this one
    // group exceed it; the list of groups itself has a single entry.
    group.members.assign(AppMessageLimits::maximumGroupMembers + 1, OutboundReference::direct());
    wide.proxyGroups.wrappedValue.push_back(group);
    EXPECT_NE(errorOf(rig.ask(IPCMessageType::syncConfiguration, wide)).message.find("too many group members"),
              std::string::npos);
}

TEST(AppMessageDispatch, OlderDNSRecordChangesOnlyTheDNSSettings) {
    MessageRig rig;
    ProxySettings settings = ProxySettings::defaultSettings();
    // The older record says nothing about the fields set from here on. They are set by hand so
    // that the comparison of the whole record at the end shows any of them being overwritten.
    settings.proxyFailureBehavior = ProxyFailureBehavior::direct;
    settings.bypassPrivateNetworks = false;
    settings.interruptsConnectionsOnGroupSwitch = false;
    settings.alwaysRealIPDomains = "example.com";
    settings.timeouts.tcpConnectTimeout = 7;
    rig.settings.replaceNow(settings);
    std::optional<ProxySettings> delivered;
    // The second hook fails the test when it is called: the older record has to be merged into the
    // current settings first, and the merged result is delivered through the first hook.
    rig.records.setHooks([&](ProxySettings s) { delivered = s; }, [](DNSConfig) { FAIL() << "the whole-record hook"; });

    DNSConfig dns;
    dns.enabled = false;
    dns.remoteDNSServer = "1.0.0.1";
    dns.remoteDNSPort = 5353;
    EXPECT_EQ(rig.ask(IPCMessageType::syncDNSConfig, DNSConfigPayload{dns}).type, IPCMessageType::ack);
    ProxySettings expected = settings;
    // The older record's enabled = false arrives as a redirect mode of off, while server and port
    // are taken over as they were sent.
    expected.dnsRedirectMode = DNSRedirectMode::off;
    expected.remoteDNSServer = "1.0.0.1";
    expected.remoteDNSPort = 5353;
    EXPECT_EQ(rig.settings.settingsNow(), expected);
    EXPECT_EQ(delivered, expected);
}

// What is handed to the app leaves the extension only with a reply that was encoded.
TEST(AppMessageDispatch, HandedOverEntriesLeaveOnlyWithAnEncodedReply) {
    MessageRig rig;
    runToEnd([&]() -> asio::awaitable<void> {
        for (int n = 0; n < 250; ++n) co_await rig.connectionLogger.log(logRow(n));
    });
    std::vector<std::size_t> sizes;
    for (int i = 0; i < 4; ++i)
        sizes.push_back(std::get<LogsPayload>(readPayload(rig.ask(IPCMessageType::getLogs))).logs.size());
    // A reply carries at most 100 rows, so 250 rows leave as 100, 100 and 250 - 200 = 50. The
    // fourth request finds the buffer empty and gets an empty list, not an error.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50, 0}));

    // A row that cannot be encoded fails the reply, and the rows stay for the next one.
    ConnectionLogDTO broken = logRow(1);
    // JSON has no form for NaN, so this timestamp is what makes the row impossible to encode.
    broken.timestamp = Date{std::numeric_limits<double>::quiet_NaN()};
    runToEnd([&]() -> asio::awaitable<void> {
        // The good row goes in ahead of the broken one, so the check of the order further down can
        // tell whether a failed reply put its rows back in their places.
        co_await rig.connectionLogger.log(logRow(2));
        co_await rig.connectionLogger.log(broken);
    });
    // The second attempt is the proof that the rows came back: had the first one lost them, the
    // buffer would be empty and the reply a valid empty list.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto failed = errorOf(rig.ask(IPCMessageType::getLogs));
        EXPECT_EQ(failed.code, 500);
        EXPECT_EQ(failed.message, "Failed to encode logs");
    }
    // Both rows are still there, the good one first.
    std::vector<ConnectionLogDTO> kept;
    // Reads the buffer directly, because another getLogs request would fail on the broken row
    // again.
    runToEnd([&]() -> asio::awaitable<void> { kept = (co_await rig.connectionLogger.buffer().take(10)).elements; });
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].bundleID, "app2");

    // Match counts taken for a failed reply come back; a sent reply clears them.
    rig.store.perform([](RuleStore& s) {
        s.countMatch(testing_support::id(1));
        s.countMatch(testing_support::id(1));
    });
    auto stats = std::get<StatsPayload>(readPayload(rig.ask(IPCMessageType::getStats)));
    // Needs a stats variable that is not const, as operator[] inserts a missing key. A rule that
    // was not reported would read as 0 and fail the comparison.
    EXPECT_EQ(stats.ruleMatchCounts[testing_support::id(1).uuidString()], 2);
    EXPECT_TRUE(std::get<StatsPayload>(readPayload(rig.ask(IPCMessageType::getStats))).ruleMatchCounts.empty());
    rig.store.perform([](RuleStore& s) {
        s.countMatch(testing_support::id(1));
        // Returned counts are added to what was counted in the meantime: 1 + 2 = 3 for rule 1. The
        // negative count for rule 2 is dropped, so the reply has no entry for that rule.
        s.returnMatchCounts({{testing_support::id(1), 2}, {testing_support::id(2), -5}});
    });
    stats = std::get<StatsPayload>(readPayload(rig.ask(IPCMessageType::getStats)));
    EXPECT_EQ(stats.ruleMatchCounts, (std::map<std::string, std::int64_t>{{testing_support::id(1).uuidString(), 3}}));

    // A stop record taken for a reply that failed goes back, unless a newer one came meanwhile.
    rig.records.returnLastStopRecord(ExtensionStopRecord{"old", Date{1}});
    // This return finds "old" already in place and does not replace it, just as a record that
    // arrived while a reply was failing would be kept.
    rig.records.returnLastStopRecord(ExtensionStopRecord{"older", Date{0}});
    EXPECT_EQ(rig.records.takeLastStopRecord()->reason, "old");
}

TEST(AppMessageDispatch, ExtensionEventsLeaveOnlyOnceTheAppAcknowledgesThem) {
    MessageRig rig;
    runToEnd([&]() -> asio::awaitable<void> {
        // Five more events than one reply carries, so the first reply is full and leaves a
        // remainder behind.
        for (int n = 0; n < 55; ++n) co_await rig.eventLogger.log("info", "proxy", "event " + std::to_string(n));
    });
    const auto ask = [&rig](std::vector<UUID> acknowledged) {
        return std::get<ExtensionEventsPayload>(
                   readPayload(rig.ask(IPCMessageType::getExtensionEvents, ExtensionEventsAcknowledgement{std::move(acknowledged)})))
            .events;
    };
    const auto idsOf = [](const std::vector<ExtensionEventDTO>& events) {
        std::vector<UUID> ids;
        for (const auto& event : events) ids.push_back(event.id);
        return ids;
    };
    const auto first = ask({});
    ASSERT_EQ(first.size(), 50u);
    EXPECT_EQ(first.front().title, "event 0");
    const std::vector<UUID> firstIDs = idsOf(first);
    // The reply never reached the app: the next request, acknowledging nothing, gets the same events.
    EXPECT_EQ(idsOf(ask({})), firstIDs);
    // A request without any payload (an older app) acknowledges nothing either.
    EXPECT_EQ(std::get<ExtensionEventsPayload>(readPayload(rig.ask(IPCMessageType::getExtensionEvents))).events.size(), 50u);
    // Acknowledging part of them and an identifier the buffer never held drops only those kept.
    std::vector<UUID> some(firstIDs.begin(), firstIDs.begin() + 10);
    some.push_back(UUID::random());
    const auto rest = ask(some);
    // Ten of the 55 events are gone and the unknown identifier removed nothing: 55 - 10 = 45. This
    // is below the 50 that one reply holds, so the whole remainder, events 10 to 54, arrives at
    // once.
    ASSERT_EQ(rest.size(), 45u);
    EXPECT_EQ(rest.front().title, "event 10");
    EXPECT_EQ(rest.back().title, "event 54");
    // The acknowledgement takes effect before the reply is put together: the request that confirms
    // the last 45 events already gets an empty list.
    EXPECT_TRUE(ask(idsOf(rest)).empty());

    // An acknowledgement that is no list, or one longer than the buffer can hold, is refused and drops nothing.
    runToEnd([&]() -> asio::awaitable<void> { co_await rig.eventLogger.log("warning", "proxy", "late"); });
    EXPECT_EQ(errorOf(rig.askRaw(IPCMessageType::getExtensionEvents, R"({"acknowledged":7})")).code, 400);
    // The vector repeats one random identifier, so the bound is on the number of entries, not on
    // how many different ones there are.
    std::vector<UUID> tooMany(ExtensionEventsAcknowledgement::maximumIdentifiers + 1, UUID::random());
    EXPECT_EQ(errorOf(rig.ask(IPCMessageType::getExtensionEvents, ExtensionEventsAcknowledgement{tooMany})).code, 400);
    // The event is still there after both refused requests, and nothing that was acknowledged
    // earlier has come back with it.
    const auto late = ask({});
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].title, "late");
}

TEST(AppMessageDispatch, DiscoveryModeFollowsItsDeadlines) {
    MessageRig rig;
    const UUID proxyID = testing_support::id(4);
    SetDiscoveryModePayload on{true, OutboundReference::entry(proxyID), std::nullopt};
    EXPECT_EQ(rig.ask(IPCMessageType::setDiscoveryMode, on).type, IPCMessageType::ack);
    EXPECT_TRUE(rig.connectionLogger.isDiscoveryMode());
    EXPECT_EQ(rig.connectionLogger.discoveryFallbackKind(), DiscoveryFallbackKind::proxy);
    EXPECT_EQ(rig.connectionLogger.discoveryFallbackProxyID(), proxyID);
    // A request without an expiry schedules nothing, so discovery stays on until another request
    // changes it.
    EXPECT_FALSE(rig.discoveryExpiry.isPending());
    EXPECT_EQ(rig.pendingFlowClears, 1);

    // A deadline far ahead, then a past one replacing it: the past one ends discovery at once.
    SetDiscoveryModePayload later{true, OutboundReference::block(), fromNow(3600)};
    EXPECT_EQ(rig.ask(IPCMessageType::setDiscoveryMode, later).type, IPCMessageType::ack);
    EXPECT_EQ(rig.connectionLogger.discoveryDeadline(), later.expiresAt);
    SetDiscoveryModePayload past{true, OutboundReference::direct(), fromNow(-10)};
    EXPECT_EQ(rig.ask(IPCMessageType::setDiscoveryMode, past).type, IPCMessageType::ack);
    // The expiry ends discovery apart from the request that set it, so the state is polled and not
    // read straight after the acknowledgement.
    ASSERT_TRUE(testsupport::eventually([&] { return !rig.connectionLogger.isDiscoveryMode(); }));
    EXPECT_FALSE(rig.connectionLogger.discoveryFallbackKind());
    // Four clears in all: one for each of the three requests so far and one for the expiry that
    // ended discovery. The count is polled too, since it may follow the change of mode.
    ASSERT_TRUE(testsupport::eventually([&] { return rig.pendingFlowClears == 4; }));

    // Turning it off clears the fallback whatever the request names; logging stays as it was.
    EXPECT_EQ(rig.ask(IPCMessageType::setDiscoveryMode, on).type, IPCMessageType::ack);
    EXPECT_EQ(rig.ask(IPCMessageType::setLogging, SetLoggingPayload{false}).type, IPCMessageType::ack);
    // The request names block as the fallback, but with discovery off nothing of it may be stored.
    // The proxy that the preceding request had set as the fallback has to go as well.
    EXPECT_EQ(rig.ask(IPCMessageType::setDiscoveryMode, SetDiscoveryModePayload{false, OutboundReference::block(), std::nullopt}).type,
              IPCMessageType::ack);
    EXPECT_FALSE(rig.connectionLogger.isDiscoveryMode());
    EXPECT_FALSE(rig.connectionLogger.discoveryFallbackProxyID());
    // Logging was switched off while discovery was on, and ending discovery must not bring it
    // back.
    EXPECT_FALSE(rig.connectionLogger.isEnabled());
}

TEST(AppMessageDispatch, TestsProbesTrafficAndPacketFilterAnswerTheirRecords) {
    MessageRig rig;
    ProxyTestRequest request;
    request.proxy = testing_support::proxy(1, "office");
    request.proxy.host = "192.0.2.7";
    request.check = ProxyTestRequest::Check::transport();
    request.timeout = 5;
    EXPECT_EQ(errorOf(rig.ask(IPCMessageType::testProxy, request)).code, 409);
    // The refusal comes before the proxy is tried, so the check hook has recorded no host.
    EXPECT_TRUE(rig.transportChecks.empty());

    rig.startTunnel();
    auto outcome = std::get<ProxyTestOutcome>(readPayload(rig.ask(IPCMessageType::testProxy, request)));
    EXPECT_EQ(outcome, ProxyTestOutcome::transport({ProxyTransportCheckOutcome::NotReached{"connection refused"}}));
    EXPECT_EQ(rig.transportChecks, std::vector<std::string>{"192.0.2.7"});
    // A timeout from outside is kept in reason: none or a negative one is the default, a huge one the most.
    for (double timeout : {-1.0, 1e12}) {
        request.timeout = timeout;
        EXPECT_EQ(rig.ask(IPCMessageType::testProxy, request).type, IPCMessageType::proxyTestResponse);
    }
    // Three checks reached the hook, in this order: 5 passes unchanged, -1 becomes the default and
    // 1e12 is cut to the maximum. The request refused before the tunnel started left no entry.
    EXPECT_EQ(rig.checkTimeouts, (std::vector<double>{5, AppMessageLimits::defaultProxyTestTimeout,
                                                      AppMessageLimits::maximumProxyTestTimeout}));

    struct URLCase {
        std::string url;
        bool measured;
    };
    for (const auto& c : std::vector<URLCase>{{"http://example.com/", true},
                                              {"HTTPS://example.com", true},
                                              {"https://example.com:8443/x?y", true},
                                              {"ftp://example.com/", false},
                                              {"http:///path", false},
                                              {"http://example.com:0/", false},
                                              {"http://example.com:65536/", false}}) {
        request.check = ProxyTestRequest::Check::latency(c.url);
        auto latency = std::get<ProxyTestOutcome>(readPayload(rig.ask(IPCMessageType::testProxy, request)));
        // Refers into latency, which therefore has to be a named variable that lives to the end of
        // the loop body.
        const auto& result = std::get<ProxyTestOutcome::Latency>(latency.value)._0;
        EXPECT_EQ(result.milliseconds.has_value(), c.measured) << c.url;
        if (!c.measured) {
            // A URL that is turned down still gets an ordinary test response with the failure
            // inside it, not an error reply.
            EXPECT_EQ(result.failure, ProxyGroupTestFailure::other) << c.url;
            EXPECT_EQ(result.detail, "the test URL is not an http or https URL with a host") << c.url;
        }
    }

    // No group with this identifier was set up in the rig. The acknowledgement means that the
    // request was accepted; it says nothing about a result.
    EXPECT_EQ(rig.ask(IPCMessageType::testProxyGroup, TestProxyGroupPayload{testing_support::id(8)}).type, IPCMessageType::ack);

    const auto probes = std::get<OwnConnectionsProbePayload>(readPayload(rig.ask(IPCMessageType::probeOwnConnections))).results;
    // Results come in the order of the targets, which the checks by index rely on. The unreachable
    // second target does not keep the third from being reported.
    ASSERT_EQ(probes.size(), 3u);
    EXPECT_EQ(probes[0].label, "first");
    EXPECT_TRUE(probes[0].reachable);
    EXPECT_FALSE(probes[1].reachable);
    EXPECT_EQ(probes[2].host, "captive.test");

    EXPECT_EQ(std::get<PacketFilterPayload>(readPayload(rig.ask(IPCMessageType::getPacketFilter))).lines.size(), 2u);
    // Readers at once are bounded: while two read, a third request is told to ask again, at once.
    std::promise<void> release;
    // share() turns the one future into a form that several readers can wait on at the same time.
    rig.filterGate = std::make_shared<std::shared_future<void>>(release.get_future().share());
    std::vector<std::future<IPCMessage>> reading;
    for (int i = 0; i < AppMessageLimits::packetFilterReadersAtOnce; ++i)
        reading.push_back(std::async(std::launch::async, [&] { return rig.ask(IPCMessageType::getPacketFilter); }));
    // The 2 stands for the number of readers started above, so it has to change together with
    // packetFilterReadersAtOnce. With a larger limit the third request would be let in and would
    // wait at the gate.
    const bool bothReading = testsupport::eventually([&] { return rig.filterReadsWaiting == 2; });
    std::vector<std::string> told;
    // Asked only when both readers are known to be waiting. Otherwise this request could take a
    // free place, block on the gate itself, and the release below would not be reached.
    if (bothReading) told = std::get<PacketFilterPayload>(readPayload(rig.ask(IPCMessageType::getPacketFilter))).lines;
    // The gate opens before any assertion can leave the test. Futures from std::async wait for
    // their task when they are destroyed, so returning early with the gate closed would hang. For
    // the same reason the result of the wait is kept in bothReading and asserted only now.
    release.set_value();
    ASSERT_TRUE(bothReading);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(told.front().starts_with("The packet filter is being read")) << told.front();
    for (auto& r : reading) EXPECT_EQ(std::get<PacketFilterPayload>(readPayload(r.get())).lines.size(), 2u);
    rig.filterGate.reset();

    // The traffic reading keeps one epoch; a collection without rows has no batch.
    const auto first = std::get<TrafficLive>(readPayload(rig.ask(IPCMessageType::getTrafficLive)));
    // A payload this request has no use for does not disturb it. The values of up agree because
    // nothing in the rig carries traffic between the two readings.
    const auto second = std::get<TrafficLive>(readPayload(rig.askRaw(IPCMessageType::getTrafficLive, "{\"ignored\":1}")));
    EXPECT_EQ(first.epoch, second.epoch);
    EXPECT_EQ(first.up, second.up);
    // The empty object matters: without any payload getTraffic answers with a 500, as the table of
    // wrong requests shows.
    const auto collection = std::get<TrafficCollection>(readPayload(rig.askRaw(IPCMessageType::getTraffic, "{}")));
    EXPECT_EQ(collection.epoch, first.epoch);
    EXPECT_TRUE(collection.batches.empty());
}

// The statistics reply carries the tester's status of every group, with the member each one uses now.
TEST(AppMessageDispatch, StatisticsCarryTheGroupStatuses) {
    MessageRig rig;
    RoutingConfiguration configuration;
    configuration.proxies.wrappedValue.push_back(testing_support::proxy(1, "office"));
    configuration.proxyGroups.wrappedValue.push_back(testing_support::group(
        5, "pick", ProxyGroupKind::select, {OutboundReference::entry(testing_support::id(1)), OutboundReference::direct()}));
    rig.startTunnel();
    ASSERT_EQ(rig.ask(IPCMessageType::syncConfiguration, configuration).type, IPCMessageType::ack);
    // In the running extension the store hands the tester its groups; the rig's environment does not.
    ProxyGroupTester::Snapshot snapshot{configuration.proxyGroups.wrappedValue, configuration.proxies.wrappedValue, {}};
    runToEnd([&]() -> asio::awaitable<void> { co_await rig.groupTester.updateSnapshot(snapshot); });

    const auto stats = std::get<StatsPayload>(readPayload(rig.ask(IPCMessageType::getStats)));
    const auto members = rig.store.perform([](RuleStore& s) { return s.currentGroupMembers(); });
    // The expected value is worked out from the store's members and the tester, the two sources
    // the reply has to combine. The checks after it pin the concrete member, so a mistake shared
    // by both sides would still show.
    EXPECT_EQ(stats.proxyGroups, rig.groupTester.statuses(members));
    ASSERT_TRUE(stats.proxyGroups);
    const auto group = OutboundReference::entry(testing_support::id(5)).text();
    ASSERT_EQ(stats.proxyGroups->count(group), 1u);
    // No selection has been made for the group, so it uses its first member, proxy 1, and not the
    // direct route.
    EXPECT_EQ(stats.proxyGroups->at(group).current, OutboundReference::entry(testing_support::id(1)).text());
}

// The statistics reply, read off the store's actor, says what the actor itself sees after each change
// of the groups and each run of matches; matches counted on other threads while replies are read are
// each reported once.
TEST(AppMessageDispatch, StatisticsAreTheStoresOwnView) {
    using testing_support::id;
    using Ref = OutboundReference;
    MessageRig rig;
    RoutingConfiguration configuration;
    configuration.proxies.wrappedValue = {testing_support::proxy(1, "office"), testing_support::proxy(2, "home")};
    configuration.proxyGroups.wrappedValue = {
        testing_support::group(5, "pick", ProxyGroupKind::select, {Ref::entry(id(1)), Ref::direct()}),
        testing_support::group(6, "auto", ProxyGroupKind::urlTest, {Ref::entry(id(1)), Ref::entry(id(2))})};
    rig.startTunnel();
    ASSERT_EQ(rig.ask(IPCMessageType::syncConfiguration, configuration).type, IPCMessageType::ack);
    ProxyGroupTester::Snapshot snapshot{configuration.proxyGroups.wrappedValue, configuration.proxies.wrappedValue, {}};
    runToEnd([&]() -> asio::awaitable<void> { co_await rig.groupTester.updateSnapshot(snapshot); });

    struct Step {
        const char* name;
        std::function<void()> change;
        std::vector<std::uint8_t> matches;  // rules matched, one entry a match
        std::map<std::string, std::int64_t> counts;
        Ref pickUses, autoUses;
    };
    // The steps build on each other, so their order matters. The test result moves group 6 to
    // proxy 2 and outlasts the next sync; the reset returns it to its first member, proxy 1. The
    // selection of direct for group 5 is configuration and outlasts that reset. Match counts do
    // not carry over, because every reply clears what it reports.
    const std::vector<Step> steps = {
        {"as synced", [] {}, {}, {}, Ref::entry(id(1)), Ref::entry(id(1))},
        {"a test result",
         [&] { rig.store.perform([](RuleStore& s) { s.applyGroupTestResults({{id(6), Ref::entry(id(2))}}, {}); }); },
         {1, 1, 2, 1},
         {{id(1).uuidString(), 3}, {id(2).uuidString(), 1}},
         Ref::entry(id(1)),
         Ref::entry(id(2))},
        {"a selection synced",
         [&] {
             // Changes one selection and sends the whole configuration again. The edit stays in
             // the captured variable, so any step added after this one would start from it.
             configuration.proxyGroups.wrappedValue[0].selection = Ref::direct();
             ASSERT_EQ(rig.ask(IPCMessageType::syncConfiguration, configuration).type, IPCMessageType::ack);
         },
         {3},
         {{id(3).uuidString(), 1}},
         Ref::direct(),
         Ref::entry(id(2))},
        {"the test state reset", [&] { rig.store.perform([](RuleStore& s) { s.resetGroupState(); }); }, {}, {},
         Ref::direct(), Ref::entry(id(1))},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        // Counts directly on the store, without perform(), as the threads further down do. The
        // configuration adds no rules, so counts are kept by identifier alone: the matches 1, 1,
        // 2, 1 give 3 for rule 1 and 1 for rule 2.
        for (std::uint8_t rule : step.matches) rig.store.countMatch(id(rule));
        const auto stats = std::get<StatsPayload>(readPayload(rig.ask(IPCMessageType::getStats)));
        EXPECT_EQ(stats.ruleMatchCounts, step.counts);
        const auto members = rig.store.perform([](RuleStore& s) { return s.currentGroupMembers(); });
        EXPECT_EQ(stats.proxyGroups, rig.groupTester.statuses(members));
        ASSERT_TRUE(stats.proxyGroups);
        EXPECT_EQ(stats.proxyGroups->at(Ref::entry(id(5)).text()).current, step.pickUses.text());
        EXPECT_EQ(stats.proxyGroups->at(Ref::entry(id(6)).text()).current, step.autoUses.text());
    }

    constexpr int counters = 3;
    constexpr std::int64_t perCounter = 2000;
    std::atomic<int> running{counters};
    std::vector<std::thread> threads;
    for (int t = 0; t < counters; ++t)
        threads.emplace_back([&] {
            // Alternates between identifiers 20 and 21, which the steps above do not use. Each
            // thread counts 2000 / 2 = 1000 matches for either one, so three threads make 3000
            // each.
            for (std::int64_t i = 0; i < perCounter; ++i) rig.store.countMatch(id(static_cast<std::uint8_t>(20 + i % 2)));
            // Lowered after the thread's last match. Once it reaches 0 the reading loop ends,
            // although matches counted since the last reply may still be unread.
            --running;
        });
    std::map<std::string, std::int64_t> reported;
    bool positive = true;
    auto read = [&] {
        const auto stats = std::get<StatsPayload>(readPayload(rig.ask(IPCMessageType::getStats)));
        for (const auto& [rule, count] : stats.ruleMatchCounts) {
            // Collected in one flag and checked at the end, so that a rule listed with a count of
            // zero fails the test once and not for every reply.
            positive = positive && count > 0;
            // Each reply carries only what was counted since the one before, so the sum over all
            // replies is the total. A match reported twice would push it above 3000, and a lost
            // one would leave it below.
            reported[rule] += count;
        }
    };
    while (running > 0) read();
    for (auto& thread : threads) thread.join();
    // Picks up the matches that came in after the last reply of the loop. It has to follow the
    // joins, as only then is no thread counting any more.
    read();
    EXPECT_TRUE(positive);
    EXPECT_EQ(reported, (std::map<std::string, std::int64_t>{{id(20).uuidString(), counters * perCounter / 2},
                                                            {id(21).uuidString(), counters * perCounter / 2}}));
}


// A proxy test carries the proxy's password to the extension: no line it logs names it, whether the
// request is answered, refused for a stopped tunnel, or not decodable.
TEST(AppMessageDispatch, AProxyTestLogsNoSecretOnAnyPath) {
    const std::string secret = "Pw-Sekret-4711";
    MessageRig rig;
    platform::log::testing::LogCapture logs{"debug"};
    ProxyTestRequest request;
    request.proxy = testing_support::proxy(1, "office");
    request.proxy.host = "192.0.2.7";
    request.proxy.username = "alice";
    request.proxy.password = secret;
    request.timeout = 5;
    request.check = ProxyTestRequest::Check::transport();
    EXPECT_EQ(errorOf(rig.ask(IPCMessageType::testProxy, request)).code, 409);
    rig.startTunnel();
    // Three ways to an answer: the transport hook, the latency hook, and a URL that is turned down
    // without being measured.
    for (const auto& check : {ProxyTestRequest::Check::transport(), ProxyTestRequest::Check::latency("http://example.com/"),
                              ProxyTestRequest::Check::latency("ftp://example.com/")}) {
        request.check = check;
        EXPECT_EQ(rig.ask(IPCMessageType::testProxy, request).type, IPCMessageType::proxyTestResponse);
    }
    // The same request with a field of the wrong kind, and cut short after the password.
    const Bytes encoded = *encodePayload(IPCPayload(request));
    std::string text(encoded.begin(), encoded.end());
    const auto timeout = text.find("\"timeout\"");
    ASSERT_NE(timeout, std::string::npos);
    std::string mistyped = text;
    // Turns the timeout into a string and leaves the rest valid JSON: the number that followed
    // "timeout": now belongs to an added field, as in "timeout":"soon","x":5. Decoding fails on
    // the kind of the field, with the password present in the same text.
    mistyped.insert(timeout + std::string("\"timeout\":").size(), "\"soon\",\"x\":");
    const IPCMessage refused = rig.askRaw(IPCMessageType::testProxy, mistyped);
    EXPECT_EQ(refused.type, IPCMessageType::error);
    // The secret can be found in the encoded text because it has no character that JSON would
    // escape. Keep it that way when changing it.
    const auto at = text.find(secret);
    ASSERT_NE(at, std::string::npos);
    // The two characters past the secret include its closing quote, so the password is a complete
    // string when the text breaks off.
    const IPCMessage cut = rig.askRaw(IPCMessageType::testProxy, text.substr(0, at + secret.size() + 2));
    EXPECT_EQ(cut.type, IPCMessageType::error);
    for (const IPCMessage& reply : {refused, cut}) {
        // The reply is searched as well as the log, because a decoder's message could quote the
        // input it failed on.
        const std::string replyText = errorOf(reply).message;
        EXPECT_EQ(replyText.find(secret), std::string::npos) << replyText;
    }
    // Without a captured line the loop below would have nothing to check and would pass.
    ASSERT_FALSE(logs.texts().empty());
    for (const std::string& line : logs.texts()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

} // namespace
} // namespace muvelo
