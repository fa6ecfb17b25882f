#include "shared/transport/ProxyTransportConnection.h"

#include "platform/foundation/Error.h"
#include "platform/runtime/Clock.h"
#include "shared/model/FrontProxyError.h"
#include "shared/network/OutboundInterfaceError.h"
#include "shared/network/ServerTLSAlert.h"
#include "shared/runtime/ConnectionReadiness.h"
#include "shared/runtime/QUICAwait.h"
#include "shared/transport/FrontProxyRelay.h"
#include "shared/transport/ProxyTransportConnectionError.h"
#include "shared/transport/RelayAssociations.h"

#include <cerrno>
#include <chrono>

namespace muvelo {

namespace net = platform::net;
using E = ProxyTransportConnectionError;

// The interface an attempt is bound to (named outside the anonymous namespace: coroutine frames hold it).
struct TransportInterfaceBinding {
    net::Interface interface;
    std::string name;
    bool wasOnPath = false;
};

namespace {

using TransportSettlement = ConnectionReadiness::Settlement<net::NWError>;

struct TransportAttempt {
    std::optional<TransportInterfaceBinding> binding;
    ProxyTransport transport;
    std::shared_ptr<ProxyLayerRecord> record;
    std::shared_ptr<TLSVerificationRecord> verification;

    std::optional<TransportSettlement> settle(const net::ConnectionState& state) const {
        using K = net::ConnectionState::Kind;
        if ((state.kind == K::failed || state.kind == K::waiting) && record) {
            if (std::exception_ptr stored = record->storedFailure()) return TransportSettlement::failure(stored);
        }
        const std::optional<TLSPeerRejection> rejection = verification->stored();
        switch (state.kind) {
        case K::waiting: {
            const net::NWError e = state.error.value_or(net::NWError::posix(ETIMEDOUT));
            if (auto denial = localNetworkDenial(e, std::nullopt))
                return TransportSettlement::failure(std::make_exception_ptr(E(E::LocalNetworkDenied{*denial})));
            if (binding && !binding->wasOnPath && e.isInterfaceGone())
                return TransportSettlement::failure(
                    std::make_exception_ptr(OutboundInterfaceError::unavailable(binding->name)));
            if (e.isPOSIX(ECONNRESET) || e.isPOSIX(ECONNREFUSED) || e.isPOSIX(EHOSTDOWN) || e.isPOSIX(EHOSTUNREACH) ||
                e.domain == net::NWError::Domain::tls)
                return TransportSettlement::failure(std::make_exception_ptr(E::failure(e, transport, rejection)));
            return TransportSettlement::stillWaiting(e);
        }
        case K::failed:
            return TransportSettlement::failure(std::make_exception_ptr(
                E::failure(state.error.value_or(net::NWError::posix(ECONNABORTED)), transport, rejection)));
        case K::ready: return TransportSettlement::ready();
        case K::cancelled: return TransportSettlement::failure(std::make_exception_ptr(E(E::Cancelled{})));
        default: return std::nullopt;
        }
    }

