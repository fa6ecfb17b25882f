#include "app/health/DataPlaneTunnelProber.h"

#include "app/shell/FirstResult.h"
#include "platform/foundation/Error.h"
#include "platform/net/Connection.h"
#include "platform/net/ConnectionAwait.h"
#include "platform/runtime/SerialQueue.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/Timer.h"
#include "platform/socks5/SOCKS5Wire.h"
#include "shared/groups/URLTestExchange.h"
#include "shared/ipc/OwnMeasurementDestinations.h"
#include "shared/runtime/ConnectionReadiness.h"

#include <chrono>

namespace muvelo {

namespace {

namespace net = platform::net;
namespace rt = platform::runtime;
namespace socks5 = platform::socks5;

class TunnelProbeFailed : public Error {
public:
    TunnelProbeFailed() : Error("the probe connection failed, was cancelled or was not ready in time") {}
};

// Starts `connection` and waits until it is ready, within `timeout`.
asio::awaitable<void> tunnelProbeReady(std::shared_ptr<net::Connection> connection, const rt::SerialQueue& queue,
                                       double timeout) {
    std::function<std::exception_ptr(std::optional<net::NWError>)> onDeadline = [](std::optional<net::NWError>) {
        return std::make_exception_ptr(TunnelProbeFailed());
    };
    std::function<std::exception_ptr()> onCancel = [] { return std::make_exception_ptr(CancellationError()); };
    auto settle = [](const net::ConnectionState& state) -> std::optional<ConnectionReadiness::Settlement<net::NWError>> {
        using K = net::ConnectionState::Kind;
        using S = ConnectionReadiness::Settlement<net::NWError>;
        if (state.kind == K::ready) return S::ready();
        // A refusal leaves the connection waiting for a better path; within a probe's few seconds it is the answer.
        if (state.kind == K::failed || state.kind == K::cancelled || state.kind == K::waiting) {
            return S::failure(std::make_exception_ptr(TunnelProbeFailed()));
        }
        return std::nullopt;
    };
    co_await ConnectionReadiness::wait<net::NWError>(std::move(connection), queue, rt::Seconds(timeout > 0 ? timeout : 0),
                                                     std::move(onDeadline), std::move(onCancel), std::move(settle));
}

// Reads until `parsed` says the message is whole (bounded by the SOCKS5 message limit).
template <class Parse>
asio::awaitable<Bytes> tunnelProbeReadMessage(net::Connection& connection, Parse parse) {
    Bytes buffer;
    for (;;) {
        auto parsed = parse(std::span<const std::uint8_t>(buffer.data(), buffer.size()));
        if (parsed.done()) co_return buffer;
        if (parsed.malformed() || parsed.size > socks5::maximumMessage) throw TunnelProbeFailed();
        net::ReceivedContent got = co_await net::receiveContent(connection, 1, parsed.size - buffer.size());
        if (!got.data || got.data->empty()) throw TunnelProbeFailed();
        buffer.insert(buffer.end(), got.data->begin(), got.data->end());
    }
}

// The CONNECT through the local proxy; true on its success reply.
asio::awaitable<bool> tunnelProbeConnect(net::Connection& connection, const std::string& host, std::uint16_t port) {
    const std::uint8_t methods[] = {socks5::method::none};
    co_await net::sendContent(connection, socks5::encodeGreeting(methods), net::ContentContext::defaultMessage, false);
    const Bytes chosen = co_await tunnelProbeReadMessage(connection, socks5::parseMethodSelection);
    if (socks5::parseMethodSelection(chosen).value != socks5::method::none) co_return false;
    auto address = socks5::Address::ofHost(host);
    if (!address) co_return false;
    socks5::Request request;
    request.address = std::move(*address);
    request.port = port;
    co_await net::sendContent(connection, socks5::encodeRequest(request), net::ContentContext::defaultMessage, false);
    const Bytes reply = co_await tunnelProbeReadMessage(connection, socks5::parseReply);
    co_return socks5::parseReply(reply).value.code == socks5::reply::succeeded;
}

// Under capture MuveloCore's transparent listener completes the connection itself, whatever lies
// beyond it: only the far end's answer proves the path. Every stand-in is a TLS server on 443, which
// answers a ClientHello with a record of its own (a handshake or an alert) and with nothing else
// MuveloCore would send of itself.
asio::awaitable<bool> tunnelProbeHello(net::Connection& connection, const std::string& serverName) {
    co_await net::sendContent(connection, URLTestExchange::clientHello(serverName), net::ContentContext::defaultMessage, false);
    const net::ReceivedContent got = co_await net::receiveContent(connection, 1, URLTestExchange::chunkLimit);
    co_return got.data && !got.data->empty();
}

} // namespace

asio::awaitable<bool> DataPlaneTunnelProber::probe(std::string host, std::uint16_t port, double timeout) {
    rt::Clock& clock = actor_.clock();
    const auto started = clock.now(rt::ClockKind::uptime);
    std::optional<LocalProxy> proxy;
    if (route_) {
        try {
            Route& route = *route_;
            auto ask = [&route] { return route.localProxy(); };
            proxy = co_await firstResult<std::optional<LocalProxy>>(rt::Seconds(timeout), ask, actor_);
        } catch (...) {
            co_return false;
        }
    }
    const double spent = std::chrono::duration<double>(clock.now(rt::ClockKind::uptime) - started).count();
    const double left = timeout - spent;
    if (left <= 0) co_return false;
    std::optional<net::Endpoint> endpoint;
    std::optional<std::string> helloTo;
    if (proxy) {
        endpoint = net::Endpoint::hostPort(proxy->host, proxy->port);
    } else if (!route_) {
        endpoint = net::Endpoint::hostPort(host, port);
    } else if (const auto standIn = OwnMeasurementDestinations::capturedPathProbeFor(host, port)) {
        // Captured: the extension hands the app's connections to the target back, so the probe dials
        // the address it takes from the app instead.
        endpoint = net::Endpoint::hostPort(standIn->host, static_cast<std::uint16_t>(standIn->port));
        helloTo = standIn->host;
    } else {
        // A target with no stand-in would be handed back and say nothing of the captured path.
        co_return false;
    }
    auto connection = net::Connection::make(*endpoint, net::Parameters::tcp());
    rt::SerialQueue queue("com.ravik.Muvelo.data-plane-probe", rt::Executor::shared().executor(), clock);
    try {
        co_await tunnelProbeReady(connection, queue, left);
    } catch (...) {
        co_return false;
    }
    bool passed = !proxy && !helloTo;
    if (!passed) {
        // What is left of the time bounds the exchange: at the deadline, or when the burst is over, the
        // connection goes, and with it every wait on it.
        const double remaining = timeout - std::chrono::duration<double>(clock.now(rt::ClockKind::uptime) - started).count();
        std::function<void()> stop = [connection] { connection->cancel(); };
        rt::Timer deadline = rt::Timer::once(queue.executor(), rt::Seconds(remaining), stop, rt::ClockKind::uptime, clock);
        try {
            // Two awaited statements: g++ 12 destroys an awaitable chosen by ?: inside one twice.
            if (proxy) {
                passed = co_await rt::withCancellationHandler(stop, tunnelProbeConnect(*connection, host, port));
            } else {
                passed = co_await rt::withCancellationHandler(stop, tunnelProbeHello(*connection, *helloTo));
            }
        } catch (...) {
            passed = false;
        }
        deadline.cancel();
    }
    connection->cancel();
    co_return passed;
}

} // namespace muvelo
