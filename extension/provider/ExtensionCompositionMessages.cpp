// The app's messages over the live extension: its process-wide instances, the transport check and
// own-connection probe over the connector, the packet-filter reader.

#include "extension/connector/ProxyConnector.h"
#include "extension/identity/ProxyServingGate.h"
#include "extension/provider/AppMessageDispatch.h"
#include "extension/provider/DiscoveryExpiry.h"
#include "extension/provider/ExtensionComposition.h"
#include "extension/provider/PacketFilterReader.h"
#include "extension/provider/ProviderRecords.h"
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
#include "shared/traffic/ProxyDeliveryHealthTracker.h"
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
namespace net = platform::net;

asio::awaitable<ProxyTransportCheckOutcome> liveTransportCheck(ProxyProfileDTO proxy, double timeout) {
    std::exception_ptr failure;
    try {
        co_await ProxyTransportConnection::checkHandshake(ProxyTransportEndpoint(proxy), timeout);
    } catch (...) {
        failure = std::current_exception();
    }
    co_return ProxyTransportCheckOutcome::classify(failure);
}

struct URLTarget {
    std::string host;
    std::uint16_t port = 80;
    std::string path = "/";
    bool usesTLS = false;
};

// The handler has checked the URL's form already.
URLTarget urlTarget(const std::string& url) {
    URLTarget target;
    const auto colon = url.find("://");
    std::string scheme = url.substr(0, colon);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    target.usesTLS = scheme == "https";
    target.port = target.usesTLS ? 443 : 80;
    std::string rest = url.substr(colon + 3);
    const auto pathStart = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, pathStart);
    if (pathStart != std::string::npos) {
        std::string path = rest.substr(pathStart);
        path = path.substr(0, path.find('#'));
        target.path = path.empty() || path.front() != '/' ? "/" + path : path;
    }
    if (const auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        target.host = authority.substr(1, close - 1);
        if (close + 2 <= authority.size() && close + 1 < authority.size()) target.port = std::stoi(authority.substr(close + 2));
    } else if (const auto c = authority.rfind(':'); c != std::string::npos) {
        target.host = authority.substr(0, c);
        target.port = static_cast<std::uint16_t>(std::stoi(authority.substr(c + 1)));
    } else {
        target.host = authority;
    }
    return target;
}

ProxyGroupTestFailure latencyFailure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ProxyConnectorError&) {
        return ProxyGroupTestFailure::unreachable;
    } catch (...) {
        return ProxyGroupTestFailure::other;
    }
}

// Least version of the latency test until the group tester's probe serves it: the time until the
// proxy's tunnel to the test host stands and, for an http URL, the first answer to a request on it.
asio::awaitable<ProxyGroupTestResult> liveLatencyMeasure(ProxyProfileDTO proxy, std::string url, double timeout) {
    const URLTarget target = urlTarget(url);
    rt::Clock& clock = rt::Clock::system();
    const auto start = clock.uptimeNow();
    ProxyGroupTestResult result;
    std::exception_ptr failure;
    std::shared_ptr<net::Connection> connection;
    rt::Timer deadline;
    try {
        TimeoutSettings timeouts;
        timeouts.tcpConnectTimeout = timeout;
        timeouts.socks5HandshakeTimeout = timeout;
        auto established = co_await ProxyConnector::connect(proxy, target.host, target.port, timeouts);
        connection = established.connection;
        if (!target.usesTLS && established.receivedAhead.empty()) {
            const double left = timeout - std::chrono::duration<double>(clock.uptimeNow() - start).count();
            deadline = rt::Timer::once(rt::Executor::shared().executor(), rt::Seconds(std::max(0.0, left)),
                                       [connection] { connection->cancel(); });
            const std::string request = "HEAD " + target.path + " HTTP/1.1\r\nHost: " + target.host +
                                        "\r\nUser-Agent: Muvelo\r\nConnection: close\r\n\r\n";
            co_await net::sendContent(*connection, Bytes(request.begin(), request.end()), net::ContentContext::defaultMessage,
                                      false);
            auto answer = co_await net::receiveContent(*connection, 1, 4096);
            if (!answer.data || answer.data->empty()) throw std::runtime_error("the server closed without answering");
        }
    } catch (...) {
        failure = std::current_exception();
    }
    deadline.cancel();
    if (connection) connection->cancel();
    const double seconds = std::chrono::duration<double>(clock.uptimeNow() - start).count();
    const auto milliseconds = static_cast<std::int64_t>(std::llround(seconds * 1000));
    result.testedAt = Date::now();
    if (failure) {
        result.failure = seconds >= timeout ? ProxyGroupTestFailure::timedOut : latencyFailure(failure);
        result.detail = readableErrorText(failure);
    } else if (seconds > timeout) {
        result.failure = ProxyGroupTestFailure::timedOut;
        result.detail = "answered after " + std::to_string(milliseconds) + " ms, past the group's timeout";
    } else {
        result.milliseconds = milliseconds;
    }
    co_return result;
}

} // namespace

AppMessageServices ExtensionComposition::appMessageServices() {
    AppMessageServices services;
    services.records = &ProviderRecords::shared();
    services.ruleStore = &ruleStore();
    services.gate = &ProxyServingGate::shared();
    services.settings = &ProxySettingsStore::shared();
    services.connectionLogger = &ConnectionLogger::shared();
    services.eventLogger = &ExtensionEventLogger::shared();
    services.trafficStats = &TrafficStats::shared();
    services.ledger = &TrafficLedger::shared();
    services.deliveryHealth = &ProxyDeliveryHealthTracker::shared();
    services.groupTester = &ProxyGroupTester::shared();
    services.discoveryExpiry = &DiscoveryExpiry::shared();
    services.clearPendingFlows = [] { pendingFlowsCache().clear(); };
    services.closeDNSChannels = [] {
        rt::Task<>::spawn(rt::Executor::shared().executor(),
                          []() -> asio::awaitable<void> { co_await DNSOverTCPForwarder::shared().closeAllChannels(); });
    };
    services.packetFilterLines = [] { return packetFilterReport(); };
    services.checkTransport = liveTransportCheck;
    services.measureLatency = liveLatencyMeasure;
    services.ownConnectionProber = std::make_shared<NWConnectionProber>();
    return services;
}

} // namespace muvelo