    std::exception_ptr deadlineFailure(const std::optional<net::NWError>& lastWaiting) const {
        if (record) {
            if (std::exception_ptr stored = record->storedFailure()) return stored;
        }
        if (auto denial = localNetworkDenial(lastWaiting, std::nullopt))
            return std::make_exception_ptr(E(E::LocalNetworkDenied{*denial}));
        if (binding && lastWaiting && lastWaiting->isInterfaceGone())
            return std::make_exception_ptr(OutboundInterfaceError::unavailable(binding->name));
        return std::make_exception_ptr(E::deadline(lastWaiting, transport, verification->stored()));
    }
};

// Cancels a connection that fails later while its layers hold a failure, so the owner sees the end.
void watchLayeredConnection(const std::shared_ptr<net::Connection>& connection,
                            const std::shared_ptr<ProxyLayerRecord>& record) {
    if (!record) return;
    std::weak_ptr<net::Connection> weak = connection;
    connection->setStateUpdateHandler([weak, record](net::ConnectionState state) {
        if (state.kind != net::ConnectionState::Kind::failed || !record->storedFailure()) return;
        if (auto c = weak.lock()) c->cancel();
    });
}

asio::awaitable<void> waitForTransport(std::shared_ptr<net::Connection> connection, double timeout,
                                       std::shared_ptr<TransportAttempt> attempt, platform::runtime::Clock& clock) {
    // Started on the thread its I/O runs on, the connection, its layers and the relay that later
    // carries it share one queue: no chunk crosses a thread on its way through.
    platform::runtime::SerialQueue queue = connection->makeSameThreadQueue("com.ravik.Muvelo.proxy-connection");
    std::function<std::exception_ptr(std::optional<net::NWError>)> onDeadline =
        [attempt](std::optional<net::NWError> last) { return attempt->deadlineFailure(last); };
    std::function<std::exception_ptr()> onCancel = [] { return std::make_exception_ptr(E(E::Cancelled{})); };
    auto settle = [attempt](const net::ConnectionState& state) { return attempt->settle(state); };
    co_await ConnectionReadiness::wait<net::NWError>(connection, queue, clock, platform::runtime::Seconds(timeout),
                                                     std::move(onDeadline), std::move(onCancel), std::move(settle));
}

asio::awaitable<std::shared_ptr<net::Connection>> dialAttempt(net::Endpoint destination, ProxyTransport transport,
                                                              std::optional<TransportInterfaceBinding> binding,
                                                              ProxyTransportConnection::Protocols protocols,
                                                              double timeout,
                                                              std::shared_ptr<ProxyLayerRecord> record,
                                                              std::shared_ptr<TLSClientIdentityCache> identities,
                                                              platform::runtime::Clock& clock) {
    auto attempt = std::make_shared<TransportAttempt>();
    attempt->binding = binding;
    attempt->transport = transport;
    attempt->record = record;
    attempt->verification = std::make_shared<TLSVerificationRecord>();
    std::shared_ptr<net::Connection> connection;
    if (transport.isQUIC()) {
        // The QUIC connection's first stream carries the layers, the first protocol on top.
        platform::quic::QuicOptions options =
            ProxyTransportConnection::makeQUICOptions(transport, attempt->verification, identities.get());
        options.clock = &clock;
        connection = platform::quic::makeQuicStreamConnection(
            destination, std::move(options), binding ? std::optional<net::Interface>(binding->interface) : std::nullopt);
        for (auto it = protocols.rbegin(); it != protocols.rend(); ++it)
            if (*it) connection = net::makeFramedConnection(connection, *it, clock);
    } else {
        net::Parameters parameters =
            ProxyTransportConnection::makeParameters(transport, attempt->verification, identities.get());
        if (binding) parameters.requiredInterface = binding->interface;
        parameters.clock = &clock;
        // The layers go over the socket here, not in its parameters: a socket whose parameters name no
        // framer shares them with every other such socket instead of keeping a copy for its whole life.
        connection = net::Connection::make(destination, parameters);
        for (auto it = protocols.rbegin(); it != protocols.rend(); ++it)
            if (*it) connection = net::makeFramedConnection(connection, *it, clock);
    }
    std::exception_ptr failure;
    try {
        co_await waitForTransport(connection, timeout, attempt, clock);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        connection->cancel();
        std::rethrow_exception(failure);
    }
    watchLayeredConnection(connection, record);
    co_return connection;
}

std::exception_ptr translateTransportCancellation(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const asio::system_error& e) {
        if (e.code() == asio::error::operation_aborted) return std::make_exception_ptr(CancellationError());
    } catch (...) {
    }
    return error;
}

asio::awaitable<std::shared_ptr<net::Connection>> openThroughFront(ProxyTransportEndpoint endpoint,
                                                                   ProxyProfileDTO front,
                                                                   ProxyTransportConnection::Protocols protocols,
                                                                   std::shared_ptr<ProxyLayerRecord> record,
                                                                   double timeout, FrontProxyDialer dialer,
                                                                   std::shared_ptr<TLSClientIdentityCache> identities,
                                                                   platform::runtime::Clock& clock) {
    ProxyTransport transport = endpoint.transport();
    if (transport.isQUIC() || transport.isUDP()) throw FrontProxyError::needsConnectionOfItsOwn();
    if (!dialer) throw FrontProxyError::unresolved();

    FrontProxyDial upstream;
    std::exception_ptr dialFailure;
    try {
        upstream = co_await dialer(front, endpoint.host, static_cast<uint16_t>(endpoint.port));
    } catch (...) {
        dialFailure = translateTransportCancellation(std::current_exception());
    }
    if (dialFailure) {
        try {
            std::rethrow_exception(dialFailure);
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception& e) {
            throw FrontProxyError::frontFailed(front.name, e.what());
        }
    }

    std::shared_ptr<FrontProxyRelay> relay;
    std::exception_ptr relayFailure;
    try {
        relay = co_await FrontProxyRelay::open(upstream.connection, std::move(upstream.receivedAhead), timeout, clock);
    } catch (...) {
        relayFailure = std::current_exception();
    }
    if (relayFailure) {
        upstream.connection->cancel();
        std::rethrow_exception(relayFailure);
    }

    auto attempt = std::make_shared<TransportAttempt>();
    attempt->transport = transport;
    attempt->record = record;
    attempt->verification = std::make_shared<TLSVerificationRecord>();
    net::Parameters parameters;
    try {
        parameters = ProxyTransportConnection::makeParameters(transport, attempt->verification, identities.get());
    } catch (...) {
        relay->close();
        throw;
    }
    parameters.privacyContext = "Muvelo front proxy hop";
    parameters.requiredInterface.reset();
    parameters.applicationProtocols.insert(parameters.applicationProtocols.begin(), protocols.begin(), protocols.end());
    parameters.clock = &clock;
    std::shared_ptr<net::Connection> hop = net::Connection::make(relay->endpoint(), parameters);
    relay->expect(hop);
    std::exception_ptr failure;
    try {
        co_await waitForTransport(hop, timeout, attempt, clock);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        hop->cancel();
        relay->close();
        std::rethrow_exception(failure);
    }
    watchLayeredConnection(hop, record);
    co_return hop;
}

} // namespace

