#include "extension/provider/ExtensionComposition.h"
#include "extension/provider/ExtensionGraph.h"
#include "extension/provider/detail/CompositionTasks.h"
#include "extension/identity/ProxyServingGate.h"
#include "extension/identity/SenderIdentity.h"
#include "extension/dns/DestinationAttributionCache.h"
#include "extension/udp/UDPCarrierConstruction.h"
#include "extension/provider/ProviderRecords.h"
#include "shared/ipc/IPCMessage.h"
#include "shared/ipc/IPCPayload.h"

#include "extension/dns/FakeIPAllocator.h"
#include "extension/dns/ObservedResolvers.h"
#include "extension/flowrouting/NewFlowIntake.h"
#include "extension/provider/TransparentProxyProvider.h"
#include "extension/dns/AlwaysRealIPDomains.h"
#include "platform/provider/testing/TestFlowDriver.h"
#include "platform/system/AuditToken.h"
#include "platform/system/ProcessInfo.h"
#include "extension/tcp/TCPConnectionRegistry.h"
#include "shared/groups/ProxyGroupTester.h"
#include "shared/groups/RoutedConnections.h"

#include "extension/connector/ProxyConnectorPools.h"
#include "extension/rules/ProxySettingsStore.h"
#include "extension/rules/RuleStore.h"
#include "extension/rules/RuleStoreEnvironment.h"
#include "extension/rules/RuleStoreSnapshot.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/runtime/EventLoop.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"
#include "extension/tcp/SystemProxyEndpointsInForce.h"
#include "shared/network/AddressClasses.h"
#include "shared/network/LocalInterfaceAddressStore.h"
#include "shared/runtime/ConnectionLogger.h"
#include "shared/runtime/ExtensionEventLogger.h"
#include "shared/traffic/ProxyDeliveryHealthTracker.h"
#include "shared/traffic/ProxyHealthTrackers.h"
#include "shared/traffic/ProxyIPv6HealthTracker.h"
#include "shared/traffic/ProxyUDPHealthTracker.h"
#include "shared/traffic/TrafficLedger.h"
#include "shared/runtime/TrafficStats.h"
#include "shared/runtime/RoutingGeneration.h"
#include "tests/support/Eventually.h"
#include "tests/support/RuntimeTestSupport.h"
#include "platform/system/Bundle.h"
#include "extension/identity/AppIdentifier.h"
#include "extension/identity/AppInventory.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace muvelo {
namespace {

using platform::runtime::Executor;
using platform::runtime::Task;

using platform::runtime::testsupport::blockOn;

// The events the event log the app pulls holds (the graph's); they stay there.
std::vector<ExtensionEventDTO> heldExtensionEvents(ExtensionGraph& graph) {
    auto& buffer = ExtensionComposition::appMessageServices(graph).eventLogger->buffer();
    auto batch = blockOn(buffer.take(ExtensionEventLogger::bufferSize));
    blockOn(buffer.release(batch));
    return batch.elements;
}

// A flow this test process sends to 203.0.113.9:443, so that the real identifier finds its program.
platform::provider::testing::TestFlowOptions ownFlowOptions() {
    platform::provider::testing::TestFlowOptions options;
    options.metaData.sourceAppAuditToken =
        platform::system::ProcessTable::system().auditToken(platform::system::ownProcessID());
    options.remoteEndpoint = {"203.0.113.9", "443"};
    return options;
}

// A provider with the default settings that logs every line, under transparent capture.
class CompositionIntakeHost final : public FlowIntakeHost {
public:
    ProxySettings settings() const override { return ProxySettings::defaultSettings(); }
    bool shouldLogNoisy(std::string_view) override { return true; }
    bool servesLocalProxy() const override { return false; }
};

// A group tester of the test's own, measuring nothing.
std::shared_ptr<ProxyGroupTester> ownGroupTester() {
    return std::make_shared<ProxyGroupTester>(ProxyGroupTester::Services{});
}

// Tasks of the test's own, never closed.
std::shared_ptr<ExtensionComposition::detail::CompositionTasks> ownTasks() {
    return std::make_shared<ExtensionComposition::detail::CompositionTasks>();
}

// The live rule store environment over parts of the test's own.
struct LiveStoreEnvironment {
    ConnectionLogger::LoggingStateBox logging;
    ConnectionLogger logger{logging};
    RuleStoreSnapshot snapshot;
    LocalInterfaceAddressStore addresses;
    DestinationAttributionCache attributions;
    RoutedConnections routed;
    ExtensionEventLogger events;
    TrafficLedger ledger;
    RoutingGeneration generation;
    ProxyServingGate gate;
    ExtensionComposition::LatePart<PendingFlowsCache> noPendingFlows;
    std::shared_ptr<RuleStoreEnvironment> environment = ExtensionComposition::liveRuleStoreEnvironment(
        ownTasks(), ownGroupTester(), logger, snapshot, addresses, attributions, routed, events, ledger, generation,
        gate, noPendingFlows);
};

// A rule store over a second environment on the same parts, and the pending-flows cache's seams over it.
struct LiveStoreAndCache : LiveStoreEnvironment {
    RuleStore store{ExtensionComposition::liveRuleStoreEnvironment(ownTasks(), ownGroupTester(), logger, snapshot,
                                                                   addresses, attributions, routed, events, ledger,
                                                                   generation, gate, noPendingFlows)};
    const platform::system::SystemProcessAttribution attribution;
    const SenderIdentity sender{SenderIdentity::liveSources(attribution.responsible)};
    AppIdentifier identifier{AppIdentifier::liveSources(sender, attribution.bundles),
                             platform::runtime::Executor::shared().executor()};
    AppInventory inventory{AppFolderWatch::Layout::standard(), platform::runtime::Executor::shared().executor()};
    RoutingLoopGuard loopGuard{ExtensionComposition::loopGuardSources(sender, events)};
    PendingFlowsCache::Seams seams =
        ExtensionComposition::pendingFlowsSeams(store, logger, snapshot, sender, identifier, inventory, loopGuard);
};

// What runs is what the tests prove: every hook of the provider, its intake, the flow path and the
// content filter is filled as the factory makes them.
TEST(ExtensionComposition, LeavesNoHookUnset) {
    ExtensionGraph graph;
    EXPECT_EQ(ExtensionComposition::unsetHooks(graph), std::vector<std::string>{});
}

// The graph's event log is the one the rule store's events go to and the one the app pulls: were the
// app's messages given another, none of these would reach it.
TEST(ExtensionComposition, RuleStoreEventsReachTheEventLogTheAppPulls) {
    ExtensionGraph graph;
    ConnectionLogger::LoggingStateBox logging;
    ConnectionLogger logger{logging};
    RuleStoreSnapshot snapshot;
    LocalInterfaceAddressStore addresses;
    DestinationAttributionCache attributions;
    RoutedConnections routed;
    ExtensionComposition::LatePart<PendingFlowsCache> noPendingFlows;
    auto environment = ExtensionComposition::liveRuleStoreEnvironment(
        graph.tasks(), ownGroupTester(), logger, snapshot, addresses, attributions, routed, graph.extensionEvents(),
        graph.trafficLedger(), graph.routingGeneration(), graph.servingGate(), noPendingFlows);
    environment->startRuleProxyMissingEvent("Browsers", "com.example.browser");
    environment->startDiscoveryFallbackProxyMissingEvent();
    environment->startEvent(ExtensionEventDTO::make("warning", "proxy", "Proxy Password Pending", "\"Tokyo\""));

    auto ours = [](const std::vector<ExtensionEventDTO>& events) {
        std::vector<ExtensionEventDTO> found;
        for (const auto& event : events)
            if (event.bundleID == "com.example.browser" || event.title == "Proxy Password Pending" ||
                (event.details && event.details->starts_with("Discovery's fallback")))
                found.push_back(event);
        return found;
    };
    // Each event is recorded by a task nobody awaits; the deadline only bounds a broken wiring.
    std::vector<ExtensionEventDTO> events;
    testsupport::eventually([&] {
        events = ours(heldExtensionEvents(graph));
        return events.size() >= 3;
    });
    ASSERT_EQ(events.size(), 3u);
    auto titled = [&](const std::string& title) {
        return std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.title == title; });
    };
    EXPECT_EQ(titled("Proxy Not Found, Traffic Blocked"), 2);
    EXPECT_EQ(titled("Proxy Password Pending"), 1);
    for (const auto& event : events) {
        if (event.bundleID) {
            EXPECT_NE(event.details->find("The rule \"Browsers\""), std::string::npos);
        }
    }
}

