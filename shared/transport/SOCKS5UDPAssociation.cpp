#include "shared/transport/SOCKS5.h"

#include "platform/net/Connection.h"
#include "shared/logging/PubLog.h"
#include "shared/model/FrontProxyError.h"
#include "shared/runtime/ConnectionReadiness.h"
#include "shared/transport/DeadlineRace.h"
#include "shared/transport/ProxyTransportConnection.h"
#include "shared/transport/ProxyTransportConnectionError.h"

namespace muvelo {

namespace net = platform::net;

namespace {
constexpr double socks5AssociationSeconds = 30;
}

socks5::AwaitableOf<SOCKS5UDPAssociator::Association> SOCKS5UDPAssociator::open(ProxyProfileDTO profile,
                                                                                std::shared_ptr<TLSClientIdentityCache> identities) {
    ProxyTransportEndpoint endpoint(profile);
    ProxyTransportEndpoint::Departure departure = endpoint.departure();
    if (std::holds_alternative<ProxyTransportEndpoint::Departure::Through>(departure.value))
        throw FrontProxyError::needsConnectionOfItsOwn();

    std::shared_ptr<net::Connection> control;
    std::exception_ptr openFailure;
    auto opening = ProxyTransportConnection::open(endpoint, {}, nullptr, socks5AssociationSeconds, {},
                                                  std::move(identities));
    try {
        control = co_await std::move(opening);
    } catch (const ProxyTransportConnectionError& e) {
        using E = ProxyTransportConnectionError;
        if (auto* failed = std::get_if<E::ConnectionFailed>(&e.errorCase()))
            openFailure = std::make_exception_ptr(SOCKS5Error::controlConnectionFailed(failed->text));
        else if (std::holds_alternative<E::Timeout>(e.errorCase()))
            openFailure = std::make_exception_ptr(SOCKS5Error(SOCKS5Error::Case::timeout));
        else if (std::holds_alternative<E::Cancelled>(e.errorCase()))
            openFailure = std::make_exception_ptr(CancellationError());
        else
            openFailure = std::current_exception();
    }
    if (openFailure) std::rethrow_exception(openFailure);

    auto associator =
        std::make_shared<SOCKS5UDPAssociator>(control, profile.host, profile.username, profile.password);
    PubLog::proxy().infoStartingSOCKS5UDPAssociate();
    std::function<void()> onCancel = [control] { control->cancel(); };
    std::function<asio::awaitable<UDPRelayEndpoint>()> operation = [associator] { return associator->associate(); };
    UDPRelayEndpoint relay;
    std::exception_ptr failure;
    auto associating = withDeadline<UDPRelayEndpoint>(platform::runtime::Clock::system(), socks5AssociationSeconds,
                                                      std::make_exception_ptr(SOCKS5Error(SOCKS5Error::Case::timeout)),
                                                      std::move(onCancel), std::move(operation));
    try {
        relay = co_await std::move(associating);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        control->cancel();
        std::rethrow_exception(failure);
    }
    co_return Association{std::move(control), std::move(relay)};
}

socks5::AwaitableOf<std::shared_ptr<net::Connection>> UDPRelayEndpoint::openSOCKS5(
    const net::Connection& controlConnection, std::optional<platform::runtime::SerialQueue> home) const {
    net::Parameters parameters = ProxyTransportConnection::makeUDPParameters();
    parameters.requiredInterface = controlConnection.parameters().requiredInterface;
    auto connection = net::Connection::make(net::Endpoint::hostPort(host, port), parameters, home);
    // Its completions run on its socket's own thread: each datagram and reply is handled there, without a
    // hand-off to another thread (the thread of whoever reads it, when it names its queue).
    platform::runtime::SerialQueue queue =
        home ? std::move(*home) : connection->makeSameThreadQueue("com.ravik.Muvelo.socks5-udp-relay");
    using Settlement = ConnectionReadiness::Settlement<net::NWError>;
    std::function<std::exception_ptr(std::optional<net::NWError>)> onDeadline = [](std::optional<net::NWError>) {
        return std::make_exception_ptr(SOCKS5Error(SOCKS5Error::Case::timeout));
    };
    std::function<std::exception_ptr()> onCancel = [] { return std::make_exception_ptr(CancellationError()); };
    auto settle = [](const net::ConnectionState& state) -> std::optional<Settlement> {
        using K = net::ConnectionState::Kind;
        if (state.kind == K::ready) return Settlement::ready();
        if (state.kind == K::failed || state.kind == K::cancelled)
            return Settlement::failure(std::make_exception_ptr(SOCKS5Error(SOCKS5Error::Case::connectionClosed)));
        return std::nullopt;
    };
    std::exception_ptr failure;
    // Made before it is awaited: g++ 12 may destroy the argument temporaries of an awaited call twice.
    auto ready = ConnectionReadiness::wait<net::NWError>(connection, queue, platform::runtime::Seconds(socks5AssociationSeconds),
                                                         std::move(onDeadline), std::move(onCancel), std::move(settle));
    try {
        co_await std::move(ready);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        connection->cancel();
        std::rethrow_exception(failure);
    }
    co_return connection;
}

} // namespace muvelo
