#include "extension/connector/ProxyConnector.h"

#include "shared/logging/PubLog.h"
#include "shared/model/ProxyProfileDTO.h"
#include "shared/transport/DeadlineRace.h"
#include "shared/transport/HTTPProxyClient.h"
#include "shared/transport/ProxyTransportConnection.h"
#include "shared/transport/SOCKS5.h"

#include <atomic>
#include <charconv>
#include <cmath>

namespace muvelo {

namespace net = platform::net;

namespace {

// The transport connection to the proxy server itself, with no protocol layer above it.
// A front hop opens within the opening's own timeouts, on its clock.
asio::awaitable<std::shared_ptr<net::Connection>> dialingOpenTransport(const ProxyProfileDTO& profile,
                                                                       TimeoutSettings timeouts,
                                                                       ProxyConnectorPools& pools,
                                                                       platform::runtime::Clock& clock) {
    std::shared_ptr<net::Connection> connection;
    {
        ProxyTransportEndpoint endpoint(profile);
        FrontProxyDialer front = ProxyConnector::frontDialer(timeouts, pools, clock);
        connection = co_await ProxyTransportConnection::open(std::move(endpoint), {}, nullptr,
                                                             timeouts.tcpConnectTimeout, std::move(front),
                                                             pools.tlsIdentities());
    }
    ProxyConnector::reportInterfaceBinding(*connection, profile);
    co_return connection;
}

// The SOCKS5 handshake on `connection` within `seconds`, in the calling task: the deadline cuts the
// connection, whose failed wait then reads as the timeout. A race of two tasks would cost every flow
// a second task for a deadline that almost never passes. A handshake that ended with its answer won,
// even when the deadline came meanwhile; a cancelled caller cuts the connection too.
asio::awaitable<void> socks5HandshakeWithin(platform::runtime::Clock& clock, double seconds,
                                            const std::shared_ptr<net::Connection>& connection,
                                            SOCKS5Client& client) {
    namespace rt = platform::runtime;
    const auto timedOut = [] { return std::make_exception_ptr(SOCKS5Error(SOCKS5Error::Case::timeout)); };
    if (!(seconds > 0) || !std::isfinite(seconds)) std::rethrow_exception(timedOut());
    const asio::any_io_executor executor = co_await rt::detail::childExecutor();
    const rt::CancellationToken caller = co_await rt::currentTask();
    // Set by the wake's action, which may run after this returns: it holds what it touches.
    auto passed = std::make_shared<std::atomic<bool>>(false);
    const std::weak_ptr<net::Connection> cut = connection;
    const std::shared_ptr<rt::ScheduledWake> wake =
        clock.schedule(rt::ClockKind::continuous, clock.deadlineAfter(rt::ClockKind::continuous, rt::Seconds(seconds)),
                       executor, [passed, cut] {
                           passed->store(true);
                           if (const auto held = cut.lock()) held->cancel();
                       });
    const auto cutOnCancel = [cut] {
        if (const auto held = cut.lock()) held->cancel();
    };
    std::exception_ptr error;
    try {
        co_await rt::withCancellationHandler<void>(cutOnCancel, client.performHandshake());
    } catch (...) {
        error = std::current_exception();
    }
    if (wake) wake->cancel();
    if (!error) co_return;
    if (passed->load()) std::rethrow_exception(timedOut());
    if (caller.isCancelled()) throw CancellationError();
    std::rethrow_exception(error);
}

} // namespace

std::string ProxyConnector::timeoutText(double seconds) {
    char digits[32];
    auto result = std::to_chars(digits, digits + sizeof digits, seconds);
    std::string text(digits, result.ptr);
    if (text.find_first_of(".en") == std::string::npos) text += ".0";
    return text;
}

asio::awaitable<std::shared_ptr<net::Connection>> ProxyConnector::dialSOCKS5(ProxyProfileDTO profile,
                                                                            std::string host, uint16_t port,
                                                                            TimeoutSettings timeouts,
                                                                            ProxyConnectorPools& pools,
                                                                            platform::runtime::Clock& clock) {
    const PubLog& log = PubLog::proxy();
    if (log.isEnabled(LogLevel::info))
        log.info("Connecting to SOCKS5 proxy " + profile.host + ":" + std::to_string(profile.port) +
                 " (timeout: " + timeoutText(timeouts.tcpConnectTimeout) + "s)");
    std::shared_ptr<net::Connection> connection = co_await dialingOpenTransport(profile, timeouts, pools, clock);
    const double handshakeTimeout = timeouts.socks5HandshakeTimeout;

    auto client = std::make_shared<SOCKS5Client>(connection, host, port, profile.username, profile.password);
    std::exception_ptr failure;
    try {
        co_await socks5HandshakeWithin(clock, handshakeTimeout, connection, *client);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        connection->cancel();
        std::rethrow_exception(failure);
    }
    log.infoSOCKS5TunnelEstablished(host, port);
    co_return connection;
}

asio::awaitable<EstablishedConnection> ProxyConnector::dialHTTPConnect(ProxyProfileDTO profile, std::string host,
                                                                      uint16_t port, TimeoutSettings timeouts,
                                                                      ProxyConnectorPools& pools,
                                                                      platform::runtime::Clock& clock) {
    const PubLog& log = PubLog::proxy();
    const std::string kind(displayName(profile.type));
    if (log.isEnabled(LogLevel::info))
        log.info("Connecting to " + kind + " proxy " + profile.host + ":" + std::to_string(profile.port) +
                 " (timeout: " + timeoutText(timeouts.tcpConnectTimeout) + "s)");
    std::shared_ptr<net::Connection> connection = co_await dialingOpenTransport(profile, timeouts, pools, clock);

    auto client = std::make_shared<HTTPProxyClient>(connection, host, port, profile.username, profile.password,
                                                    clock);
    const double handshakeTimeout = timeouts.socks5HandshakeTimeout;
    std::function<void()> cancelConnection = [connection] { connection->cancel(); };
    std::function<asio::awaitable<Bytes>()> handshake = [client, handshakeTimeout] {
        return client->performHandshake(handshakeTimeout);
    };
    Bytes receivedAhead;
    std::exception_ptr failure;
    try {
        receivedAhead = co_await withDeadline<Bytes>(
            clock, handshakeTimeout, std::make_exception_ptr(HTTPProxyError(HTTPProxyError::Case::timeout)),
            std::move(cancelConnection), std::move(handshake));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        connection->cancel();
        std::rethrow_exception(failure);
    }
    if (log.isEnabled(LogLevel::info)) log.info(kind + " tunnel established to " + host + ":" + std::to_string(port));
    co_return EstablishedConnection{std::move(connection), std::move(receivedAhead)};
}

} // namespace muvelo