TEST(ExtensionComposition, DiscoveryModeSetByTheAppIsSeenByTheStoreAndTheCache) {
    LiveStoreAndCache parts;
    ConnectionLogger& logger = parts.logger;
    std::shared_ptr<RuleStoreEnvironment>& environment = parts.environment;
    PendingFlowsCache::Seams& seams = parts.seams;

    struct Case {
        bool enabled;
        std::optional<DiscoveryFallbackKind> kind;
        bool intercepts;
    };
    const Case cases[] = {
        {true, DiscoveryFallbackKind::block, true},
        {true, DiscoveryFallbackKind::direct, false},
        {true, DiscoveryFallbackKind::proxy, true},
        {false, std::nullopt, false},
    };
    for (const auto& c : cases) {
        blockOn(logger.setDiscoveryMode(c.enabled, c.kind, std::nullopt, std::nullopt));
        EXPECT_EQ(environment->isDiscoveryMode(), c.enabled);
        EXPECT_EQ(environment->discoveryFallbackKind(), c.kind);
        EXPECT_EQ(seams.rules->discoveryIntercepts(), c.intercepts);
    }
}

// The UDP carriers learn the names of addresses into the cache they are given and the rule store
// reads names from the one it is given: what any carrier learnt is what the rules match by.
TEST(ExtensionComposition, TheNamesEveryUDPCarrierLearnsAreTheNamesTheRulesRead) {
    LiveStoreEnvironment parts;
    DestinationAttributionCache& attributions = parts.attributions;
    std::shared_ptr<RuleStoreEnvironment>& environment = parts.environment;
    UDPCarrierSeams seams = ExtensionComposition::udpCarrierSeams({.attributions = &attributions});
    const struct {
        const char* carrier;
        DestinationAttributionCache* learns;
    } writers[] = {
        {"pump", seams.pump.attribution},
        {"pump's direct relay", seams.pump.directRelay.attribution},
        {"DNS over TCP", seams.dnsOverTCP.attribution},
        {"DNS over TCP's direct relay", seams.dnsOverTCP.relay.attribution},
        {"direct entry's DNS", seams.directEntry.dns.attribution},
        {"direct entry's relay", seams.directEntry.dns.relay.attribution},
        {"pass-through relay", seams.direct.attribution},
    };
    int host = 10;
    for (const auto& writer : writers) {
        const std::string address = "198.51.100." + std::to_string(host);
        const std::string name = "learnt-" + std::to_string(host++) + ".muvelo.test";
        ASSERT_NE(writer.learns, nullptr) << writer.carrier;
        writer.learns->record({DNSResponseParser::ParsedRecord{address, name, 300, AttributionSource::dnsA}},
                              "com.example.app");
        EXPECT_EQ(environment->candidateHostnames("com.example.app", address, Date::now()),
                  std::vector<std::string>{name})
            << writer.carrier;
    }
}

// The cache's routing-loop test asks the store, and its view of proxy servers reads what the store
// published to the snapshot both were given.
TEST(ExtensionComposition, TheCachesRoutingLoopTestAsksTheStoresProxyServers) {
    LiveStoreAndCache parts;
    RuleStore& store = parts.store;
    PendingFlowsCache::Seams& seams = parts.seams;
    store.perform([](RuleStore& s) { s.learnProxyServerPath("/opt/composition-loop/proxyd"); });
    struct Case {
        const char* path;
        bool loops;
    };
    for (const Case& c : {Case{"/opt/composition-loop/proxyd", true}, Case{"/opt/composition-loop/browser", false}}) {
        FlowDecision decision;
        EXPECT_EQ(blockOn(seams.rules->routingLoop(decision, 0, c.path)), c.loops) << c.path;
        EXPECT_EQ(seams.rules->isProxyServerPath(c.path), c.loops) << c.path;
    }
}

