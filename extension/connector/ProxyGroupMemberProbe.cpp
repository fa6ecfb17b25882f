#include "extension/connector/ProxyGroupMemberProbe.h"

#include "extension/connector/ProxyConnectFailure.h"
#include "extension/connector/ProxyConnector.h"
#include "shared/ipc/ReadableErrorText.h"
#include "shared/network/OutboundInterfaceError.h"
#include "shared/network/ServerTLSAlert.h"
#include "shared/transport/DeadlineRace.h"
#include "shared/transport/ProxyTransportConnection.h"
#include "shared/transport/ProxyTransportConnectionError.h"
#include "shared/transport/ProxyTransportEndpoint.h"

#include <algorithm>
#include <stdexcept>
#include <type_traits>

namespace muvelo::ProxyGroupProbe {

namespace {

using platform::runtime::ContinuousInstant;
using Kind = ProxyConnectFailureKind;

double seconds(std::chrono::nanoseconds duration) { return std::chrono::duration<double>(duration).count(); }

struct Sorted {
    ProxyGroupTestFailure failure;
    ProxyFailureWeight weight;
};

Sorted sortedKind(Kind kind) {
    using F = ProxyGroupTestFailure;
    using W = ProxyFailureWeight;
    switch (kind) {
    case Kind::authenticationFailed:
    case Kind::authenticationRequired:
    case Kind::passwordUnreadable:
    case Kind::realityNotAuthenticated:
    case Kind::shadowTLSNotAuthenticated: return {F::credentials, W::hard};
    case Kind::destinationRefused: return {F::unreachable, W::ignored};
    case Kind::connectFailed:
    case Kind::frontProxyFailed: return {F::unreachable, W::hard};
    case Kind::interfaceUnavailable: return {F::interfaceUnavailable, W::ignored};
    case Kind::timedOut: return {F::timedOut, W::soft};
    case Kind::malformedReply:
    case Kind::transportRefused:
    case Kind::sshHostKeyMismatch:
    case Kind::sshAlgorithmsUnsupported: return {F::badReply, W::hard};
    case Kind::frontProxyUnusable: return {F::other, W::hard};
    case Kind::other: break;
    }
    return {F::other, W::soft};
}

// The connector's and the transport's own errors, whatever kind they were classified as.
std::optional<Sorted> sortedOwnError(const std::exception_ptr& error) {
    using F = ProxyGroupTestFailure;
    using W = ProxyFailureWeight;
    try {
        std::rethrow_exception(error);
    } catch (const ProxyConnectorError& e) {
        switch (e.errorCase()) {
        case ProxyConnectorError::Case::connectionFailed: return Sorted{F::unreachable, W::hard};
        case ProxyConnectorError::Case::timeout: return Sorted{F::timedOut, W::soft};
        case ProxyConnectorError::Case::connectionCancelled:
        case ProxyConnectorError::Case::invalidProxyType:
        case ProxyConnectorError::Case::kindUnavailable: return Sorted{F::other, W::ignored};
        }
    } catch (const ProxyTransportConnectionError& e) {
        using E = ProxyTransportConnectionError;
        return std::visit(
            [](const auto& c) -> Sorted {
                using C = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<C, E::ConnectionFailed>) return {F::unreachable, W::hard};
                else if constexpr (std::is_same_v<C, E::TLSHandshakeFailed> || std::is_same_v<C, E::CertificateRejected>)
                    return {F::badReply, W::hard};
                else if constexpr (std::is_same_v<C, E::ClientCertificateRejected> ||
                                   std::is_same_v<C, E::ClientIdentityUnusable>)
                    return {F::credentials, W::hard};
                else if constexpr (std::is_same_v<C, E::LocalNetworkDenied>) return {F::unreachable, W::ignored};
                else if constexpr (std::is_same_v<C, E::Timeout>) return {F::timedOut, W::soft};
                else return {F::other, W::ignored};  // invalid endpoint, cancelled
            },
            e.errorCase());
    } catch (...) {
    }
    return std::nullopt;
}

template <class E>
bool holds(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const E&) {
        return true;
    } catch (...) {
        return false;
    }
}

ProxyGroupTestResult failed(const std::exception_ptr& error, bool presentsClientIdentity, Date now) {
    ProxyGroupTestResult result;
    result.failure = testFailure(error, presentsClientIdentity);
    result.detail = detail(error);
    const Kind kind = classifyConnectError(error);
    if (kind == Kind::frontProxyFailed) result.frontProxyFailure = FrontProxyTestFailure::failed;
    if (kind == Kind::frontProxyUnusable) result.frontProxyFailure = FrontProxyTestFailure::unusable;
    result.testedAt = now;
    return result;
}

