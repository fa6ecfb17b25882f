#include "app/reachability/SessionKindProbes.h"

#include "app/reachability/ProbeFailureTexts.h"
#include "shared/model/ProxyCodecEnvironment.h"
#include "shared/protocols/http2/HTTP2Error.h"
#include "shared/transport/HTTP3ProxyConnection.h"

namespace muvelo::http3probe {

namespace net = platform::net;

namespace {

std::optional<HTTP2ConnectError> connectError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const HTTP2ConnectError& e) {
        return e;
    } catch (...) {
    }
    return std::nullopt;
}

} // namespace

asio::awaitable<ProxyProbeResult> probe(ProbeCall call) {
    const ProxyProber& prober = call.prober;
    const ProxyProbeTarget& target = call.target;
    const ProbeResultMaker& make = call.makeResult;
    if (target.storedPasswordUnreadable) co_return make.upToHandshake(ProbeStep::skipped(), ProbeStep::passwordUnreadable());
    if (target.port < 0 || target.port > 65535)
        co_return make.upToHandshake(ProbeStep::failed("invalid port"), ProbeStep::skipped());

    const bool masque = target.type == ProxyType::masque;
    std::shared_ptr<HTTP3ProxyConnection> connection;
    std::exception_ptr failure;
    try {
        HTTP3ProxyConnection::Settings settings;
        settings.host = target.host;
        settings.port = uint16_t(target.port);
        settings.username = target.username;
        settings.password = target.password;
        settings.options = target.http2;
        settings.sendsUserAgent = target.type == ProxyType::trustTunnel;
        settings.carriesUDP = masque;
        settings.tls = target.tls;
        settings.interface = ProxyTransportConnection::requiredInterface(target.transportEndpoint());
        if (target.masque) settings.hopping = QUICProxyConnection::Hopping::over(target.masque->ports, target.masque->hopInterval);
        settings.log = [](std::string) {};
        settings.environment = ProxyCodecEnvironment::system();
        connection = co_await prober.dialer().openHTTP3(std::move(settings), prober.ioTimeout());
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // No client-certificate row here: a refused certificate is a failure with its text.
        co_return make.upToHandshake(sessionprobe::connectFailureSteps(failure).first, ProbeStep::skipped());
    }

    ProbeStep tcpConnect = ProbeStep::skipped();
    std::shared_ptr<net::Connection> stream;
    try {
        stream = co_await connection->openRequestStream(connection->openStream(), prober.endpoints().egressHost,
                                                        prober.endpoints().egressPort, prober.ioTimeout(),
                                                        std::make_shared<ProxyLayerRecord>());
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (auto refused = connectError(failure)) {
            if (refused->kind() == HTTP2ConnectError::Case::authenticationRequired ||
                refused->kind() == HTTP2ConnectError::Case::authenticationFailed) {
                ProxyProbeResult result = make.upToHandshake(
                    ProbeStep::ok(), ProbeStep::failed(reachability::http2ConnectFailureText(*refused)));
                connection->close("closed by Muvelo");
                co_return result;
            }
            tcpConnect = ProbeStep::failed(reachability::http2ConnectFailureText(*refused));
        } else {
            tcpConnect = ProbeStep::failed(ProxyProber::protocolFailureText(failure));
        }
    } else {
        tcpConnect = co_await prober.checkEgress(stream, {}, target);
        stream->cancel();
    }

    ProxyProbeResult result;
    if (masque) {
        ProbeStep dns = ProbeStep::na("UDP off");
        if (target.supportsUDP) dns = co_await sessionprobe::dnsRoundTrip(prober, *connection, call.dnsHost, call.dnsPort);
        result = make(ProbeStep::ok(), ProbeStep::ok(), std::move(tcpConnect),
                      ProbeStep::na("MASQUE opens a CONNECT-UDP per destination"), std::move(dns));
    } else {
        result = make(ProbeStep::ok(), ProbeStep::ok(), std::move(tcpConnect),
                      ProbeStep::na(std::string(displayName(target.type)) + " carries no UDP"), ProbeStep::na("UDP off"));
    }
    connection->close("closed by Muvelo");
    co_return result;
}

} // namespace muvelo::http3probe

namespace muvelo {

asio::awaitable<std::shared_ptr<HTTP3ProxyConnection>> ProbeDialer::openHTTP3(HTTP3ProxyConnection::Settings settings,
                                                                             double timeout) const {
    if (!settings.identities) settings.identities = tlsIdentities();
    co_return co_await HTTP3ProxyConnection::open(std::move(settings), timeout, QUICProxyConnection::Sockets::platform());
}

} // namespace muvelo