// A UDP flow the rules take is decided and carried by its route: blocked by the default rule it is
// refused (the app's side closes) and never passed through.
TEST(ExtensionComposition, TakenUDPFlowsFollowTheirRoute) {
    ExtensionGraph graph;
    RuleStore& store = graph.ruleStore();
    RoutingConfiguration blocking;
    blocking.defaultTarget = OutboundReference::block();
    store.perform([&](RuleStore& s) { s.replaceConfiguration(blocking); });
    int passedThrough = 0;
    auto intake = ExtensionComposition::newFlowIntake(
        graph, std::make_shared<CompositionIntakeHost>(),
        [&passedThrough](std::shared_ptr<platform::provider::AppProxyUDPFlow>, std::string, std::string) { ++passedThrough; });
    platform::provider::testing::TestFlowDriver driver;
    auto udp = driver.udp(ownFlowOptions());
    EXPECT_TRUE(intake->handleUDP(udp.flow, platform::provider::HostEndpoint{"203.0.113.9", "443"}));
    EXPECT_TRUE(udp.app->waitForWriteClosed(std::chrono::seconds(60)));
    EXPECT_EQ(passedThrough, 0);
}

// A TCP flow the rules take is decided and carried by its route the same way: blocked by the
// default rule, the relay hands it to the blocked path, which closes the app's side.
TEST(ExtensionComposition, TakenTCPFlowsFollowTheirRoute) {
    ExtensionGraph graph;
    RuleStore& store = graph.ruleStore();
    RoutingConfiguration blocking;
    blocking.defaultTarget = OutboundReference::block();
    store.perform([&](RuleStore& s) { s.replaceConfiguration(blocking); });
    auto intake = ExtensionComposition::newFlowIntake(graph, std::make_shared<CompositionIntakeHost>(), nullptr);
    platform::provider::testing::TestFlowDriver driver;
    auto tcp = driver.tcp(ownFlowOptions());
    EXPECT_TRUE(intake->handleTCP(tcp.flow));
    EXPECT_TRUE(tcp.app->waitForWriteClosed(std::chrono::seconds(60)));
}

// One flow of a program whose rule sends it to a proxy that refuses: through the real intake, the
// cache, the decision and the handler, each line is written once. By default the user sees the
// decision (program, destination, route) and the failure (proxy and reason), nothing more.
TEST(ExtensionComposition, OneFlowWritesEachLineOnceAndByDefaultItsDecisionAndFailure) {
    // A port on this machine that refuses: bound, never listening.
    const int refusing = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(refusing, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(refusing, reinterpret_cast<sockaddr*>(&address), &length);

    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string label = std::filesystem::path(self).filename().string();
    ProxyProfileDTO down;
    down.id = *UUID::fromString("AAAAAAAA-0000-4000-8000-0000000000D0");
    down.name = "down-proxy";
    down.type = ProxyType::socks5;
    down.host = "127.0.0.1";
    down.port = ntohs(address.sin_port);
    down.isEnabled = true;
    down.failureBehavior = ProxyFailureBehavior::block;
    down.tls = ProxyTLSOptions::defaultOptions();
    AppRuleDTO rule;
    rule.id = *UUID::fromString("CCCCCCCC-0000-4000-8000-0000000000D1");
    rule.bundleID = self;
    rule.appName = label;
    rule.appType = AppType::cli;
    rule.appPath = self;
    rule.target = OutboundReference::entry(down.id);
    RoutingConfiguration routing;
    routing.proxies.wrappedValue = {down};
    routing.rules = {rule};
    routing.defaultTarget = OutboundReference::direct();
    ExtensionGraph graph;
    graph.ruleStore().perform([&](RuleStore& s) { s.replaceConfiguration(routing); });
    auto intake = ExtensionComposition::newFlowIntake(graph, std::make_shared<CompositionIntakeHost>(), nullptr);

    platform::log::testing::LogCapture logs("info");
    platform::provider::testing::TestFlowDriver driver;
    auto tcp = driver.tcp(ownFlowOptions());
    EXPECT_TRUE(intake->handleTCP(tcp.flow));
    EXPECT_TRUE(tcp.app->waitForWriteClosed(std::chrono::seconds(60)));
    // The failure line comes before the flow is closed; the cache's background pass (which keeps the
    // app's identity once it has matched it) may still run.
    EXPECT_TRUE(testsupport::eventually([&] { return graph.pendingFlows().identityCount() > 0; }));

    std::map<std::string, int> times;
    std::vector<std::string> byDefault;
    for (const auto& entry : logs.entries()) {
        ++times[entry.text];
        if (entry.level >= platform::log::Level::notice) byDefault.push_back(entry.text);
    }
    for (const auto& [text, count] : times) EXPECT_EQ(count, 1) << text;
    EXPECT_EQ(times.count("[" + label + "] Level 0: exact path match for CLI rule, path=" + self + ", mode=proxy"), 1u)
        << testing::PrintToString(logs.texts());
    ASSERT_EQ(byDefault.size(), 2u) << testing::PrintToString(byDefault);
    EXPECT_EQ(byDefault[0], "[" + label + "] [CLI] to 203.0.113.9:443 → Proxy via down-proxy");
    EXPECT_TRUE(byDefault[1].starts_with("[" + label + "] Proxy connection failed via down-proxy: ")) << byDefault[1];
    EXPECT_NE(byDefault[1].find("refused"), std::string::npos) << byDefault[1];

    ::close(refusing);
}

// A UDP flow the rules leave is declined while its sender lives, and passed through directly when
// its sender has exited (declining it would lose its datagrams).
TEST(ExtensionComposition, UDPFlowsTheRulesLeaveMeetThePassThroughPolicy) {
    // Rules that take no flow (everything goes direct), planned afresh.
    ExtensionGraph graph;
    RoutingConfiguration direct;
    direct.defaultTarget = OutboundReference::direct();
    graph.ruleStore().perform([&](RuleStore& s) { s.replaceConfiguration(direct); });
    std::vector<std::string> labels;
    auto intake = ExtensionComposition::newFlowIntake(
        graph, std::make_shared<CompositionIntakeHost>(),
        [&labels](std::shared_ptr<platform::provider::AppProxyUDPFlow>, std::string, std::string label) {
            labels.push_back(std::move(label));
        });
    const auto ownToken = platform::system::ProcessTable::system().auditToken(platform::system::ownProcessID());
    ASSERT_TRUE(ownToken);
    Bytes exitedToken = *ownToken;
    const std::int32_t noSuchProcess = 0x7FFFFFF0;  // above any pid the kernel hands out
    platform::system::auditToken::setWord(exitedToken, platform::system::auditToken::processID,
                                          static_cast<std::uint32_t>(noSuchProcess));
    struct Case {
        const char* name;
        Bytes token;
        bool taken;
        std::vector<std::string> labels;
    };
    const std::vector<Case> cases = {
        {"living sender", *ownToken, false, {}},
        {"exited sender", exitedToken, true, {"Exited sender UDP pass-through"}},
    };
    platform::provider::testing::TestFlowDriver driver;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        labels.clear();
        platform::provider::testing::TestFlowOptions options;
        options.metaData.sourceAppAuditToken = c.token;
        auto udp = driver.udp(options);
        EXPECT_EQ(intake->handleUDP(udp.flow, platform::provider::HostEndpoint{"203.0.113.9", "4500"}), c.taken);
        EXPECT_EQ(labels, c.labels);
    }
}

