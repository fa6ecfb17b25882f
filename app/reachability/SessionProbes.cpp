#include "app/reachability/SessionKindProbes.h"
#include "app/reachability/SessionRoundTrip.h"

#include "app/reachability/ProbeWire.h"
#include "platform/runtime/Continuation.h"
#include "shared/ipc/ReadableErrorText.h"
#include "shared/model/ProxyCodecEnvironment.h"
#include "shared/protocols/hysteria2/Hysteria2Error.h"
#include "shared/runtime/ResumeGate.h"
#include "shared/protocols/anytls/AnyTLSError.h"
#include "shared/transport/AnyTLSUDPSession.h"
#include "shared/transport/HTTP3ProxyConnection.h"
#include "shared/transport/Hysteria2Connection.h"
#include "shared/transport/ProxyTransportConnectionError.h"
#include "shared/transport/TUICConnection.h"
#include "shared/transport/TUICError.h"

#include <type_traits>
#include <variant>

namespace muvelo {

namespace net = platform::net;
namespace rt = platform::runtime;

namespace {

template <class E>
const E* caughtAs(const std::exception_ptr& error, std::optional<E>& holder) {
    // Rethrowing an empty pointer is undefined: a connection that ended may not know why yet.
    if (!error) return nullptr;
    try {
        std::rethrow_exception(error);
    } catch (const E& e) {
        holder.emplace(e);
        return &*holder;
    } catch (...) {
    }
    return nullptr;
}

template <class Carrier>
asio::awaitable<ProbeStep> carrierRoundTrip(const ProxyProber& prober, Carrier& carrier, std::string dnsHost,
                                            uint16_t dnsPort) {
    std::exception_ptr failure;
    decltype(carrier.openUDPSession()) session;
    try {
        session = carrier.openUDPSession();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_return ProbeStep::failed(ProxyProber::protocolFailureText(failure));
    co_return co_await sessionprobe::roundTrip(prober, std::move(session), std::move(dnsHost), dnsPort);
}

bool invalidPort(int64_t port) { return port < 0 || port > 65535; }

// Waits on the prober's clock.
asio::awaitable<void> pause(const ProxyProber& prober, double seconds) {
    rt::Clock& clock = prober.clock();
    std::shared_ptr<rt::ScheduledWake> wake;
    auto gate = std::make_shared<ResumeGate>();
    auto body = [&](rt::Continuation<void> waiter) {
        GatedContinuation<void> gated(std::move(waiter), gate);
        wake = clock.schedule(rt::ClockKind::continuous,
                              clock.deadlineAfter(rt::ClockKind::continuous, rt::Seconds(seconds)), prober.io().timers(),
                              [gated] { gated.resume(); });
    };
    co_await rt::withCheckedContinuation<void>(body, "ProxyProber.pause");
}

} // namespace

namespace sessionprobe {

std::pair<ProbeStep, ProbeStep> connectFailureSteps(const std::exception_ptr& error) {
    using E = ProxyTransportConnectionError;
    std::optional<Hysteria2Error> hysteria2;
    if (const Hysteria2Error* h = caughtAs(error, hysteria2)) {
        const auto c = h->errorCase();
        if (c == Hysteria2Error::Case::authenticationFailed || c == Hysteria2Error::Case::passwordMissing)
            return {ProbeStep::ok(), ProbeStep::failed(ProxyProber::protocolFailureText(error))};
        return {ProbeStep::failed(ProxyProber::protocolFailureText(error)), ProbeStep::skipped()};
    }
    std::optional<TUICError> tuic;
    if (const TUICError* t = caughtAs(error, tuic)) {
        const auto c = t->errorCase();
        if (c == TUICError::Case::userIDInvalid || c == TUICError::Case::passwordMissing)
            return {ProbeStep::skipped(), ProbeStep::failed(ProxyProber::protocolFailureText(error))};
        return {ProbeStep::failed(ProxyProber::protocolFailureText(error)), ProbeStep::skipped()};
    }
    std::optional<AnyTLSError> anytls;
    if (caughtAs(error, anytls)) return {ProbeStep::skipped(), ProbeStep::failed(ProxyProber::protocolFailureText(error))};
    std::optional<E> transport;
    if (const E* e = caughtAs(error, transport)) {
        const E::Case& c = e->errorCase();
        // The pin and TLS rows read as the flow's; a refused client certificate is only a failure here.
        if (std::holds_alternative<E::LocalNetworkDenied>(c) || std::holds_alternative<E::CertificateRejected>(c) ||
            std::holds_alternative<E::TLSHandshakeFailed>(c))
            return {ProxyProber::stepForFailure(error), ProbeStep::skipped()};
        return {ProbeStep::failed(readableErrorText(error)), ProbeStep::skipped()};
    }
    return {ProbeStep::failed(ProxyProber::protocolFailureText(error)), ProbeStep::skipped()};
}

asio::awaitable<ProbeStep> dnsRoundTrip(const ProxyProber& prober, Hysteria2Connection& carrier, std::string dnsHost,
                                        uint16_t dnsPort) {
    co_return co_await carrierRoundTrip(prober, carrier, std::move(dnsHost), dnsPort);
}

asio::awaitable<ProbeStep> dnsRoundTrip(const ProxyProber& prober, TUICConnection& carrier, std::string dnsHost,
                                        uint16_t dnsPort) {
    co_return co_await carrierRoundTrip(prober, carrier, std::move(dnsHost), dnsPort);
}

asio::awaitable<ProbeStep> dnsRoundTrip(const ProxyProber& prober, HTTP3ProxyConnection& carrier, std::string dnsHost,
                                        uint16_t dnsPort) {
    co_return co_await carrierRoundTrip(prober, carrier, std::move(dnsHost), dnsPort);
}

asio::awaitable<ProbeStep> dnsRoundTrip(const ProxyProber& prober, std::shared_ptr<AnyTLSUDPSession> session,
                                        std::string dnsHost, uint16_t dnsPort) {
    co_return co_await sessionprobe::roundTrip(prober, std::move(session), std::move(dnsHost), dnsPort);
}

// The egress check over one stream the session opens to the egress host.
template <class Session>
asio::awaitable<ProbeStep> egressThroughStream(const ProxyProber& prober, Session& connection, const ProxyProbeTarget& target) {
    std::shared_ptr<net::Connection> stream;
    std::exception_ptr failure;
    try {
        stream = connection.openStream();
        co_await connection.requestTCP(stream, prober.endpoints().egressHost, prober.endpoints().egressPort,
                                       prober.ioTimeout());
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (stream) stream->cancel();
        co_return ProbeStep::failed(ProxyProber::protocolFailureText(failure));
    }
    ProbeStep step = co_await prober.checkEgress(stream, {}, target);
    stream->cancel();
    co_return step;
}

} // namespace sessionprobe

namespace {

// A QUIC carrier's probe as far as its egress check: the result when the probe ended before the carrier
// was open, else the carrier and the egress check's step.
template <class Connection>
struct CarrierStart {
    std::optional<ProxyProbeResult> ended;
    std::shared_ptr<Connection> connection;
    ProbeStep tcpConnect;
};

template <class Connection>
using CarrierOpen = asio::awaitable<std::shared_ptr<Connection>> (ProbeDialer::*)(typename Connection::Settings,
                                                                                  double) const;

// The checks of the stored password and the port, the settings every carrier takes from the target
// (`kindSettings` adds the kind's own), the open through the prober's dialer, the steps a failed open
// reads as, then the egress check over one stream of the carrier.
template <class Connection, class KindSettings>
asio::awaitable<CarrierStart<Connection>> startCarrier(const ProbeCall& call, KindSettings kindSettings,
                                                       CarrierOpen<Connection> open) {
    const ProxyProber& prober = call.prober;
    const ProxyProbeTarget& target = call.target;
    const ProbeResultMaker& make = call.makeResult;
    CarrierStart<Connection> start;
    if (target.storedPasswordUnreadable) {
        start.ended = make.upToHandshake(ProbeStep::skipped(), ProbeStep::passwordUnreadable());
        co_return start;
    }
    if (invalidPort(target.port)) {
        start.ended = make.upToHandshake(ProbeStep::failed("invalid port"), ProbeStep::skipped());
        co_return start;
    }

    std::exception_ptr failure;
    try {
        typename Connection::Settings settings;
        settings.host = target.host;
        settings.port = uint16_t(target.port);
        kindSettings(settings);
        settings.tls = target.tls;
        settings.interface = ProxyTransportConnection::requiredInterface(target.transportEndpoint());
        settings.environment = ProxyCodecEnvironment::system();
        start.connection = co_await (prober.dialer().*open)(std::move(settings), prober.ioTimeout());
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        auto [tcp, handshake] = sessionprobe::connectFailureSteps(failure);
        start.ended = make.upToHandshake(std::move(tcp), std::move(handshake));
        co_return start;
    }
    start.tcpConnect = co_await sessionprobe::egressThroughStream(prober, *start.connection, target);
    co_return start;
}

} // namespace

namespace hysteria2probe {

asio::awaitable<ProxyProbeResult> probe(ProbeCall call) {
    const ProxyProber& prober = call.prober;
    const ProxyProbeTarget& target = call.target;
    const ProbeResultMaker& make = call.makeResult;
    const auto kindSettings = [&target](Hysteria2Connection::Settings& settings) {
        settings.password = target.password.value_or("");
        settings.options = target.hysteria2;
    };
    CarrierStart<Hysteria2Connection> start =
        co_await startCarrier<Hysteria2Connection>(call, kindSettings, &ProbeDialer::openHysteria2);
    if (start.ended) co_return std::move(*start.ended);
    const std::shared_ptr<Hysteria2Connection>& connection = start.connection;
    ProbeStep tcpConnect = std::move(start.tcpConnect);

    const std::optional<Hysteria2Auth::Reply> reply = connection->authReply();
    ProxyProbeResult result;
    if (!reply || !reply->relaysUDP) {
        result = make(ProbeStep::ok(), ProbeStep::ok(), std::move(tcpConnect),
                      ProbeStep::failed("the server does not relay UDP"), ProbeStep::skipped());
    } else if (!target.supportsUDP) {
        result = make(ProbeStep::ok(), ProbeStep::ok(), std::move(tcpConnect), ProbeStep::ok(), ProbeStep::na("UDP off"));
    } else {
        ProbeStep dns = co_await sessionprobe::dnsRoundTrip(prober, *connection, call.dnsHost, call.dnsPort);
        result = make(ProbeStep::ok(), ProbeStep::ok(), std::move(tcpConnect), ProbeStep::ok(), std::move(dns));
    }
    connection->close("closed by Muvelo");
    co_return result;
}

} // namespace hysteria2probe

namespace tuicprobe {

asio::awaitable<ProxyProbeResult> probe(ProbeCall call) {
    const ProxyProber& prober = call.prober;
    const ProxyProbeTarget& target = call.target;
    const ProbeResultMaker& make = call.makeResult;
    const auto kindSettings = [&target](TUICConnection::Settings& settings) {
        settings.userID = target.username.value_or("");
        settings.password = target.password.value_or("");
        settings.options = target.tuic;
    };
    CarrierStart<TUICConnection> start = co_await startCarrier<TUICConnection>(call, kindSettings, &ProbeDialer::openTUIC);
    if (start.ended) co_return std::move(*start.ended);
    const std::shared_ptr<TUICConnection>& connection = start.connection;
    ProbeStep tcpConnect = std::move(start.tcpConnect);

    // A TUIC server answers nothing to the credentials; it drops a connection whose credentials it refuses.
    // The connection may show its end a moment before it knows the reason: the looks wait for the reason.
    if (!tcpConnect.is(ProbeStep::Kind::ok) && !tcpConnect.is(ProbeStep::Kind::okMillis)) {
        std::exception_ptr endError;
        for (int look = 0; look < 20; ++look) {
            if ((endError = connection->endError())) break;
            co_await pause(prober, 0.05);
        }
        std::optional<TUICError> ended;
        if (const TUICError* e = caughtAs(endError, ended); e && e->errorCase() == TUICError::Case::authenticationRejected) {
            ProxyProbeResult result =
                make.upToHandshake(ProbeStep::ok(), ProbeStep::failed(ProxyProber::protocolFailureText(endError)));
            connection->close("closed by Muvelo");
            co_return result;
        }
    }
    ProbeStep dns = ProbeStep::na("UDP off");
    if (target.supportsUDP) dns = co_await sessionprobe::dnsRoundTrip(prober, *connection, call.dnsHost, call.dnsPort);
    ProxyProbeResult result = make(ProbeStep::ok(), ProbeStep::ok(), std::move(tcpConnect),
                                   ProbeStep::na("TUIC opens no association"), std::move(dns));
    connection->close("closed by Muvelo");
    co_return result;
}

} // namespace tuicprobe

asio::awaitable<std::shared_ptr<Hysteria2Connection>> ProbeDialer::openHysteria2(Hysteria2Connection::Settings settings,
                                                                                 double timeout) const {
    if (!settings.identities) settings.identities = tlsIdentities();
    co_return co_await Hysteria2Connection::open(std::move(settings), timeout, QUICProxyConnection::Sockets::platform());
}

asio::awaitable<std::shared_ptr<TUICConnection>> ProbeDialer::openTUIC(TUICConnection::Settings settings,
                                                                       double timeout) const {
    if (!settings.identities) settings.identities = tlsIdentities();
    co_return co_await TUICConnection::open(std::move(settings), timeout, QUICProxyConnection::Sockets::platform());
}

} // namespace muvelo
