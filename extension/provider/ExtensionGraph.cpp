#include "extension/provider/ExtensionGraph.h"

#include "extension/connector/AnyTLSSessionPool.h"
#include "extension/dns/AlwaysRealIPDomains.h"
#include "extension/identity/ProxyServingGate.h"
#include "extension/provider/DiscoveryExpiry.h"
#include "extension/provider/ProviderRecords.h"
#include "extension/provider/WakeWindow.h"
#include "extension/provider/detail/CompositionFlowPath.h"
#include "extension/rules/ProxySettingsStore.h"
#include "extension/tcp/SystemProxyEndpointsInForce.h"
#include "extension/tcp/TCPConnectionRegistry.h"
#include "platform/runtime/Installed.h"

#include <mutex>

namespace muvelo {

using platform::runtime::InstalledInstance;
using platform::runtime::InstalledSlot;

// Declaration order is construction order: a part comes after what it reaches. Members go in
// reverse, each taken out of its slot before it is destroyed.
struct ExtensionGraph::Parts {
    InstalledInstance<ProxySettingsStore> proxySettings;
    InstalledInstance<AlwaysRealIPDomains> alwaysRealIPDomains;
    InstalledInstance<ProxyServingGate> servingGate;
    InstalledInstance<TCPConnectionRegistry> tcpConnections;
    InstalledInstance<SystemProxyEndpointsInForce> systemProxyEndpoints;
    InstalledInstance<AnyTLSSessionPool> anyTLSSessions{AnyTLSSessionPool::proxyLog()};
    InstalledInstance<ProviderRecords> providerRecords;
    InstalledInstance<WakeWindow> wakeWindow{WakeWindow::uptime()};
    InstalledInstance<DiscoveryExpiry> discoveryExpiry;
    // Last, so first to go: what the flow path's objects hold by reference lives on until they are
    // gone. Made at the first flow (once the rule store is up), not with the graph.
    std::once_flag flowPathMade;
    std::unique_ptr<ExtensionComposition::detail::FlowPath> flowPath;
    // Not yet parts (each still made on first use inside its module or the composition, never
    // freed):
    // - the rule store with its snapshot and the pending-flow cache, which join together: the
    //   cache's teardown waits for background refreshes the stopped executors never run, so the
    //   exit order has to drain them first;
    // - what other made-once objects of the composition (the direct resolver's live environment,
    //   the DNS-over-TCP forwarder, the UDP carriers) hold by reference from their first use: the
    //   fake-address table, the observed resolvers, the destination attributions. They join with
    //   those objects; before that, a test's fresh graph that was the first to be seen would leave
    //   them pointing at its freed parts;
    // - the identity sources, the wake observer, the DNS-over-TCP forwarder, and the UDP
    //   path's decline census (its place is after the TCP registry, with the UDP parts).
};

ExtensionGraph::ExtensionGraph() : parts_(std::make_unique<Parts>()) {}

ExtensionGraph::~ExtensionGraph() = default;

ExtensionGraph* ExtensionGraph::current() noexcept { return InstalledSlot<ExtensionGraph>::current(); }

ProxySettingsStore& ExtensionGraph::proxySettings() { return *parts_->proxySettings; }
AlwaysRealIPDomains& ExtensionGraph::alwaysRealIPDomains() { return *parts_->alwaysRealIPDomains; }
ProxyServingGate& ExtensionGraph::servingGate() { return *parts_->servingGate; }
TCPConnectionRegistry& ExtensionGraph::tcpConnections() { return *parts_->tcpConnections; }
SystemProxyEndpointsInForce& ExtensionGraph::systemProxyEndpoints() { return *parts_->systemProxyEndpoints; }
AnyTLSSessionPool& ExtensionGraph::anyTLSSessions() { return *parts_->anyTLSSessions; }
ProviderRecords& ExtensionGraph::providerRecords() { return *parts_->providerRecords; }
WakeWindow& ExtensionGraph::wakeWindow() { return *parts_->wakeWindow; }
DiscoveryExpiry& ExtensionGraph::discoveryExpiry() { return *parts_->discoveryExpiry; }

ExtensionComposition::detail::FlowPath& ExtensionGraph::flowPath() {
    std::call_once(parts_->flowPathMade, [this] { parts_->flowPath = std::make_unique<ExtensionComposition::detail::FlowPath>(); });
    return *parts_->flowPath;
}

} // namespace muvelo
