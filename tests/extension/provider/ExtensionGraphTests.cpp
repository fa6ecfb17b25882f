#include "extension/connector/ProxyConnectorPools.h"
#include "extension/decision/PendingFlowsCache.h"
#include "extension/dns/AlwaysRealIPDomains.h"
#include "extension/dns/DNSOverTCPForwarder.h"
#include "extension/dns/DestinationAttributionCache.h"
#include "extension/dns/FakeIPAllocator.h"
#include "extension/dns/ObservedResolvers.h"
#include "extension/identity/AppIdentifier.h"
#include "extension/identity/AppInventory.h"
#include "extension/identity/FilterFlowSenders.h"
#include "extension/identity/ProxyServingGate.h"
#include "extension/identity/SenderIdentity.h"
#include "extension/provider/AppMessageDispatch.h"
#include "extension/provider/DiscoveryExpiry.h"
#include "extension/provider/ExtensionComposition.h"
#include "extension/provider/ExtensionGraph.h"
#include "extension/provider/ProviderRecords.h"
#include "extension/provider/SystemFullWakeObserver.h"
#include "extension/provider/TransparentProxyProvider.h"
#include "extension/provider/WakeWindow.h"
#include "extension/provider/detail/CompositionFlowPath.h"
#include "extension/provider/detail/CompositionTasks.h"
#include "extension/provider/detail/CompositionUDP.h"
#include "extension/rules/ProxySettingsStore.h"
#include "extension/rules/RuleStore.h"
#include "extension/rules/RuleStoreSnapshot.h"
#include "extension/tcp/SystemProxyEndpointsInForce.h"
#include "extension/tcp/TCPConnectionRegistry.h"
#include "extension/tcp/TCPFlowRows.h"
#include "extension/udp/UDPCarrierConstruction.h"
#include "extension/udp/UDPHandBackChecks.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "shared/groups/RoutedConnections.h"
#include "shared/runtime/ConnectionLogger.h"
#include "shared/runtime/ResourceCensus.h"
#include "shared/runtime/RoutingGeneration.h"
#include "tests/support/Eventually.h"
#include "tests/support/RuntimeTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace muvelo {
namespace {

// What the composition makes over a graph reaches that graph's parts; a fresh graph built beside it
// has clean parts of its own and, once gone, leaves every part of the other graph as it was.
TEST(ExtensionGraph, WhatTheCompositionMakesOverAGraphReachesItsPartsAndAFreshGraphLeavesThemBe) {
    auto expectOver = [](ExtensionGraph& graph) {
        const ProviderServices provider = ExtensionComposition::providerServices(graph);
        const AppMessageServices messages = ExtensionComposition::appMessageServices(graph);
        EXPECT_EQ(messages.settings, &graph.proxySettings());
        EXPECT_EQ(provider.routingGeneration.get(), &graph.routingGeneration());
        EXPECT_EQ(provider.gate.get(), &graph.servingGate());
        EXPECT_EQ(provider.systemProxyEndpoints.get(), &graph.systemProxyEndpoints());
        EXPECT_EQ(ExtensionComposition::memberProbeServices(graph).pools.get(), &graph.connectorPools());
        EXPECT_EQ(provider.records, &graph.providerRecords());
        EXPECT_EQ(messages.records, &graph.providerRecords());
        EXPECT_EQ(messages.discoveryExpiry, &graph.discoveryExpiry());
        EXPECT_EQ(ExtensionComposition::contentFilterCollaborators(graph).senders, &graph.filterFlowSenders());
        EXPECT_EQ(messages.ruleStore, &graph.ruleStore());
        EXPECT_EQ(provider.udpCarriers, &graph.udpCarriers());
        EXPECT_EQ(provider.routedConnections, &graph.routedConnections());
    };
    ExtensionGraph outer;
    expectOver(outer);
    outer.tcpConnections().tearDown();
    outer.systemProxyEndpoints().set(SystemProxyEndpoints{{{"127.0.0.1", 3128}}, {}});
    outer.discoveryExpiry().schedule(Date::now().addingTimeInterval(3600), []() -> asio::awaitable<void> { co_return; });
    ASSERT_TRUE(outer.fakeIPs().allocate("outer.muvelo.test", {}, std::nullopt, Date::now()));
    outer.observedResolvers().record("192.0.2.53", 53);
    {
        ExtensionGraph fresh;
        expectOver(fresh);
        EXPECT_FALSE(fresh.tcpConnections().isTearingDown());
        EXPECT_EQ(fresh.systemProxyEndpoints().endpoints(), SystemProxyEndpoints{});
        EXPECT_FALSE(fresh.discoveryExpiry().isPending());
        EXPECT_FALSE(fresh.fakeIPs().isMapped("outer.muvelo.test"));
        EXPECT_TRUE(fresh.observedResolvers().snapshot().empty());
    }
    expectOver(outer);
    EXPECT_TRUE(outer.tcpConnections().isTearingDown());
    EXPECT_TRUE(outer.discoveryExpiry().isPending());
    EXPECT_TRUE(outer.fakeIPs().isMapped("outer.muvelo.test"));
    EXPECT_FALSE(outer.observedResolvers().snapshot().empty());
}

// The graph's rule store writes the graph's snapshot, and its cache plans over that store: a fresh
// graph's rules are its own. The content filter made over a graph reads what that graph's store
// published.
TEST(ExtensionGraph, TheRuleStoreWritesTheGraphsOwnSnapshot) {
    const std::string path = "/opt/graph-outer/proxyd";
    ExtensionGraph outer;
    outer.ruleStore().perform([&](RuleStore& store) { store.learnProxyServerPath(path); });
    EXPECT_TRUE(outer.ruleSnapshot().isProxyServerPath(path));
    EXPECT_TRUE(ExtensionComposition::contentFilterCollaborators(outer).isProxyServerPath(path));
    {
        ExtensionGraph fresh;
        EXPECT_FALSE(fresh.ruleSnapshot().isProxyServerPath(path));
        EXPECT_FALSE(ExtensionComposition::contentFilterCollaborators(fresh).isProxyServerPath(path));
    }
    EXPECT_TRUE(outer.ruleSnapshot().isProxyServerPath(path));
}

// The app's switch of the connection log is what the graph's TCP flows read before they build a
// row: both are over the graph's one logging state. A fresh graph's log is on, however the outer
// graph's app set its own.
TEST(ExtensionGraph, TheAppsConnectionLogSwitchIsWhatTheTCPFlowsRowsRead) {
    using platform::runtime::testsupport::blockOn;
    ExtensionGraph outer;
    ConnectionLogger& appsLog = *ExtensionComposition::appMessageServices(outer).connectionLogger;
    ASSERT_EQ(&appsLog, &outer.connectionLogger());
    ASSERT_TRUE(connectionLoggingEnabled(outer.connectionLogger()));
    blockOn(appsLog.setEnabled(false));
    EXPECT_FALSE(connectionLoggingEnabled(outer.connectionLogger()));
    {
        ExtensionGraph fresh;
        EXPECT_TRUE(connectionLoggingEnabled(fresh.connectionLogger()));
    }
    EXPECT_FALSE(connectionLoggingEnabled(outer.connectionLogger()));
}

// The graph's UDP carriers, direct entries' included, send their DNS questions over TCP through the
// forwarder whose channels the app's and the provider's closings close: the graph's one.
TEST(ExtensionGraph, TheUDPCarriersAskThroughTheForwarderTheClosingsReach) {
    ExtensionGraph graph;
    const UDPCarrierSeams& seams = graph.udpCarriers().seams();
    EXPECT_EQ(seams.dnsOverTCP.forwarder, &graph.dnsOverTCP());
    EXPECT_EQ(seams.directEntry.dns.forwarder, &graph.dnsOverTCP());
}

// The provider's clearing at a stop empties the graph's count of declined UDP flows: after it, the
// next report is a whole round away.
TEST(ExtensionGraph, TheProviderClearsTheGraphsDeclinedUDPCount) {
    ExtensionGraph graph;
    UDPDeclineCensus& census = graph.udpDeclineCensus();
    for (std::int64_t i = 1; i < UDPDeclineCensus::reportEvery; ++i) ASSERT_FALSE(census.record("com.declined.app"));
    ExtensionComposition::providerServices(graph).connections->clearDeclinedUDPCensus();
    EXPECT_FALSE(census.record("com.declined.app"));
}

// The content filter made over a graph holds that graph's serving gate and sender table, the ones
// its provider and its flows read; a fresh graph's filter holds the fresh ones.
TEST(ExtensionGraph, TheContentFilterHoldsTheGraphsGateAndSenders) {
    ExtensionGraph outer;
    const auto expectGraphs = [](ExtensionGraph& graph) {
        const MuveloFilterProvider::Collaborators collaborators = ExtensionComposition::contentFilterCollaborators(graph);
        EXPECT_EQ(collaborators.gate, &graph.servingGate());
        EXPECT_EQ(collaborators.senders, &graph.filterFlowSenders());
    };
    expectGraphs(outer);
    {
        ExtensionGraph fresh;
        expectGraphs(fresh);
    }
}

// The interfaces the provider starts following are the ones the graph's direct entries leave by and
// its direct UDP relays bind their peers by, through one dialer.
TEST(ExtensionGraph, TheDirectRelaysReadTheInterfacesTheProviderFollows) {
    ExtensionGraph graph;
    const UDPCarrierSeams& seams = graph.udpCarriers().seams();
    EXPECT_EQ(seams.directEntry.interfaces, &graph.outboundInterfaces());
    ASSERT_NE(seams.direct.dialer, nullptr);
    for (const UDPPeerDialer* dialer :
         {seams.pump.directRelay.dialer, seams.dnsOverTCP.relay.dialer, seams.directEntry.dns.relay.dialer})
        EXPECT_EQ(dialer, seams.direct.dialer);
}

// A graph waits for the tasks the composition started for it before its parts go, and takes no
// more once it is going.
TEST(ExtensionGraph, ItsTasksEndBeforeItsPartsGoAndNoneStartsAfter) {
    using ExtensionComposition::detail::CompositionTasks;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> ended{false};
    std::atomic<bool> running{false};
    auto graph = std::make_unique<ExtensionGraph>();
    const std::shared_ptr<CompositionTasks> tasks = graph->tasks();
    ASSERT_TRUE(tasks->spawn([&]() -> asio::awaitable<void> {
        running = true;
        // Blocks a shared thread on purpose: the graph's going must wait for this task.
        released.wait();
        ended = true;
        co_return;
    }));
    while (!running) std::this_thread::yield();
    auto going = std::async(std::launch::async, [&graph] { graph.reset(); });
    // Closed at once: a task started now does not run.
    while (tasks->spawn([]() -> asio::awaitable<void> { co_return; })) std::this_thread::yield();
    EXPECT_FALSE(ended);
    release.set_value();
    going.get();
    EXPECT_TRUE(ended);
    EXPECT_FALSE(tasks->spawn([]() -> asio::awaitable<void> { co_return; })) << "held past the graph's life";
}

// A task counts as the graph's until what its body captured is gone, so that the graph's parts
// outlive the body's last reach of them.
TEST(ExtensionGraph, ATasksBodyIsGoneBeforeItsGraphGoes) {
    using ExtensionComposition::detail::CompositionTasks;
    struct Capture {
        std::shared_future<void> released;
        std::atomic<bool>* going = nullptr;
        Capture(std::shared_future<void> r, std::atomic<bool>* g) : released(std::move(r)), going(g) {}
        Capture(Capture&& other) noexcept : released(other.released), going(std::exchange(other.going, nullptr)) {}
        ~Capture() {
            if (!going) return;
            *going = true;
            released.wait();
        }
    };
    std::promise<void> release;
    std::atomic<bool> captureGoing{false};
    auto graph = std::make_unique<ExtensionGraph>();
    ASSERT_TRUE(graph->tasks()->spawn(
        [capture = Capture(release.get_future().share(), &captureGoing)]() -> asio::awaitable<void> { co_return; }));
    while (!captureGoing) std::this_thread::yield();
    auto going = std::async(std::launch::async, [&graph] { graph.reset(); });
    // Generous: the graph must not go while the capture's destructor runs, however long that is.
    EXPECT_EQ(going.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    release.set_value();
    going.get();
}

// A bounded drain gives up on a task that does not end and says so (MuveloCore then leaves it to
// the stopped executors); the graph takes no task after it.
TEST(ExtensionGraph, ABoundedDrainGivesUpOnATaskThatDoesNotEnd) {
    using ExtensionComposition::detail::CompositionTasks;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> running{false};
    ExtensionGraph graph;
    const std::shared_ptr<CompositionTasks> tasks = graph.tasks();
    ASSERT_TRUE(tasks->spawn([&running, released]() -> asio::awaitable<void> {
        running = true;
        released.wait();
        co_return;
    }));
    while (!running) std::this_thread::yield();
    EXPECT_FALSE(graph.drain(std::chrono::milliseconds(1)));
    EXPECT_FALSE(tasks->spawn([]() -> asio::awaitable<void> { co_return; }));
    release.set_value();
    EXPECT_TRUE(graph.drain());
}

// The provider's census reports are of the graph its services were made over: a graph built beside
// another reports its own counts, and the outer graph's reports are the outer counts again.
TEST(ExtensionGraph, TheProvidersCensusReportsCountTheGraphsOwnFlows) {
    platform::log::testing::LogCapture logs("info");
    auto reportedHandlers = [&](ExtensionGraph& graph, const std::string& reason) {
        ExtensionComposition::providerServices(graph).reports->censusReport(reason);
        std::optional<std::string> line;
        testsupport::eventually([&] {
            for (const auto& text : logs.texts())
                if (text.starts_with("Resource census (" + reason + "): ")) line = text;
            return line.has_value();
        });
        return line;
    };
    auto expectHandlers = [&](ExtensionGraph& graph, const std::string& reason, int count) {
        const auto line = reportedHandlers(graph, reason);
        ASSERT_TRUE(line) << reason;
        EXPECT_NE(line->find(" tcpHandlers=" + std::to_string(count) + " "), std::string::npos) << *line;
    };
    ExtensionGraph outer;
    for (int i = 0; i < 2; ++i) outer.resourceCensus().increment(ResourceCensus::Gauge::tcpHandlers);
    {
        ExtensionGraph fresh;
        for (int i = 0; i < 5; ++i) fresh.resourceCensus().increment(ResourceCensus::Gauge::tcpHandlers);
        expectHandlers(fresh, "fresh graph", 5);
    }
    expectHandlers(outer, "outer graph", 2);
}

// The graph's routed relays are the ones its rule store reconsiders when the rules are replaced and
// the ones its provider forgets: a relay that joined the outer graph is none of a fresh graph's.
TEST(ExtensionGraph, TheRuleStoreReconsidersTheRelaysThatJoinedTheGraph) {
    struct Relay final : RoutedConnection {
        std::atomic<int> reconsidered{0};
        void reconsider() override { ++reconsidered; }
        std::optional<ProxyGroupPassage> passage() const override { return std::nullopt; }
        void interrupt(const std::string&) override {}
    };
    auto replaceRules = [](ExtensionGraph& graph) {
        graph.ruleStore().perform([](RuleStore& store) { store.replaceConfiguration(RoutingConfiguration{}); });
    };
    ExtensionGraph outer;
    const auto relay = std::make_shared<Relay>();
    outer.routedConnections().registerConnection(relay, std::nullopt, std::nullopt);
    {
        ExtensionGraph fresh;
        replaceRules(fresh);
        EXPECT_EQ(relay->reconsidered.load(), 0);
        EXPECT_EQ(ExtensionComposition::providerServices(fresh).routedConnections, &fresh.routedConnections());
    }
    replaceRules(outer);
    EXPECT_EQ(relay->reconsidered.load(), 1);
    EXPECT_EQ(ExtensionComposition::providerServices(outer).routedConnections, &outer.routedConnections());
    outer.routedConnections().reset();
}

} // namespace
} // namespace muvelo