net::Parameters ProxyTransportConnection::makeParameters(const ProxyTransport& transport,
                                                         std::shared_ptr<TLSVerificationRecord> verification,
                                                         TLSClientIdentityCache* identities) {
    net::Parameters parameters;
    if (auto* tls = std::get_if<ProxyTransport::TLS>(&transport.value)) {
        parameters = net::Parameters::tls(makeProxyTLSOptions(tls->_0, tls->_0.options.alpn, verification, identities));
        parameters.noDelay = true;
        parameters.privacyContext = RelayAssociations::shared().next();
    } else if (transport.isQUIC()) {
        // Builds the security options all the same, so an unusable identity is reported as such.
        makeQUICOptions(transport, verification, identities);
        throw E(E::ConnectionFailed{"QUIC connections take QUIC options"});
    } else if (transport.isTCP()) {
        parameters = net::Parameters::tcp();
        parameters.noDelay = true;
        parameters.privacyContext = RelayAssociations::shared().next();
    } else {
        parameters = makeUDPParameters();
    }
    parameters.preferNoProxies = true;
    parameters.allowLocalEndpointReuse = true;
    return parameters;
}

platform::quic::QuicOptions ProxyTransportConnection::makeQUICOptions(
    const ProxyTransport& transport, std::shared_ptr<TLSVerificationRecord> verification,
    TLSClientIdentityCache* identities) {
    const auto* quic = std::get_if<ProxyTransport::QUIC>(&transport.value);
    if (!quic) throw E(E::ConnectionFailed{"not a QUIC transport"});
    const std::vector<std::string>& alpn = quic->_0.options.alpn;
    platform::quic::QuicOptions options;
    options.tls = *makeProxyTLSOptions(quic->_0, alpn.empty() ? std::vector<std::string>{"h3"} : alpn,
                                       std::move(verification), identities);
    return options;
}

net::Parameters ProxyTransportConnection::makeUDPParameters() {
    net::Parameters parameters = net::Parameters::udp();
    parameters.preferNoProxies = true;
    parameters.fragmentationAllowed = true;
    parameters.privacyContext = RelayAssociations::shared().next();
    return parameters;
}