// The rows the graph's connection log holds; they stay there.
std::vector<ConnectionLogDTO> heldConnectionRows(ExtensionGraph& graph) {
    auto& buffer = graph.connectionLogger().buffer();
    auto batch = blockOn(buffer.take(ConnectionLogger::bufferSize));
    blockOn(buffer.release(batch));
    return batch.elements;
}

// The first held row to `destination`, waiting for it (rows are written by tasks nobody awaits).
std::optional<ConnectionLogDTO> awaitedConnectionRow(ExtensionGraph& graph, const std::string& destination) {
    std::optional<ConnectionLogDTO> found;
    testsupport::eventually([&] {
        for (const auto& row : heldConnectionRows(graph))
            if (row.destination == destination) found = row;
        return found.has_value();
    });
    return found;
}

// Routes everything in the graph by `target` with no rule.
void compositionRouteEverything(ExtensionGraph& graph, OutboundReference target) {
    RoutingConfiguration routing;
    routing.defaultTarget = target;
    graph.ruleStore().perform([&](RuleStore& s) { s.replaceConfiguration(routing); });
}

std::shared_ptr<NewFlowIntake> compositionIntake(ExtensionGraph& graph) {
    return ExtensionComposition::newFlowIntake(graph, std::make_shared<CompositionIntakeHost>(), nullptr);
}

// A TCP flow of this process to `endpoint`.
platform::provider::testing::TestFlowDriver::TCP compositionOwnTCPFlow(platform::provider::testing::TestFlowDriver& driver,
                                                                        platform::provider::HostEndpoint endpoint) {
    platform::provider::testing::TestFlowOptions options;
    auto token = platform::system::ProcessTable::system().auditToken(platform::system::ownProcessID());
    if (token) options.metaData.sourceAppAuditToken = *token;
    options.remoteEndpoint = std::move(endpoint);
    return driver.tcp(options);
}

// With Discovery mode falling back to direct, a flow no rule takes goes on directly and the app
// still learns of it: its row names the program and the destination.
TEST(ExtensionComposition, ADirectFlowFoundInDiscoveryModeLeavesARow) {
    ExtensionGraph graph;
    compositionRouteEverything(graph, OutboundReference::direct());
    blockOn(graph.connectionLogger().setDiscoveryMode(true, DiscoveryFallbackKind::direct, std::nullopt,
                                                                   std::nullopt));
    auto intake = compositionIntake(graph);
    platform::provider::testing::TestFlowDriver driver;
    auto tcp = compositionOwnTCPFlow(driver, {"203.0.113.71", "443"});
    EXPECT_FALSE(intake->handleTCP(tcp.flow)) << "the system carries a direct flow";
    const auto row = awaitedConnectionRow(graph, "203.0.113.71:443");
    blockOn(graph.connectionLogger().setDiscoveryMode(false, std::nullopt, std::nullopt, std::nullopt));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->action, ConnectionLogDTO::ConnectionAction::direct);
    EXPECT_EQ(row->protocolType, "TCP");
    EXPECT_NE(row->bundleID, "unknown");
}

// A program that asks the system proxy of this machine for a destination its rule blocks is told so
// in the proxy's own words, and the refusal is counted and logged.
TEST(ExtensionComposition, ABlockedRequestToTheSystemProxyIsRefusedAndLogged) {
    // The flow's tasks run on after its row: the graph lets them end before its parts go.
    ExtensionGraph graph;
    compositionRouteEverything(graph, OutboundReference::block());
    graph.systemProxyEndpoints().set(SystemProxyEndpoints{{{"127.0.0.1", 3128}}, {}});
    auto intake = compositionIntake(graph);
    platform::provider::testing::TestFlowDriver driver;
    auto tcp = compositionOwnTCPFlow(driver, {"localhost", "3128"});
    tcp.app->send(std::string_view("CONNECT blocked.example:443 HTTP/1.1\r\nHost: blocked.example:443\r\n\r\n"));
    EXPECT_TRUE(intake->handleTCP(tcp.flow));
    EXPECT_TRUE(tcp.app->waitForWriteClosed(std::chrono::seconds(60)));
    EXPECT_TRUE(tcp.app->receivedText().starts_with("HTTP/1.1 403 Forbidden\r\n")) << tcp.app->receivedText();
    const auto row = awaitedConnectionRow(graph, "blocked.example:443");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->action, ConnectionLogDTO::ConnectionAction::block);
}

