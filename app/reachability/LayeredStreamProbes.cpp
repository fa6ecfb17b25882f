#include "app/reachability/StreamKindProbes.h"

#include "app/reachability/ProbeWire.h"
#include "shared/ipc/ReadableErrorText.h"
#include "shared/model/ProxyCodecEnvironment.h"
#include "shared/protocols/http2/HTTP2Error.h"
#include "shared/protocols/vless/TrojanUDPStreamRecord.h"
#include "shared/protocols/vless/XUDPError.h"
#include "shared/transport/GRPCGunStream.h"
#include "shared/transport/HTTP2SessionOpening.h"
#include "shared/transport/ProxyConnectionLayers.h"
#include "shared/transport/ProxyTransportConnectionError.h"
#include "shared/protocols/vless/TrojanError.h"
#include "shared/transport/TrojanRequest.h"
#include "shared/transport/TrojanUDPPacket.h"
#include "shared/transport/XHTTPHTTP1Requester.h"
#include "shared/transport/XHTTPHTTP2Requester.h"
#include "shared/transport/XHTTPHTTP3Requester.h"
#include "shared/transport/XHTTPOpening.h"
#include "shared/transport/XUDPPacket.h"

namespace muvelo {

namespace net = platform::net;
namespace rt = platform::runtime;

namespace {

using Transport = ProxyStreamOptions::Transport;

bool carriedOn(const ProxyTransportEndpoint& endpoint, Transport transport) {
    const bool layered = endpoint.type == ProxyType::trojan || endpoint.type == ProxyType::vmess ||
                         endpoint.type == ProxyType::vless;
    return layered && endpoint.stream && endpoint.stream->transport == transport;
}

// The record's diagnosis names the trouble better than the symptom that surfaced.
std::exception_ptr storedOr(const ProxyLayerRecord& record, std::exception_ptr error) {
    if (std::exception_ptr stored = record.storedFailure()) return stored;
    return error;
}

// The egress failure rule: a refused client certificate only where the endpoint presents one.
ProbeStep egressFailureStep(const std::exception_ptr& failure, const ProxyProbeTarget& target) {
    return ProxyProber::handshakeFailureStep(failure, target);
}

template <class E>
bool isError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const E&) {
        return true;
    } catch (...) {
    }
    return false;
}

// The read of an association's answer failed: a protocol failure names itself, a silent relay is no
// response, anything else ended the association.
ProbeStep associationReadFailure(const ProxyProber& prober, const std::exception_ptr& protocolFailure,
                                 const std::exception_ptr& error) {
    if (protocolFailure) return ProbeStep::failed(ProxyProber::streamFailureText(protocolFailure));
    const std::string text = ProbeError::messageOf(error).value_or(readableErrorText(error));
    if (text == "timeout") return ProbeStep::failed(prober.noResponseError().message());
    return ProbeStep::failed("the server ended the association (" + text + ")");
}

ProbeStep answerStep(const ProxyProber& prober, const Bytes& answer, uint16_t id, rt::ContinuousInstant start) {
    const auto replyID = reachability::dnsReplyID(answer);
    if (!replyID || *replyID != id) return ProbeStep::failed("unexpected response");
    return ProbeStep::okMillis(prober.millisSince(start));
}

Bytes globalID(const ProxyProber& prober) {
    // Each byte the low byte of a draw of its own, as the question's identifier is drawn.
    Bytes id;
    for (std::size_t i = 0; i < XUDPPacket::globalIDSize; ++i) id.push_back(uint8_t(prober.drawQuestionID() & 0xff));
    return id;
}

} // namespace