asio::awaitable<EstablishedConnection> openThrough(const Way& way, const URLTestExchange::Target& target, double timeout,
                                                   const Services& services) {
    if (const auto* proxy = std::get_if<ProxyProfileDTO>(&way)) {
        // Not a conditional: g++ 12 destroys the class-type result of a conditional that awaits twice.
        ProxyProfileDTO resolved = *proxy;
        if (services.resolveProxyChain) resolved = co_await services.resolveProxyChain(*proxy);
        if (!services.pools) throw std::logic_error("a member test through a proxy was given no session pools");
        // The frame holds the pools until the opening is done.
        const std::shared_ptr<ProxyConnectorPools> pools = services.pools;
        co_return co_await ProxyConnector::connect(std::move(resolved), target.host, target.port, services.timeouts,
                                                   *pools);
    }
    std::optional<OutboundInterface> interface;
    if (const auto* entry = std::get_if<DirectEntryDTO>(&way)) interface = entry->outboundInterface;
    auto connection = co_await ProxyTransportConnection::dial(platform::net::Endpoint::hostPort(target.host, target.port),
                                                              ProxyTransport::tcp(), std::move(interface), {}, timeout,
                                                              nullptr, nullptr);
    co_return EstablishedConnection{std::move(connection), {}};
}

} // namespace

ProxyGroupTestFailure testFailure(const std::exception_ptr& error, bool presentsClientIdentity) {
    if (credentialRejectionVerdict(error, presentsClientIdentity) != 2) return ProxyGroupTestFailure::credentials;
    if (holds<TestTimedOut>(error)) return ProxyGroupTestFailure::timedOut;
    if (holds<URLTestExchange::ExchangeFailure>(error)) return ProxyGroupTestFailure::badReply;
    if (holds<OutboundInterfaceError>(error)) return ProxyGroupTestFailure::interfaceUnavailable;
    if (auto own = sortedOwnError(error)) return own->failure;
    return sortedKind(classifyConnectError(error)).failure;
}

std::string detail(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const TestTimedOut& e) {
        return e.description();
    } catch (const URLTestExchange::ExchangeFailure& e) {
        return e.description();
    } catch (...) {
    }
    return readableErrorText(error);
}

ProxyFailureWeight failureWeight(const std::exception_ptr& error) {
    const Kind kind = classifyConnectError(error);
    if (kind != Kind::other) return sortedKind(kind).weight;
    if (auto own = sortedOwnError(error)) return own->weight;
    if (holds<ServerTLSAlert>(error)) return ProxyFailureWeight::hard;
    return ProxyFailureWeight::soft;
}

asio::awaitable<ProxyGroupTestResult> probe(Way way, URLTestExchange::Target target, double timeout,
                                            const Services& services) {
    platform::runtime::Clock& clock = *services.clock;
    const ContinuousInstant t0 = clock.continuousNow();
    const bool presentsClientIdentity =
        std::holds_alternative<ProxyProfileDTO>(way) && ProxyTransportEndpoint(std::get<ProxyProfileDTO>(way)).presentsClientIdentity();

    EstablishedConnection opened;
    try {
        opened = co_await openThrough(way, target, timeout, services);
    } catch (...) {
        co_return failed(std::current_exception(), presentsClientIdentity, clock.wallNow());
    }
    std::shared_ptr<platform::net::Connection> connection = opened.connection;
    auto cancel = [connection] { connection->cancel(); };

    std::optional<URLTestExchange::FirstRound> first;
    std::exception_ptr error;
    const double left = timeout - seconds(clock.continuousNow() - t0);
    try {
        if (!(left > 0)) throw TestTimedOut();
        first = co_await withDeadline<URLTestExchange::FirstRound>(
            clock, left, std::make_exception_ptr(TestTimedOut()), cancel,
            [&connection, &target, &opened, &clock]() -> asio::awaitable<URLTestExchange::FirstRound> {
                co_return co_await URLTestExchange::firstRound(*connection, target, std::move(opened.receivedAhead), clock);
            });
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        cancel();
        co_return failed(error, presentsClientIdentity, clock.wallNow());
    }

    const std::chrono::nanoseconds d1 = first->repliedAt - t0;
    if (seconds(d1) > timeout) {
        cancel();
        ProxyGroupTestResult late;
        late.failure = ProxyGroupTestFailure::timedOut;
        late.detail = "answered after " + std::to_string(milliseconds(d1)) + " ms, past the group's timeout";
        late.testedAt = clock.wallNow();
        co_return late;
    }

    std::optional<std::chrono::nanoseconds> d2;
    const double left2 = std::min(timeout - seconds(clock.continuousNow() - t0), secondRoundLimit);
    if (left2 > 0) {
        try {
            d2 = co_await withDeadline<std::optional<std::chrono::nanoseconds>>(
                clock, left2, std::make_exception_ptr(TestTimedOut()), cancel,
                [&connection, &first, &target, &clock]() -> asio::awaitable<std::optional<std::chrono::nanoseconds>> {
                    co_return co_await URLTestExchange::secondRound(*connection, *first, target, clock);
                });
        } catch (...) {
            d2.reset();  // the first round's time stands
        }
    }
    cancel();

    ProxyGroupTestResult result;
    if (d2) {
        result.milliseconds = milliseconds(*d2);
        result.withHandshakeMilliseconds = milliseconds(d1);
    } else {
        result.milliseconds = milliseconds(d1);
    }
    result.testedAt = clock.wallNow();
    co_return result;
}

} // namespace muvelo::ProxyGroupProbe