std::optional<net::Interface> ProxyTransportConnection::requiredInterface(const ProxyTransportEndpoint& endpoint) {
    ProxyTransportEndpoint::Departure departure = endpoint.departure();
    if (std::holds_alternative<ProxyTransportEndpoint::Departure::Through>(departure.value))
        throw FrontProxyError::needsConnectionOfItsOwn();
    const auto& interface = std::get<ProxyTransportEndpoint::Departure::Straight>(departure.value)._0;
    if (!interface) return std::nullopt;
    OutboundInterfaceLookup lookup = OutboundInterfaceLookup::lookup(interface->name);
    if (auto* on = std::get_if<OutboundInterfaceLookup::OnPath>(&lookup.value)) return on->_0;
    if (auto* off = std::get_if<OutboundInterfaceLookup::OffPath>(&lookup.value)) return off->_0;
    if (interface->fallsBackToDefault) return std::nullopt;
    throw OutboundInterfaceError::unavailable(interface->name);
}

asio::awaitable<std::shared_ptr<net::Connection>> ProxyTransportConnection::dial(
    net::Endpoint destination, ProxyTransport transport, std::optional<OutboundInterface> interface,
    Protocols protocols, double timeout, std::shared_ptr<ProxyLayerRecord> record,
    std::shared_ptr<TLSClientIdentityCache> identities, platform::runtime::Clock& clock) {
    std::optional<TransportInterfaceBinding> binding;
    if (interface) {
        OutboundInterfaceLookup lookup = OutboundInterfaceLookup::lookup(interface->name);
        if (auto* on = std::get_if<OutboundInterfaceLookup::OnPath>(&lookup.value)) {
            binding = TransportInterfaceBinding{on->_0, interface->name, true};
        } else if (auto* off = std::get_if<OutboundInterfaceLookup::OffPath>(&lookup.value)) {
            binding = TransportInterfaceBinding{off->_0, interface->name, false};
        } else if (!interface->fallsBackToDefault) {
            throw OutboundInterfaceError::unavailable(interface->name);
        }
    }
    std::shared_ptr<net::Connection> connection;
    bool retryUnbound = false;
    try {
        connection = co_await dialAttempt(destination, transport, binding, protocols, timeout, record, identities, clock);
    } catch (const OutboundInterfaceError&) {
        if (!binding || !interface->fallsBackToDefault) throw;
        retryUnbound = true;
    }
    if (retryUnbound)
        connection =
            co_await dialAttempt(destination, transport, std::nullopt, protocols, timeout, record, identities, clock);
    co_return connection;
}

asio::awaitable<std::shared_ptr<net::Connection>> ProxyTransportConnection::open(ProxyTransportEndpoint endpoint,
                                                                                 Protocols protocols,
                                                                                 std::shared_ptr<ProxyLayerRecord> record,
                                                                                 double timeout,
                                                                                 FrontProxyDialer throughFront,
                                                                                 std::shared_ptr<TLSClientIdentityCache> identities,
                                                                                 platform::runtime::Clock& clock) {
    if (endpoint.host.empty() || endpoint.port < 1 || endpoint.port > 65535) throw E(E::InvalidEndpoint{});
    ProxyTransport transport = endpoint.transport();
    ProxyTransportEndpoint::Departure departure = endpoint.departure();
    if (auto* through = std::get_if<ProxyTransportEndpoint::Departure::Through>(&departure.value)) {
        ProxyProfileDTO front = through->_0;
        co_return co_await openThroughFront(std::move(endpoint), std::move(front), std::move(protocols),
                                            std::move(record), timeout, std::move(throughFront), std::move(identities),
                                            clock);
    }
    std::optional<OutboundInterface> interface = std::get<ProxyTransportEndpoint::Departure::Straight>(departure.value)._0;
    net::Endpoint destination = net::Endpoint::hostPort(endpoint.host, static_cast<uint16_t>(endpoint.port));
    co_return co_await dial(std::move(destination), std::move(transport), std::move(interface), std::move(protocols),
                            timeout, std::move(record), std::move(identities), clock);
}

// ---- Handshake check ----