// The fake address the graph's DNS answers hand out for a name is the one its flows are carried by:
// before the graph handed it out a flow to the address is blocked as the address; once handed out,
// a flow to it that the system names the same is blocked under that name.
TEST(ExtensionComposition, AFakeAddressTheGraphHandedOutIsCarriedByItsName) {
    ExtensionGraph graph;
    compositionRouteEverything(graph, OutboundReference::block());
    auto intake = compositionIntake(graph);
    platform::provider::testing::TestFlowDriver driver;
    const std::string name = "handed.muvelo.test";
    // Another allocator's first address for the name: the graph's hands out the same one later.
    FakeIPAllocator elsewhere;
    const auto address = elsewhere.allocate(name, {}, std::nullopt, Date::now());
    ASSERT_TRUE(address);
    auto flowTo = [&] {
        platform::provider::testing::TestFlowOptions options;
        auto token = platform::system::ProcessTable::system().auditToken(platform::system::ownProcessID());
        if (token) options.metaData.sourceAppAuditToken = *token;
        options.remoteEndpoint = {address->text(), "443"};
        options.origin.remoteHostname = name;
        return driver.tcp(options);
    };
    auto before = flowTo();
    EXPECT_TRUE(intake->handleTCP(before.flow));
    EXPECT_TRUE(before.app->waitForWriteClosed(std::chrono::seconds(60)));
    const auto byAddress = awaitedConnectionRow(graph, address->text() + ":443");
    ASSERT_TRUE(byAddress) << "not an address of the graph's";
    EXPECT_EQ(byAddress->action, ConnectionLogDTO::ConnectionAction::block);
    ASSERT_EQ(graph.fakeIPs().allocate(name, {}, std::nullopt, Date::now()), address);
    auto after = flowTo();
    EXPECT_TRUE(intake->handleTCP(after.flow));
    EXPECT_TRUE(after.app->waitForWriteClosed(std::chrono::seconds(60)));
    const auto byName = awaitedConnectionRow(graph, name + ":443");
    ASSERT_TRUE(byName);
    EXPECT_EQ(byName->action, ConnectionLogDTO::ConnectionAction::block);
}

// New settings that only move the virtual DNS address move what counts as this machine's: the new
// address is left out of the local addresses, the old one counts again.
TEST(ExtensionComposition, ANewVirtualDNSAddressRefreshesTheLocalAddresses) {
    ExtensionGraph graph;
    auto& store = graph.localAddresses();
    store.refresh(std::vector<std::string>{});
    const auto held = store.currentSnapshot().addresses;
    if (held.size() < 2) GTEST_SKIP() << "this machine has fewer than two addresses";
    const std::string address = *held.begin();
    auto provider = std::make_shared<TransparentProxyProvider>(ExtensionComposition::providerServices(graph));
    ProxySettings settings = ProxySettings::defaultSettings();
    settings.virtualDNSIP = address;
    provider->applySettings(settings);
    EXPECT_TRUE(testsupport::eventually([&] { return !store.holdsAddress(address); })) << address;
    settings.virtualDNSIP = "198.18.0.1";
    provider->applySettings(settings);
    EXPECT_TRUE(testsupport::eventually([&] { return store.holdsAddress(address); })) << address;
}

// What the provider's refresh put in the graph's local addresses is what the graph's flows read: a
// flow to one of this machine's own addresses is left to the system, though the rules block
// everything.
TEST(ExtensionComposition, TheGraphsFlowsReadTheLocalAddressesItsProviderRefreshed) {
    ExtensionGraph graph;
    compositionRouteEverything(graph, OutboundReference::block());
    ExtensionComposition::providerServices(graph).network->refreshLocalInterfaces(std::nullopt);
    std::optional<std::string> own;
    for (const auto& address : graph.localAddresses().currentSnapshot().addresses)
        if (!isLoopbackOrLinkLocalAddress(address)) own = address;
    if (!own) GTEST_SKIP() << "this machine has no address beyond loopback and link-local ones";
    auto intake = compositionIntake(graph);
    platform::provider::testing::TestFlowDriver driver;
    auto tcp = compositionOwnTCPFlow(driver, {*own, "443"});
    EXPECT_FALSE(intake->handleTCP(tcp.flow)) << *own;
}

// Member probes made while a graph is current open within the timeouts of that graph's settings,
// the store its provider writes.
TEST(ExtensionComposition, MemberProbesOpenWithinTheGraphsTimeouts) {
    ExtensionGraph graph;
    ProxySettings settings = graph.proxySettings().settingsNow();
    settings.timeouts.tcpConnectTimeout = 7;
    settings.timeouts.socks5HandshakeTimeout = 3;
    graph.proxySettings().replaceNow(settings);
    EXPECT_EQ(ExtensionComposition::memberProbeServices(graph).timeouts, settings.timeouts);
}

// The start's watchdog fires 25 s after the start, perhaps once the graph that made the provider is gone
// (a test's graph, the process's at its end): what it reads is still there then.
TEST(ExtensionComposition, AStartsWatchdogFiringAfterItsGraphIsGoneStillAnswers) {
    struct HeldTimers final : ProviderScheduler {
        std::vector<std::function<void()>> later;
        void after(std::chrono::nanoseconds, std::function<void()> work) override { later.push_back(std::move(work)); }
        void spawn(std::function<void()>) override {}
        void onMain(std::function<void()>) override {}
    };
    auto timers = std::make_shared<HeldTimers>();
    std::vector<std::optional<platform::provider::ProviderError>> answers;
    {
        ExtensionGraph graph;
        ProviderServices services = ExtensionComposition::providerServices(graph);
        services.scheduler = timers;
        auto provider = std::make_shared<TransparentProxyProvider>(std::move(services));
        provider->startProxy(std::nullopt, [&answers](std::optional<platform::provider::ProviderError> error) {
            answers.push_back(std::move(error));
        });
    }
    ASSERT_EQ(timers->later.size(), 1u);
    timers->later.front()();
    // The held work keeps the provider, whose scheduler is these timers: let go of it to end the cycle.
    timers->later.clear();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers.front().has_value());
}

