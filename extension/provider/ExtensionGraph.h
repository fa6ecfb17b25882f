#pragma once

// The extension's object graph, owned by one object: MuveloCore's main builds it before anything
// else and tears it down last, after the executors have stopped; a test builds a fresh one instead
// of putting process-wide state back by hand. Parts are made in dependency order and destroyed in
// reverse. While the graph lives, each part is installed where its module's shared() looks first,
// so code that still calls shared() reaches the graph's part.

#include "platform/runtime/Installed.h"

#include <memory>

namespace muvelo {

class AlwaysRealIPDomains;
class AnyTLSSessionPool;
class DiscoveryExpiry;
class ProviderRecords;
class ProxyServingGate;
class ProxySettingsStore;
class SystemProxyEndpointsInForce;
class TCPConnectionRegistry;
class WakeWindow;

namespace ExtensionComposition::detail {
class FlowPath;
}

class ExtensionGraph {
public:
    ExtensionGraph();
    ~ExtensionGraph();
    ExtensionGraph(const ExtensionGraph&) = delete;
    ExtensionGraph& operator=(const ExtensionGraph&) = delete;

    // The graph most recently built and still alive, if any.
    static ExtensionGraph* current() noexcept;

    // The proxy settings in force and the names that always resolve for real.
    ProxySettingsStore& proxySettings();
    AlwaysRealIPDomains& alwaysRealIPDomains();
    // The serving session's gate.
    ProxyServingGate& servingGate();
    // TCP: the relays' upstream connections and the system-proxy endpoints in force.
    TCPConnectionRegistry& tcpConnections();
    SystemProxyEndpointsInForce& systemProxyEndpoints();
    // The connector's pool of AnyTLS sessions.
    AnyTLSSessionPool& anyTLSSessions();
    // The provider's start and stop records, and the window after a wake.
    ProviderRecords& providerRecords();
    WakeWindow& wakeWindow();
    // The scheduled end of discovery mode.
    DiscoveryExpiry& discoveryExpiry();
    // The composition's flow path (the decision engine, the relay and the handlers' seams), made at
    // the first flow: it reaches the rule store, which comes up with the provider. It goes first.
    ExtensionComposition::detail::FlowPath& flowPath();

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
    // Last: the graph is current only once whole, and stops being current before its parts go.
    platform::runtime::InstalledSlot<ExtensionGraph>::Installation installation_{*this};
};

} // namespace muvelo