namespace {

struct ServerEndedAfterHandshake : Error {
    ServerEndedAfterHandshake() : Error("the server ended the connection after the handshake") {}
};
struct NoClientCertificateVerdict : Error {
    NoClientCertificateVerdict() : Error("no verdict on the client certificate") {}
};

std::exception_ptr rewordHandshakeFailure(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const ServerTLSAlert& alert) {
        const std::string text = net::NWError::tls(alert.status()).readableText();
        return std::make_exception_ptr(E(E::ClientCertificateRejected{text}));
    } catch (...) {
    }
    return error;
}

asio::awaitable<void> awaitClientCertificateVerdict(std::shared_ptr<net::Connection> connection,
                                                    ProxyTransport transport, double handshakeSeconds,
                                                    double secondsLeft) {
    if (transport.isTLS()) {
        if (auto metadata = connection->tlsMetadata(); metadata && metadata->negotiatedProtocolVersion == 0x0303)
            co_return;
    }
    const double window = std::min(std::max(secondsLeft, 0.0), std::max(handshakeSeconds, 0.5));
    std::function<std::exception_ptr()> onTimeout = [] { return std::make_exception_ptr(NoClientCertificateVerdict()); };
    std::function<void()> onAbandon = [] {};
    std::function<void(QUICAwait::Settle<void>)> body = [connection](QUICAwait::Settle<void> settle) {
        connection->receive(1, 1, [settle](std::optional<Bytes> data, std::optional<net::ContentContext>,
                                           bool isComplete, std::optional<net::NWError> error) {
            if (error) settle.throwing(std::make_exception_ptr(net::NWErrorException(*error)));
            else if ((data && !data->empty()) || !isComplete) settle.returning();
            else settle.throwing(std::make_exception_ptr(ServerEndedAfterHandshake()));
        });
    };
    std::exception_ptr outcome;
    try {
        co_await QUICAwait::first<void>(platform::runtime::Seconds(window), std::move(onTimeout), std::move(onAbandon),
                                        std::move(body));
    } catch (...) {
        outcome = std::current_exception();
    }
    if (!outcome) co_return;
    try {
        std::rethrow_exception(outcome);
    } catch (const NoClientCertificateVerdict&) {
        co_return;
    } catch (const ServerEndedAfterHandshake&) {
        throw E(E::ClientCertificateRejected{"the server ended the connection after the handshake, before anything "
                                             "was sent"});
    } catch (const net::NWErrorException& e) {
        const std::string text = e.error.readableText();
        if (e.error.domain == net::NWError::Domain::posix)
            throw E(E::ClientCertificateRejected{"the server closed the connection after the handshake: " + text});
        if (e.error.domain == net::NWError::Domain::tls && (transport.isTLS() || transport.isQUIC())) {
            if (transport.presentsClientIdentity() && ServerTLSAlert::isKnownStatus(e.error.code))
                throw E(E::ClientCertificateRejected{text});
            if (isCertificateTrustStatus(e.error.code)) throw E(E::CertificateRejected{TLSPeerRejection::untrusted(text)});
            throw E(E::TLSHandshakeFailed{text});
        }
        throw E(E::ConnectionFailed{text});
    }
}

} // namespace

asio::awaitable<void> ProxyTransportConnection::checkHandshake(ProxyTransportEndpoint endpoint, double timeout,
                                                               FrontProxyDialer throughFront,
                                                               std::shared_ptr<TLSClientIdentityCache> identities) {
    const auto start = platform::runtime::Clock::system().uptimeNow();
    // The own-TLS layer of a Vision endpoint comes with the layer stack; without it only the platform's
    // TLS is checked.
    std::shared_ptr<net::Connection> connection;
    std::exception_ptr failure;
    try {
        connection = co_await open(endpoint, {}, nullptr, timeout, std::move(throughFront), std::move(identities));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(rewordHandshakeFailure(failure));
    if (endpoint.presentsClientIdentity()) {
        const double elapsed = std::chrono::duration<double>(platform::runtime::Clock::system().uptimeNow() - start).count();
        std::exception_ptr verdict;
        try {
            co_await awaitClientCertificateVerdict(connection, endpoint.transport(), elapsed, timeout - elapsed);
        } catch (...) {
            verdict = std::current_exception();
        }
        connection->cancel();
        if (verdict) std::rethrow_exception(verdict);
        co_return;
    }
    connection->cancel();
}

} // namespace muvelo