// A provider and the group tester outlive their graph in a test (and the process's graph goes after the
// host at exit): the steps they start once their graph is gone do not run, so none reaches a part that
// went with the graph (the rule store a group reset runs on, the event log, the forwarder, the counts).
TEST(ExtensionComposition, StepsStartedOnceTheirGraphIsGoneDoNotRun) {
    std::optional<ProviderServices> services;
    std::shared_ptr<ProxyGroupTester> tester;
    {
        ExtensionGraph graph;
        services = ExtensionComposition::providerServices(graph);
        tester = graph.groupTester();
    }
    // The tester's network change resets the groups on the store, which went with the graph.
    blockOn(tester->networkChanged());
    auto ran = std::make_shared<std::promise<void>>();
    services->scheduler->spawn([ran] { ran->set_value(); });
    services->routing->resetGroupState();
    services->connections->resetConnectionCounts();
    services->connections->closeDNSChannels();
    services->connections->closeSessionPools();
    services->reports->recordEvent(ExtensionEventDTO::make("error", "extension", "After The Graph"));
    EXPECT_EQ(ran->get_future().wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
}

// A connection held by the process-wide registry until the stop forgets it.
class CompositionRoutedProbe final : public RoutedConnection {
public:
    void reconsider() override {}
    std::optional<ProxyGroupPassage> passage() const override { return std::nullopt; }
    void interrupt(const std::string&) override {}
};

// The uptime the live message services over `graph` answer a stats request with.
double compositionStatsUptime(ExtensionGraph& graph) {
    std::promise<std::optional<Bytes>> replied;
    ExtensionComposition::providerServices(graph).reports->dispatchAppMessage(
        IPCMessage::make(IPCMessageType::getStats, encodePayload(std::monostate{})).encoded(),
        [&replied](std::optional<Bytes> reply) { replied.set_value(std::move(reply)); });
    const std::optional<Bytes> reply = replied.get_future().get();
    if (!reply) return -1;
    const IPCPayload payload = readPayload(IPCMessage::decode(*reply));
    const auto* stats = std::get_if<StatsPayload>(&payload);
    return stats ? stats->uptime : -1;
}

// App messages reach the parts of the graph their provider was made over, not those of another graph
// alive beside it, the one made before or the one made after.
TEST(ExtensionComposition, AppMessagesReachTheirOwnGraphsParts) {
    ExtensionGraph first;
    first.providerRecords().setTunnelStartedAt(Date::now().addingTimeInterval(-100));
    ExtensionGraph second;
    EXPECT_GE(compositionStatsUptime(first), 99);
    EXPECT_EQ(compositionStatsUptime(second), 0) << "the second graph's tunnel has not started";
}

// The live services answer a short status request read on an event loop on that loop's thread, once
// the read has returned; any other request on another thread. The reply is the same either way.
TEST(ExtensionComposition, ShortStatusRequestsAreAnsweredOnTheLoopThatReadThem) {
    ExtensionGraph graph;
    const auto loop = platform::runtime::EventLoop::ofItsOwn("muvelo-compose-msg");
    struct Case {
        IPCMessageType type;
        IPCMessageType replyType;
        bool onTheLoop;
    };
    const std::vector<Case> cases = {
        {IPCMessageType::getStats, IPCMessageType::statsResponse, true},
        {IPCMessageType::ping, IPCMessageType::pong, true},
        {IPCMessageType::getLastStopReason, IPCMessageType::lastStopReasonResponse, true},
        {IPCMessageType::getLogs, IPCMessageType::logsResponse, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.type)));
        struct Seen {
            std::thread::id reader, answerer;
            bool returnedFirst = false;
            std::optional<Bytes> reply;
        };
        auto seen = std::make_shared<Seen>();
        auto returned = std::make_shared<std::atomic<bool>>(false);
        std::promise<void> replied;
        const Bytes request = IPCMessage::make(c.type, encodePayload(std::monostate{})).encoded();
        asio::post(loop, [&, seen, returned] {
            seen->reader = std::this_thread::get_id();
            ExtensionComposition::providerServices(graph).reports->dispatchAppMessage(
                request, [&replied, seen, returned](std::optional<Bytes> reply) {
                    seen->answerer = std::this_thread::get_id();
                    seen->returnedFirst = *returned;
                    seen->reply = std::move(reply);
                    replied.set_value();
                });
            *returned = true;
        });
        ASSERT_EQ(replied.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_EQ(seen->answerer == seen->reader, c.onTheLoop);
        if (c.onTheLoop) EXPECT_TRUE(seen->returnedFirst) << "answered inside the read";
        ASSERT_TRUE(seen->reply);
        EXPECT_EQ(IPCMessage::decode(*seen->reply).type, c.replyType);
    }
}

// The start's task serves the group tester only while the gate still holds that start's session
// live: neither a start another one superseded nor one its stop overtook leaves the tester serving.
TEST(ExtensionComposition, TheGroupTesterServesOnlyForTheLiveSession) {
    ExtensionGraph graph;
    const ProviderServices services = ExtensionComposition::providerServices(graph);
    ASSERT_TRUE(services.routing);
    const auto gateOwner = std::make_shared<ProxyServingGate>();
    ProxyServingGate& gate = *gateOwner;
    graph.groupTester()->reset();
    const auto superseded = gate.begin();
    const auto stopped = gate.begin();
    services.routing->groupTesterServing(gateOwner, superseded);
    EXPECT_FALSE(graph.groupTester()->isServing()) << "a superseded start";
    gate.end();
    services.routing->groupTesterServing(gateOwner, stopped);
    EXPECT_FALSE(graph.groupTester()->isServing()) << "a start its stop overtook";
    services.routing->groupTesterServing(gateOwner, gate.begin());
    EXPECT_TRUE(graph.groupTester()->isServing());
    graph.groupTester()->reset();
}

