#include "extension/connector/AnyTLSSessionPool.h"
#include "extension/dns/AlwaysRealIPDomains.h"
#include "extension/identity/ProxyServingGate.h"
#include "extension/provider/DiscoveryExpiry.h"
#include "extension/provider/ExtensionGraph.h"
#include "extension/provider/ProviderRecords.h"
#include "extension/provider/WakeWindow.h"
#include "extension/provider/detail/CompositionFlowPath.h"
#include "extension/rules/ProxySettingsStore.h"
#include "extension/tcp/SystemProxyEndpointsInForce.h"
#include "extension/tcp/TCPConnectionRegistry.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

// Every part of a live graph is what its module's shared() hands out; a fresh graph built inside it
// takes over with clean parts and, once gone, gives every part of the outer graph back as it was;
// with no graph left, shared() is the module's own instance again.
TEST(ExtensionGraph, EveryPartIsWhatSharedHandsOutAndAFreshGraphGivesItBack) {
    auto& ownRegistry = TCPConnectionRegistry::shared();
    auto expectInstalled = [](ExtensionGraph& graph) {
        EXPECT_EQ(ExtensionGraph::current(), &graph);
        EXPECT_EQ(&ProxySettingsStore::shared(), &graph.proxySettings());
        EXPECT_EQ(&AlwaysRealIPDomains::shared(), &graph.alwaysRealIPDomains());
        EXPECT_EQ(&ProxyServingGate::shared(), &graph.servingGate());
        EXPECT_EQ(&TCPConnectionRegistry::shared(), &graph.tcpConnections());
        EXPECT_EQ(&SystemProxyEndpointsInForce::shared(), &graph.systemProxyEndpoints());
        EXPECT_EQ(&AnyTLSSessionPool::shared(), &graph.anyTLSSessions());
        EXPECT_EQ(&ProviderRecords::shared(), &graph.providerRecords());
        EXPECT_EQ(&WakeWindow::shared(), &graph.wakeWindow());
        EXPECT_EQ(&DiscoveryExpiry::shared(), &graph.discoveryExpiry());
    };
    {
        ExtensionGraph outer;
        expectInstalled(outer);
        outer.tcpConnections().tearDown();
        outer.systemProxyEndpoints().set(SystemProxyEndpoints{{{"127.0.0.1", 3128}}, {}});
        outer.discoveryExpiry().schedule(Date::now().addingTimeInterval(3600), []() -> asio::awaitable<void> { co_return; });
        {
            ExtensionGraph fresh;
            expectInstalled(fresh);
            EXPECT_FALSE(TCPConnectionRegistry::shared().isTearingDown());
            EXPECT_EQ(SystemProxyEndpointsInForce::shared().endpoints(), SystemProxyEndpoints{});
            EXPECT_FALSE(DiscoveryExpiry::shared().isPending());
        }
        expectInstalled(outer);
        EXPECT_TRUE(TCPConnectionRegistry::shared().isTearingDown());
        EXPECT_TRUE(DiscoveryExpiry::shared().isPending());
    }
    EXPECT_EQ(ExtensionGraph::current(), nullptr);
    EXPECT_EQ(&TCPConnectionRegistry::shared(), &ownRegistry);
    EXPECT_FALSE(ownRegistry.isTearingDown());
}

// The flow path is the graph's own: a fresh graph's flows go through a fresh one, and the outer
// graph's comes back once the fresh graph is gone.
TEST(ExtensionGraph, TheFlowPathIsTheCurrentGraphsOwn) {
    using ExtensionComposition::detail::flowPath;
    ExtensionGraph outer;
    auto* outerPath = &flowPath();
    EXPECT_EQ(outerPath, &outer.flowPath());
    {
        ExtensionGraph fresh;
        EXPECT_EQ(&flowPath(), &fresh.flowPath());
        EXPECT_NE(&fresh.flowPath(), outerPath);
    }
    EXPECT_EQ(&flowPath(), outerPath);
}

} // namespace
} // namespace muvelo
