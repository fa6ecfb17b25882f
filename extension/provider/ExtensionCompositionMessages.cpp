// The app's messages over the live extension: a graph's parts, the transport check and
// own-connection probe over the connector, the packet-filter reader.

#include "extension/connector/ProxyConnector.h"
#include "extension/identity/ProxyServingGate.h"
#include "extension/provider/AppMessageDispatch.h"
#include "extension/provider/DiscoveryExpiry.h"
#include "extension/provider/ExtensionComposition.h"
#include "extension/provider/ExtensionGraph.h"
#include "extension/provider/PacketFilterReader.h"
#include "extension/provider/ProviderRecords.h"
#include "extension/provider/detail/CompositionFlowPath.h"
#include "extension/provider/detail/CompositionTasks.h"
#include "extension/rules/ProxySettingsStore.h"
#include "extension/rules/RuleStore.h"
#include "platform/net/ConnectionAwait.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/Timer.h"
#include "shared/groups/ProxyGroupTester.h"
#include "shared/ipc/ReadableErrorText.h"
#include "shared/runtime/ConnectionLogger.h"
#include "shared/runtime/ExtensionEventLogger.h"
#include "shared/runtime/TrafficStats.h"
#include "shared/traffic/ProxyHealthTrackers.h"
#include "shared/traffic/TrafficLedger.h"
#include "shared/transport/ProxyTransportConnection.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <string>

namespace muvelo {

namespace {

namespace rt = platform::runtime;
using ExtensionComposition::detail::CompositionTasks;
namespace net = platform::net;

// A front proxy on the way is reached within `frontTimeouts`, read once for the check, on `pools`, whose
// client identities the check's own TLS builds through.
asio::awaitable<ProxyTransportCheckOutcome> liveTransportCheck(ProxyProfileDTO proxy, double timeout,
                                                               TimeoutSettings frontTimeouts,
                                                               std::shared_ptr<ProxyConnectorPools> pools) {
    // Stays null when the handshake completes, so classify is handed either null or the caught
    // exception. The check therefore ends with an outcome in both cases and does not throw the
    // handshake's failure at the app's message.
    std::exception_ptr failure;
    try {
        // The pools are dereferenced for the dialer and asked again for the identities, so the
        // coroutine takes its own share by value. That share lives in the coroutine's frame and
        // keeps both usable for the whole await.
        co_await ProxyTransportConnection::checkHandshake(ProxyTransportEndpoint(proxy), timeout,
                                                          ProxyConnector::frontDialer(frontTimeouts, *pools),
                                                          pools->tlsIdentities());
    } catch (...) {
        failure = std::current_exception();
    }
    co_return ProxyTransportCheckOutcome::classify(failure);
}

// The app's latency test of one proxy is a member test through it, end to end.
asio::awaitable<ProxyGroupTestResult> liveLatencyMeasure(ProxyGroupProbe::Services probing, ProxyProfileDTO proxy,
                                                         std::string url, double timeout) {
    // The URL is parsed before the proxy is touched. One that does not parse ends as a result with
    // a failure, a detail and a time, the same shape a failed probe has, so the caller needs no
    // second error path.
    auto target = URLTestExchange::Target::fromURL(url);
    if (!target) {
        ProxyGroupTestResult result;
        result.failure = ProxyGroupTestFailure::other;
        result.detail = "the test URL is not an http or https URL with a host";
        result.testedAt = Date::now();
        co_return result;
    }
    co_return co_await ProxyGroupProbe::probe(ProxyGroupProbe::Way(std::move(proxy)), std::move(*target), timeout,
                                              probing);
}

} // namespace

// The plain pointers are borrowed from the graph, so these services must not be used once the
// graph has ended. Building them starts no work: the closures act only when a message calls them,
// which also lets the unset-hook check build a set just to look at it.
AppMessageServices ExtensionComposition::appMessageServices(ExtensionGraph& graph) {
    AppMessageServices services;
    services.records = &graph.providerRecords();
    services.ruleStore = &graph.ruleStore();
    services.gate = &graph.servingGate();
    services.settings = &graph.proxySettings();
    services.connectionLogger = &graph.connectionLogger();
    services.eventLogger = &graph.extensionEvents();
    services.trafficStats = &graph.trafficStats();
    services.ledger = &graph.trafficLedger();
    services.deliveryHealth = &graph.proxyHealth().delivery;
    services.groupTester = graph.groupTester().get();
    services.discoveryExpiry = &graph.discoveryExpiry();
    services.clearPendingFlows = [&pending = graph.pendingFlows()] { pending.clear(); };
    // The forwarder is held weakly, so a waiting set of services does not prolong its life, while
    // the tasks are shared because the closing runs on them.
    services.closeDNSChannels = [tasks = graph.tasks(), forwarder = std::weak_ptr(graph.dnsOverTCPOwner())] {
        detail::closeDNSChannels(*tasks, forwarder);
    };
    services.packetFilterLines = [] { return packetFilterReport(); };
    // The settings pointer is copied from the services, so it has to be assigned above this line.
    // Timeouts are read when a check is asked for: a change made after these services were built
    // still counts for the next check, but not for one already running.
    services.checkTransport = [settings = services.settings, pools = graph.connectorPoolsOwner()](ProxyProfileDTO proxy,
                                                                                                  double timeout) {
        return liveTransportCheck(std::move(proxy), timeout, settings->settingsNow().timeouts, pools);
    };
    // The probe's services are made anew from the graph on each call, so this closure needs the
    // graph itself to be alive, unlike the transport check, which carries its own share of the
    // pools.
    services.measureLatency = [&graph](ProxyProfileDTO proxy, std::string url, double timeout) {
        return liveLatencyMeasure(memberProbeServices(graph), std::move(proxy), std::move(url), timeout);
    };
    services.ownConnectionProber = std::make_shared<NWConnectionProber>();
    // An empty list leaves the services' own default targets in place; it does not mean that
    // nothing is probed.
    if (!graph.ownProbeTargets().empty()) services.ownConnectionProbeTargets = graph.ownProbeTargets();
    return services;
}

} // namespace muvelo
