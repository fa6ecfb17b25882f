#include "extension/tcp/SystemProxyFlowHandler.h"

#include "extension/connector/ProxyConnector.h"
#include "extension/tcp/AppFlowIO.h"
#include "extension/tcp/BidirectionalPump.h"
#include "extension/tcp/FlowClose.h"
#include "extension/tcp/PendingFlowRead.h"
#include "extension/tcp/TCPConnectionRegistry.h"
#include "platform/net/ConnectionAwait.h"
#include "platform/net/Endpoint.h"
#include "shared/logging/PubLog.h"
#include "shared/transport/DeadlineRace.h"
#include "shared/transport/DomainNameText.h"
#include "shared/transport/InboundProxyHandshake.h"

#include <charconv>
#include <exception>

namespace muvelo {

namespace {

std::string systemProxyFailureText(SystemProxyFlowHandler::HandOnFailure::Kind kind) {
    using Kind = SystemProxyFlowHandler::HandOnFailure::Kind;
    switch (kind) {
    case Kind::noAcceptableMethod: return "the proxy accepts none of the methods the app offered";
    case Kind::authenticationRefused: return "the proxy refused the app's username and password";
    case Kind::closed: return "the proxy closed the connection";
    case Kind::timedOut: return "the proxy did not answer within 10 s";
    }
    return "the proxy failed";
}

std::optional<std::uint16_t> systemProxyPort(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

void systemProxyInfo(const std::function<std::string()>& text) {
    const auto& log = PubLog::flow();
    if (log.isEnabled(LogLevel::info)) log.info(text());
}

asio::awaitable<Bytes> systemProxyReceiveExactly(std::shared_ptr<platform::net::Connection> connection,
                                                 std::size_t count) {
    auto received = co_await platform::net::receiveContent(*connection, count, count);
    if (!received.data || received.data->size() != count) {
        throw SystemProxyFlowHandler::HandOnFailure(SystemProxyFlowHandler::HandOnFailure::Kind::closed);
    }
    co_return std::move(*received.data);
}

asio::awaitable<void> systemProxySend(std::shared_ptr<platform::net::Connection> connection, Bytes bytes) {
    co_await platform::net::sendContent(*connection, std::move(bytes), platform::net::ContentContext::defaultMessage,
                                        true);
}

// Unregisters the hand-on's connection on every way out.
struct SystemProxyRegistration {
    TCPConnectionRegistry* registry;
    std::shared_ptr<platform::net::Connection> connection;
    SystemProxyRegistration(TCPConnectionRegistry* r, std::shared_ptr<platform::net::Connection> c)
        : registry(r), connection(std::move(c)) {
        if (registry) registry->registerConnection(connection);
    }
    ~SystemProxyRegistration() {
        if (registry) registry->unregisterConnection(connection);
    }
    SystemProxyRegistration(const SystemProxyRegistration&) = delete;
    SystemProxyRegistration& operator=(const SystemProxyRegistration&) = delete;
};

} // namespace

SystemProxyFlowHandler::HandOnFailure::HandOnFailure(Kind kind)
    : std::runtime_error(systemProxyFailureText(kind)), kind_(kind) {}

SystemProxyFlowHandler::Environment SystemProxyFlowHandler::Environment::live() {
    Environment environment;
    environment.makeConnection = [](const std::string& host, std::uint16_t port) {
        return ProxyConnector::makeTCPConnection(host, port, std::nullopt);
    };
    environment.waitUntilReady = [](std::shared_ptr<platform::net::Connection> connection,
                                    double timeout) -> asio::awaitable<void> {
        co_await ProxyConnector::waitUntilReady(std::move(connection), std::nullopt, false, timeout);
    };
    return environment;
}

SystemProxyFlowHandler::SystemProxyFlowHandler(TCPFlow flow, std::string proxyHost, std::uint16_t proxyPort,
                                               std::string bundleID, Environment environment)
    : flow_(std::move(flow)), proxyHost_(std::move(proxyHost)), proxyPort_(proxyPort), bundleID_(std::move(bundleID)),
      environment_(std::move(environment)) {}

std::optional<SystemProxyFlowHandler> SystemProxyFlowHandler::make(TCPFlow flow, std::string bundleID,
                                                                   Environment environment) {
    if (!flow) return std::nullopt;
    const auto endpoint = flow->remoteEndpoint();
    const auto port = systemProxyPort(endpoint.port);
    if (!port || endpoint.hostname.empty()) return std::nullopt;
    return SystemProxyFlowHandler(std::move(flow), endpoint.hostname, *port, std::move(bundleID),
                                  std::move(environment));
}

std::string SystemProxyFlowHandler::endpointText() const {
    if (proxyHost_.find(':') != std::string::npos) return "[" + proxyHost_ + "]:" + std::to_string(proxyPort_);
    return proxyHost_ + ":" + std::to_string(proxyPort_);
}

std::string SystemProxyFlowHandler::linePrefix() const { return "[" + bundleID_ + "] System proxy " + endpointText(); }

void SystemProxyFlowHandler::closeQuietly() const {
    flow_->closeRead(std::nullopt);
    flow_->closeWrite(std::nullopt);
}

asio::awaitable<std::optional<InboundProxyRequest>> SystemProxyFlowHandler::readProxyRequest() {
    auto& clock = *environment_.clock;
    std::exception_ptr openError;
    try {
        co_await openAppFlowWithin(flow_, environment_.handshakeDeadline, clock);
    } catch (...) {
        openError = std::current_exception();
    }
    if (openError) {
        systemProxyInfo([&] { return linePrefix() + ": the flow could not be opened: " + flowErrorText(openError); });
        closeQuietly();
        co_return std::nullopt;
    }

    InboundProxyHandshake handshake;
    const auto deadline = clock.uptimeNow() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                  environment_.handshakeDeadline);
    for (;;) {
        const platform::runtime::Seconds left = deadline - clock.uptimeNow();
        if (left.count() <= 0) {
            const auto& log = PubLog::flow();
            if (log.isEnabled(LogLevel::debug)) {
                log.debug(linePrefix() + ": asked nothing within " +
                          std::to_string(static_cast<long long>(environment_.handshakeDeadline.count())) +
                          " s \u2014 closed");
            }
            closeQuietly();
            co_return std::nullopt;
        }
        auto read = PendingFlowRead::create();
        flow_->readData([read](std::optional<Bytes> data, std::optional<platform::provider::ProviderError> error) {
            read->deliver(std::move(data), std::move(error));
        });
        auto outcome = co_await read->outcome(left, clock);
        const Bytes* data = outcome ? std::get_if<Bytes>(&*outcome) : nullptr;
        if (!data || data->empty()) {
            closeQuietly();
            co_return std::nullopt;
        }
        auto progress = handshake.feed(*data);
        if (!progress.reply.empty()) {
            bool written = true;
            try {
                co_await writeAppFlow(flow_, std::move(progress.reply));
            } catch (...) {
                written = false;
            }
            if (!written) {
                closeQuietly();
                co_return std::nullopt;
            }
        }
        using Outcome = InboundProxyHandshake::Outcome;
        if (auto* request = std::get_if<Outcome::Request>(&progress.outcome.value)) co_return std::move(request->_0);
        if (auto* refusal = std::get_if<Outcome::Refuse>(&progress.outcome.value)) {
            systemProxyInfo([&] { return linePrefix() + ": " + refusal->reason + " \u2014 refused"; });
            if (refusal->reply) {
                try {
                    co_await writeAppFlow(flow_, std::move(*refusal->reply));
                } catch (...) {
                }
            }
            closeQuietly();
            co_return std::nullopt;
        }
    }
}

asio::awaitable<void> SystemProxyFlowHandler::replay(const InboundProxyRequest::Exchange& exchange,
                                                     std::shared_ptr<platform::net::Connection> connection) const {
    using Failure = HandOnFailure::Kind;
    if (const auto* http = std::get_if<InboundProxyRequest::HTTPExchange>(&exchange)) {
        co_await systemProxySend(connection, http->_0);
        co_return;
    }
    const auto& socks = std::get<InboundProxyRequest::SOCKS5Exchange>(exchange);
    Bytes request = socks.request;
    request.insert(request.end(), socks.trailing.begin(), socks.trailing.end());
    co_await systemProxySend(connection, socks.greeting);
    const Bytes choice = co_await systemProxyReceiveExactly(connection, 2);
    if (choice[1] == 0x00) {
        co_await systemProxySend(connection, std::move(request));
        co_return;
    }
    if (choice[1] != 0x02 || !socks.authentication) throw HandOnFailure(Failure::noAcceptableMethod);
    co_await systemProxySend(connection, *socks.authentication);
    const Bytes status = co_await systemProxyReceiveExactly(connection, 2);
    if (status[1] != 0x00) throw HandOnFailure(Failure::authenticationRefused);
    co_await systemProxySend(connection, std::move(request));
}

asio::awaitable<void> SystemProxyFlowHandler::relay(std::shared_ptr<platform::net::Connection> connection) const {
    auto pump = BidirectionalPump::create(flow_, std::move(connection), bundleID_, {}, platform::runtime::Seconds(60),
                                          *environment_.clock, nullptr,
                                          {.census = environment_.census, .connections = environment_.connections});
    if (environment_.departureWatch) pump->setDepartureWatch(environment_.departureWatch);
    co_await pump->runToEnd();
}

asio::awaitable<void> SystemProxyFlowHandler::handOn(InboundProxyRequest request, RelayRoute) {
    auto connection = environment_.makeConnection(proxyHost_, proxyPort_);
    SystemProxyRegistration registration(environment_.connections, connection);
    const double timeout = environment_.handOnTimeout.count();
    std::function<void()> cancelConnection = [connection] { connection->cancel(); };
    std::function<asio::awaitable<void>()> connectAndReplay = [this, connection, timeout,
                                                               exchange = request.exchange]() -> asio::awaitable<void> {
        co_await environment_.waitUntilReady(connection, timeout);
        co_await replay(exchange, connection);
    };
    std::exception_ptr failure;
    try {
        co_await withDeadline<void>(*environment_.clock, timeout,
                                    std::make_exception_ptr(HandOnFailure(HandOnFailure::Kind::timedOut)),
                                    cancelConnection, connectAndReplay);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        co_await relay(connection);
        co_return;
    }
    systemProxyInfo([&] {
        return linePrefix() + ": handing " + request.hostPort() + " on to it failed: " + flowErrorText(failure);
    });
    connection->cancel();
    co_await closeAnsweringHandshake(flow_, FlowCloseReason::couldNotConnect(FlowCloseReason::ConnectFailure::refused),
                                     std::move(request));
}

asio::awaitable<void> SystemProxyFlowHandler::handOnUnread() {
    std::exception_ptr openError;
    try {
        co_await openAppFlowWithin(flow_, environment_.handshakeDeadline, *environment_.clock);
    } catch (...) {
        openError = std::current_exception();
    }
    if (openError) {
        closeQuietly();
        co_return;
    }
    auto connection = environment_.makeConnection(proxyHost_, proxyPort_);
    SystemProxyRegistration registration(environment_.connections, connection);
    std::exception_ptr failure;
    try {
        co_await environment_.waitUntilReady(connection, environment_.handOnTimeout.count());
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        co_await relay(connection);
        co_return;
    }
    systemProxyInfo([&] {
        return linePrefix() + ": could not reach it to hand a connection on: " + flowErrorText(failure);
    });
    connection->cancel();
    closeFlow(*flow_, FlowCloseReason::couldNotConnect(connectFailureOf(failure)));
}

asio::awaitable<std::string> SystemProxyFlowHandler::directDialHost(std::string host, std::string label,
                                                                    std::shared_ptr<DirectDialer> dialer) {
    if (isIPAddressLiteral(host) || !dialer->isFakeMapped(host)) co_return host;
    auto resolution = co_await dialer->resolve(host, std::nullopt);
    if (resolution) {
        systemProxyInfo([&] {
            return "[" + label + "] \U0001F50E Resolved " + host + " \u2192 " + resolution->ipv4 + " via " +
                   resolution->resolver + " (" + std::string(DirectDNSResolver::originText(resolution->origin)) +
                   "; it holds a fake address, so not through the shared resolver cache)";
        });
        co_return resolution->ipv4;
    }
    PubLog::flow().warning("[" + label + "] Could not resolve " + host +
                           " directly \u2014 dialling by name through the OS resolver");
    co_return host;
}

} // namespace muvelo