// The graph's group tester is the one its rule store hands the groups to and the one the app's
// messages and the composition's readers reach: a reader given another would see none of them.
TEST(ExtensionComposition, TheGraphsStoreAndReadersShareTheGraphsGroupTester) {
    ExtensionGraph graph;
    const auto tester = graph.groupTester();
    ProxyGroupDTO group;
    group.id = UUID::random();
    group.name = "composition-pick";
    group.kind = ProxyGroupKind::select;
    group.members = {OutboundReference::direct()};
    RoutingConfiguration routing;
    routing.proxyGroups.wrappedValue.push_back(group);
    graph.ruleStore().perform([&](RuleStore& s) { s.replaceConfiguration(routing); });
    EXPECT_TRUE(testsupport::eventually([&] {
        const auto groups = tester->snapshot().groups;
        return groups.size() == 1 && groups.front().id == group.id;
    }));
    EXPECT_EQ(graph.groupTester(), tester);
    EXPECT_EQ(ExtensionComposition::appMessageServices(graph).groupTester, tester.get());
}

// The app collects the traffic and reads the open connections the graph's flows count, and the provider's
// reset empties those counts: were either handed other instances, the app would see none of the flows.
TEST(ExtensionComposition, TheAppsMessagesAndTheProvidersCountResetReachTheGraphsLedgerAndCounts) {
    ExtensionGraph graph;
    const AppMessageServices services = ExtensionComposition::appMessageServices(graph);
    EXPECT_EQ(services.ledger, &graph.trafficLedger());
    EXPECT_EQ(services.trafficStats, &graph.trafficStats());

    TrafficStats& counts = graph.trafficStats();
    blockOn(counts.tcpConnectionOpened("com.example.counted"));
    ASSERT_EQ(blockOn(counts.activeConnections()), 1);
    ExtensionComposition::providerServices(graph).connections->resetConnectionCounts();
    EXPECT_TRUE(testsupport::eventually([&] { return blockOn(counts.activeConnections()) == 0; }));
}

// The provider's settings advance the routing generation its pass-through sessions read and the graph's
// flows decide with, and put their always-real names where the graph's DNS lists read them: were the
// provider handed other instances, flows would miss the change and names would get fake addresses.
TEST(ExtensionComposition, TheProvidersSettingsReachTheGraphsRoutingGenerationAndAlwaysRealNames) {
    ExtensionGraph graph;
    const ProviderServices services = ExtensionComposition::providerServices(graph);
    EXPECT_EQ(services.routingGeneration.get(), &graph.routingGeneration());
    const std::int64_t before = graph.routingGeneration().current();
    ProxySettings settings = ProxySettings::defaultSettings();
    settings.alwaysRealIPDomains = "bank.example.org";
    services.routing->applyProcessWideSettings(settings);
    EXPECT_EQ(graph.routingGeneration().current(), before + 1);
    EXPECT_TRUE(graph.alwaysRealIPDomains().currentFilter());
}

// The graph's rule store takes a start's configuration only under the session the graph's gate holds
// live, the gate the app's messages and the provider read: were the store handed another, a start's
// configuration would be refused, or a stale one taken.
TEST(ExtensionComposition, TheGraphsRuleStoreTakesAConfigurationOnlyUnderTheGraphsLiveSession) {
    ExtensionGraph graph;
    EXPECT_EQ(ExtensionComposition::appMessageServices(graph).gate, &graph.servingGate());
    EXPECT_EQ(ExtensionComposition::providerServices(graph).gate.get(), &graph.servingGate());
    const RoutingConfiguration routing;
    auto sync = [&](std::uint64_t session) {
        bool applied = false;
        graph.ruleStore().perform([&](RuleStore& store) { applied = store.syncConfiguration(routing, session); });
        return applied;
    };
    const std::uint64_t session = graph.servingGate().begin();
    EXPECT_TRUE(sync(session));
    graph.servingGate().end();
    EXPECT_FALSE(sync(session));
}

// The provider and the app's messages keep their records, the Discovery mode's end and the system proxy
// endpoints in the graph's parts, where the flows read them: the provider's stop clears the endpoints the
// intake checks, and the start record the provider writes is the one the app asks for.
TEST(ExtensionComposition, TheProviderAndTheAppsMessagesReachTheGraphsRecordsExpiryAndEndpoints) {
    ExtensionGraph graph;
    const ProviderServices provider = ExtensionComposition::providerServices(graph);
    const AppMessageServices messages = ExtensionComposition::appMessageServices(graph);
    EXPECT_EQ(provider.records, &graph.providerRecords());
    EXPECT_EQ(messages.records, &graph.providerRecords());
    EXPECT_EQ(messages.discoveryExpiry, &graph.discoveryExpiry());
    EXPECT_EQ(provider.systemProxyEndpoints.get(), &graph.systemProxyEndpoints());
    graph.systemProxyEndpoints().set(SystemProxyEndpoints{{{"127.0.0.1", 3128}}, {}});
    provider.connections->clearSystemProxyEndpointsInForce();
    EXPECT_EQ(graph.systemProxyEndpoints().endpoints(), SystemProxyEndpoints{});
}

TEST(ExtensionComposition, TheLiveStopTearsDownTheTCPRegistryForgetsRoutedConnectionsAndStopsTheGroupTester) {
    ExtensionGraph graph;
    auto provider = std::make_shared<TransparentProxyProvider>(ExtensionComposition::providerServices(graph));
    auto probe = std::make_shared<CompositionRoutedProbe>();
    graph.routedConnections().registerConnection(probe, std::nullopt, std::nullopt);
    graph.groupTester()->setServing(true);
    ASSERT_FALSE(graph.tcpConnections().isTearingDown());
    std::promise<void> stopped;
    provider->stopProxy(1, [&] { stopped.set_value(); });
    stopped.get_future().get();
    EXPECT_TRUE(graph.tcpConnections().isTearingDown());
    EXPECT_TRUE(graph.routedConnections().liveConnections().empty());
    // The group tester stops serving in a task of the stop's own.
    EXPECT_TRUE(testsupport::eventually([&] { return !graph.groupTester()->isServing(); }));
    graph.routedConnections().reset();
}