namespace layeredprobe {

V2RayPacketEncoding effectivePacketEncoding(const ProxyProbeTarget& target) {
    if (target.type == ProxyType::vless && target.vless && target.vless->flow == VLESSFlow::vision)
        return V2RayPacketEncoding::xudp;
    return target.packetEncoding.value_or(V2RayPacketEncoding::plain);
}

asio::awaitable<std::shared_ptr<net::Connection>> openStream(const ProxyProber& prober,
                                                             const ProxyTransportEndpoint& endpoint,
                                                             ProxyTransportConnection::Protocols protocols,
                                                             std::shared_ptr<ProxyLayerRecord> record) {
    if (carriedOn(endpoint, Transport::grpc))
        co_return co_await prober.dialer().openGRPC(endpoint, std::move(protocols), std::move(record),
                                                    prober.ioTimeout());
    if (carriedOn(endpoint, Transport::xhttp))
        co_return co_await prober.dialer().openXHTTP(endpoint, std::move(protocols), std::move(record),
                                                     prober.ioTimeout());
    co_return co_await prober.dialer().open(endpoint, std::move(protocols), std::move(record), prober.ioTimeout());
}

asio::awaitable<ProbeStep> streamEgress(const ProxyProber& prober, const ProxyProbeTarget& target,
                                        std::shared_ptr<ProxyLayerRecord> record) {
    const ProxyTransportEndpoint endpoint = target.transportEndpoint();
    const ProxyCodecEnvironment environment = ProxyCodecEnvironment::system();
    std::shared_ptr<net::Connection> stream;
    std::exception_ptr failure;
    try {
        std::vector<ProxyLayerSpec> layers =
            ProxyConnectionLayers::streamLayers(endpoint, record, environment, prober.tlsIdentities());
        ProxyConnectionLayers::appendProtocolLayers(layers, endpoint, target.password,
                                                    ProxyConnectionLayers::ProtocolCommand::tcp,
                                                    prober.endpoints().egressHost, prober.endpoints().egressPort,
                                                    record, environment, prober.vlessSessions());
        stream = co_await openStream(prober, endpoint, ProxyConnectionLayers::of(std::move(layers), record).protocols,
                                     record);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_return egressFailureStep(storedOr(*record, failure), target);
    ProbeStep step = co_await prober.checkEgress(stream, {}, target);
    if (std::exception_ptr stored = record->storedFailure()) step = egressFailureStep(stored, target);
    stream->cancel();
    co_return step;
}

asio::awaitable<ProbeStep> streamDNSRoundTrip(const ProxyProber& prober, const ProxyProbeTarget& target,
                                              std::string dnsHost, uint16_t dnsPort) {
    auto record = std::make_shared<ProxyLayerRecord>();
    const ProxyTransportEndpoint endpoint = target.transportEndpoint();
    // The framing and the request's command follow one decision, or a Vision proxy would be asked for
    // the mux and handed a raw question.
    const bool xudp = effectivePacketEncoding(target) == V2RayPacketEncoding::xudp;
    std::shared_ptr<net::Connection> stream;
    std::exception_ptr failure;
    try {
        ProxyConnectionLayers layers = ProxyConnectionLayers::udpRelayLayers(
            endpoint, target.password, xudp, dnsHost, dnsPort, record, ProxyCodecEnvironment::system(),
            prober.vlessSessions(), prober.tlsIdentities());
        stream = co_await openStream(prober, endpoint, std::move(layers.protocols), record);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_return ProbeStep::failed(ProxyProber::streamFailureText(storedOr(*record, failure)));

    const uint16_t id = prober.drawQuestionID();
    const Bytes question = reachability::dnsQuery(prober.endpoints().resolverName, id);
    // On the monotonic clock: a step of the wall clock cannot bend the time.
    const rt::ContinuousInstant start = prober.clock().continuousNow();
    try {
        if (xudp) {
            co_await prober.io().send(XUDPPacket::newFrame(dnsHost, dnsPort, globalID(prober)), stream);
            co_await prober.io().send(XUDPPacket::datagramFrame(question, dnsHost, dnsPort), stream);
        } else {
            co_await prober.io().send(question, stream);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        stream->cancel();
        co_return ProbeStep::failed(ProxyProber::streamFailureText(storedOr(*record, failure)));
    }
    Bytes answer;
    try {
        answer = co_await prober.io().receive(stream, 1, prober.udpResponseTimeout());
        if (xudp) answer = XUDPPacket::decode(answer).payload;
    } catch (...) {
        failure = std::current_exception();
    }
    stream->cancel();
    if (failure) {
        std::exception_ptr protocolFailure = record->storedFailure();
        if (!protocolFailure && isError<XUDPError>(failure)) protocolFailure = failure;
        co_return associationReadFailure(prober, protocolFailure, failure);
    }
    co_return answerStep(prober, answer, id, start);
}

bool carriesXHTTPOverHTTP3(const ProxyTransportEndpoint& endpoint) {
    return carriedOn(endpoint, Transport::xhttp) && chooseXHTTPHTTPVersion(endpoint) == XHTTPHTTPVersion::http3;
}

HTTP3ProxyConnection::Settings xhttpHTTP3Settings(const ProxyTransportEndpoint& endpoint) {
    HTTP3ProxyConnection::Settings settings;
    settings.host = endpoint.host;
    settings.port = static_cast<uint16_t>(endpoint.port);
    settings.tls = endpoint.tls;
    settings.interface = ProxyTransportConnection::requiredInterface(endpoint);
    if (auto hopping = xhttpPortHopping(endpoint.type, endpoint.stream, endpoint.tls))
        settings.hopping = QUICProxyConnection::Hopping{hopping->ports, hopping->interval};
    settings.log = [](std::string) {};
    settings.environment = ProxyCodecEnvironment::system();
    return settings;
}

asio::awaitable<ProxyProbeResult> probe(ProbeCall call, std::shared_ptr<net::Connection> connection) {
    // The layered probes open streams of their own.
    if (connection) connection->cancel();
    const ProxyProber& prober = call.prober;
    const ProxyProbeTarget& target = call.target;
    auto record = std::make_shared<ProxyLayerRecord>();
    ProbeStep handshake = co_await streamEgress(prober, target, record);
    ProbeStep reality = ProxyProber::realityStep(target, *record);
    ProbeStep dns = ProbeStep::na("UDP off");
    if (target.supportsUDP) dns = co_await streamDNSRoundTrip(prober, target, call.dnsHost, call.dnsPort);
    if (reality.is(ProbeStep::Kind::failed)) handshake = ProbeStep::skipped();
    const std::string kind(displayName(target.type));
    ProxyProbeResult result = call.makeResult(ProbeStep::ok(), std::move(handshake), ProbeStep::na(kind),
                                              ProbeStep::na(kind), std::move(dns));
    result.reality = std::move(reality);
    co_return result;
}

} // namespace layeredprobe

namespace trojanprobe {

asio::awaitable<ProbeStep> dnsRoundTrip(const ProxyProber& prober, const ProxyProbeTarget& target,
                                        std::string dnsHost, uint16_t dnsPort) {
    auto record = std::make_shared<ProxyLayerRecord>();
    auto udpRecord = std::make_shared<TrojanUDPStreamRecord>();
    const ProxyTransportEndpoint endpoint = target.transportEndpoint();
    std::shared_ptr<net::Connection> stream;
    std::exception_ptr failure;
    try {
        ProxyConnectionLayers layers = ProxyConnectionLayers::trojanUDPLayers(endpoint, udpRecord, record, prober.tlsIdentities());
        stream = co_await layeredprobe::openStream(prober, endpoint, std::move(layers.protocols), record);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_return ProbeStep::failed(ProxyProber::streamFailureText(storedOr(*record, failure)));

    const uint16_t id = prober.drawQuestionID();
    const Bytes question = reachability::dnsQuery(prober.endpoints().resolverName, id);
    const rt::ContinuousInstant start = prober.clock().continuousNow();
    try {
        Bytes request = TrojanRequest::make(target.password, TrojanRequest::Command::udp, dnsHost, dnsPort);
        co_await TrojanRequest::send(std::move(request), stream, prober.ioTimeout());
        co_await prober.io().send(TrojanUDPPacket::encode(question, dnsHost, dnsPort), stream);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        stream->cancel();
        co_return ProbeStep::failed(ProbeError::messageOf(failure).value_or(readableErrorText(failure)));
    }
    Bytes answer;
    try {
        // The Trojan UDP layer hands up whole packets, one per read.
        answer = TrojanUDPPacket::decode(co_await prober.io().receive(stream, 1, prober.udpResponseTimeout())).payload;
    } catch (...) {
        failure = std::current_exception();
    }
    stream->cancel();
    if (failure) {
        std::exception_ptr protocolFailure = udpRecord->storedFailure();
        if (!protocolFailure && isError<TrojanError>(failure)) protocolFailure = failure;
        if (protocolFailure) co_return ProbeStep::failed(readableErrorText(protocolFailure));
        co_return associationReadFailure(prober, nullptr, failure);
    }
    co_return answerStep(prober, answer, id, start);
}

asio::awaitable<ProxyProbeResult> probe(ProbeCall call, std::shared_ptr<net::Connection> connection) {
    const ProxyProber& prober = call.prober;
    const ProxyProbeTarget& target = call.target;
    auto record = std::make_shared<ProxyLayerRecord>();
    const ProxyTransportEndpoint endpoint = target.transportEndpoint();
    std::shared_ptr<net::Connection> carrier;
    std::exception_ptr failure;
    try {
        std::vector<ProxyLayerSpec> layers =
            ProxyConnectionLayers::streamLayers(endpoint, record, ProxyCodecEnvironment::system(), prober.tlsIdentities());
        const bool apart = carriedOn(endpoint, Transport::grpc) || carriedOn(endpoint, Transport::xhttp);
        if (connection && layers.empty() && !apart) {
            carrier = connection;
        } else {
            if (connection) connection->cancel();
            carrier = co_await layeredprobe::openStream(
                prober, endpoint, ProxyConnectionLayers::of(std::move(layers), record).protocols, record);
        }
        Bytes request = TrojanRequest::make(target.password, TrojanRequest::Command::connect,
                                            prober.endpoints().egressHost, prober.endpoints().egressPort);
        co_await TrojanRequest::send(std::move(request), carrier, prober.ioTimeout());
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (carrier) carrier->cancel();
        else if (connection) connection->cancel();
        co_return call.makeResult.upToHandshake(ProbeStep::ok(), egressFailureStep(storedOr(*record, failure), target));
    }
    ProbeStep handshake = co_await prober.checkEgress(carrier, {}, target);
    if (std::exception_ptr stored = record->storedFailure()) handshake = egressFailureStep(stored, target);
    ProbeStep reality = ProxyProber::realityStep(target, *record);
    if (reality.is(ProbeStep::Kind::failed)) handshake = ProbeStep::skipped();
    ProbeStep dns = ProbeStep::na("UDP off");
    if (target.supportsUDP) dns = co_await dnsRoundTrip(prober, target, call.dnsHost, call.dnsPort);
    ProxyProbeResult result = call.makeResult(ProbeStep::ok(), std::move(handshake), ProbeStep::na("Trojan"),
                                              ProbeStep::na("Trojan"), std::move(dns));
    result.reality = std::move(reality);
    carrier->cancel();
    co_return result;
}

} // namespace trojanprobe

asio::awaitable<std::shared_ptr<net::Connection>> ProbeDialer::openGRPC(ProxyTransportEndpoint endpoint,
                                                                        ProxyTransportConnection::Protocols protocols,
                                                                        std::shared_ptr<ProxyLayerRecord> record,
                                                                        double timeout) const {
    std::shared_ptr<HTTP2Session> session =
        co_await openHTTP2TransportSession(endpoint, [](std::string) {}, timeout, {}, tlsIdentities());
    if (!session->reserveStream()) {
        session->close();
        throw HTTP2Error::noStreamAvailable();
    }
    std::shared_ptr<net::Connection> call;
    std::exception_ptr failure;
    try {
        call = co_await GRPCGunStream::open(session, std::move(endpoint), std::move(protocols), std::move(record),
                                            timeout);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        session->close();
        std::rethrow_exception(failure);
    }
    // The session serves this one call: it takes no further stream and ends with it.
    session->retire();
    co_return call;
}

namespace {

// One side of a probe's XHTTP tunnel: its requester on a carrier of the probe's own, and what ends that
// carrier (nothing for HTTP/1.1, whose requester holds its own connections).
struct ProbeXHTTPSide {
    std::shared_ptr<XHTTPRequester> requester;
    std::function<void()> close;
};

asio::awaitable<ProbeXHTTPSide> openProbeXHTTPSide(const ProbeDialer& dialer, const ProxyTransportEndpoint& endpoint,
                                                   double timeout) {
    switch (chooseXHTTPHTTPVersion(endpoint)) {
    case XHTTPHTTPVersion::http1_1:
        co_return ProbeXHTTPSide{
            std::make_shared<XHTTPHTTP1Requester>(endpoint, timeout, FrontProxyDialer{}, dialer.tlsIdentities()), {}};
    case XHTTPHTTPVersion::http2: {
        std::shared_ptr<HTTP2Session> session =
            co_await openHTTP2TransportSession(endpoint, [](std::string) {}, timeout, {}, dialer.tlsIdentities());
        co_return ProbeXHTTPSide{std::make_shared<XHTTPHTTP2Requester>(session, nullptr, false),
                                 [session] { session->close(); }};
    }
    case XHTTPHTTPVersion::http3: {
        if (endpoint.port < 1 || endpoint.port > 65535)
            throw ProxyTransportConnectionError(ProxyTransportConnectionError::InvalidEndpoint{});
        std::shared_ptr<HTTP3ProxyConnection> connection =
            co_await dialer.openHTTP3(layeredprobe::xhttpHTTP3Settings(endpoint), timeout);
        // Not pooled: the connection goes with the tunnel's last stream.
        co_return ProbeXHTTPSide{std::make_shared<XHTTPHTTP3Requester>(connection, timeout, nullptr, nullptr, true),
                                 [connection] { connection->close("closed by Muvelo"); }};
    }
    }
    throw ProbeError("unknown XHTTP HTTP version");
}

} // namespace

asio::awaitable<std::shared_ptr<net::Connection>> ProbeDialer::openXHTTP(ProxyTransportEndpoint endpoint,
                                                                         ProxyTransportConnection::Protocols protocols,
                                                                         std::shared_ptr<ProxyLayerRecord> record,
                                                                         double timeout) const {
    // A probe holds its carriers alone: no pool, and a download server's carrier of its own.
    std::optional<ProbeXHTTPSide> download;
    std::optional<ProbeXHTTPSide> upload;
    std::shared_ptr<net::Connection> tunnel;
    std::exception_ptr failure;
    try {
        std::optional<XHTTPDownloadRoute> route;
        if (const std::optional<ProxyTransportEndpoint> downloadEndpoint = endpoint.xhttpDownloadEndpoint()) {
            XHTTPRequests::Context context = XHTTPRequests::makeContext(*downloadEndpoint);
            download = co_await openProbeXHTTPSide(*this, *downloadEndpoint, timeout);
            route = XHTTPDownloadRoute{download->requester, download->requester->queue(), std::move(context),
                                       download->close};
        }
        upload = co_await openProbeXHTTPSide(*this, endpoint, timeout);
        tunnel = co_await openXHTTPTunnel(upload->requester, upload->close, std::move(protocols), std::move(record),
                                          std::move(endpoint), timeout, std::move(route));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        for (const std::optional<ProbeXHTTPSide>* side : {&upload, &download})
            if (*side && (*side)->close) (*side)->close();
        std::rethrow_exception(failure);
    }
    co_return tunnel;
}

} // namespace muvelo