TEST(ExtensionComposition, TheLiveStopEmptiesTheDeliverySamplesBeforeItAnswersAndResetsTheGroupTester) {
    ExtensionGraph graph;  // the stop tears down the graph's TCP registry, not the process's
    auto provider = std::make_shared<TransparentProxyProvider>(ExtensionComposition::providerServices(graph));
    const UUID proxy = UUID::random();
    graph.proxyHealth().delivery.record({Date::now(), ProxyDeliveryHealthTracker::Sample::Outcome::zeroData}, proxy);
    const auto generation = graph.groupTester()->generation();
    std::promise<void> stopped;
    provider->stopProxy(1, [&] {
        EXPECT_FALSE(graph.proxyHealth().delivery.health(proxy, Date::now()).has_value());
        stopped.set_value();
    });
    stopped.get_future().get();
    EXPECT_TRUE(testsupport::eventually([&] { return graph.groupTester()->generation() > generation; }));
}

// Of the lines the test looks for, in the order they were written.
std::vector<std::string> compositionLinesAmong(const std::vector<std::string>& written, const std::vector<std::string>& wanted) {
    std::vector<std::string> seen;
    for (const auto& line : written) {
        if (std::find(wanted.begin(), wanted.end(), line) != wanted.end()) seen.push_back(line);
    }
    return seen;
}

// The reset forgets the resolvers apps were seen asking in the graph whose provider it resets, the
// ones the graph's DNS answers record and its direct dial reads, and lets go of the sessions of that
// graph's connector pools, the ones its flows, relays and member probes open on; an outer graph's
// pools keep theirs.
TEST(ExtensionComposition, TheLiveResetForgetsTheGraphsObservedResolversAndLetsGoOfItsPools) {
    ExtensionGraph outer;
    const auto outerGeneration = outer.connectorPools().anyTLS().generation();
    ExtensionGraph graph;
    EXPECT_EQ(ExtensionComposition::memberProbeServices(graph).pools.get(), &graph.connectorPools());
    const auto generation = graph.connectorPools().anyTLS().generation();
    graph.observedResolvers().record("192.0.2.53", 53);
    std::promise<void> reset;
    ExtensionComposition::providerServices(graph).network->networkStateReset("a test's reset", [&] { reset.set_value(); });
    reset.get_future().get();
    EXPECT_TRUE(graph.observedResolvers().snapshot().empty());
    EXPECT_EQ(graph.connectorPools().anyTLS().generation(), generation + 1);
    EXPECT_EQ(outer.connectorPools().anyTLS().generation(), outerGeneration);
}

TEST(ExtensionComposition, TheLiveResetClearsEveryVerdictSampleAndGroupResultThenLetsThePoolsGoInOrder) {
    ExtensionGraph graph;
    ProxyHealthTrackers& health = graph.proxyHealth();
    const UUID first = *UUID::fromString("10000000-0000-4000-8000-000000000000");
    const UUID second = *UUID::fromString("F0000000-0000-4000-8000-000000000000");
    const UUID ipv6 = UUID::random();
    const Date now = Date::now();
    // Marked in the order that sorting must undo.
    health.udp.markUnhealthy(second, "reset-udp-second", UDPFailureKind::silentRelay, now);
    health.udp.markUnhealthy(first, "reset-udp-first", UDPFailureKind::associateRejected, now);
    for (int i = 0; i < 3; ++i) health.ipv6.recordFailure(ipv6, "reset-ipv6", now);
    health.delivery.record({now, ProxyDeliveryHealthTracker::Sample::Outcome::carriedData}, ipv6);
    const auto generation = graph.groupTester()->generation();

    const std::string reason = "the local network changed";
    const std::vector<std::string> order = {
        "Cleared 2 UDP and 1 IPv6 proxy-health verdict(s): " + reason,
        "Policy groups: test results dropped (the network changed)",
        "Hysteria2: network changed, 0 connection(s) let go of",
        "TUIC: network changed, 0 connection(s) let go of",
        "HTTP/3: network changed, 0 connection(s) let go of",
        "AnyTLS: network changed, 0 session(s) let go of",
        "SSH: network changed, 0 connection(s) let go of",
        "HTTP/2: network changed, 0 connection(s) let go of",
        "Network-scoped state reset (" + reason +
            "): delivery samples, observed resolvers and DNS-over-TCP connections dropped",
    };
    platform::log::testing::LogCapture capture("info");
    std::promise<void> reset;
    ExtensionComposition::providerServices(graph).network->networkStateReset(reason, [&] { reset.set_value(); });
    reset.get_future().get();
    EXPECT_EQ(compositionLinesAmong(capture.texts(), order), order);

    EXPECT_TRUE(health.udp.reset().empty());
    EXPECT_TRUE(health.ipv6.reset().empty());
    EXPECT_FALSE(health.delivery.health(ipv6, Date::now()).has_value());
    EXPECT_GT(graph.groupTester()->generation(), generation);

    // One event per cleared verdict, UDP ones by proxy identifier first, each recorded before the next.
    std::vector<std::pair<std::string, std::string>> cleared;
    for (const auto& event : heldExtensionEvents(graph)) {
        const auto name = event.proxyName.value_or("");
        if (name.rfind("reset-", 0) == 0) cleared.emplace_back(event.title, name);
    }
    EXPECT_EQ(cleared, (std::vector<std::pair<std::string, std::string>>{
                           {"UDP Relay Health Mark Cleared", "reset-udp-first"},
                           {"UDP Relay Health Mark Cleared", "reset-udp-second"},
                           {"Proxy IPv6 Health Mark Cleared", "reset-ipv6"},
                       }));
}

} // namespace
} // namespace muvelo
