#include "app/reachability/SessionKindProbes.h"

#include "shared/protocols/anytls/AnyTLSError.h"
#include "shared/transport/AnyTLSSession.h"
#include "shared/transport/AnyTLSUDPSession.h"
#include "shared/transport/LoopbackStreamBridge.h"

namespace muvelo::anytlsprobe {

namespace net = platform::net;

namespace {

std::exception_ptr anytlsHandOverFailure(std::string text) {
    return std::make_exception_ptr(AnyTLSError::bridgeFailed(std::move(text)));
}

std::optional<AnyTLSError> anytlsFailure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const AnyTLSError& e) {
        return e;
    } catch (...) {
    }
    return std::nullopt;
}

} // namespace

asio::awaitable<std::shared_ptr<net::Connection>> openBridgedStream(std::shared_ptr<AnyTLSSession> session,
                                                                    std::string host, uint16_t port,
                                                                    std::shared_ptr<ProxyLayerRecord> record,
                                                                    double timeout) {
    auto bridge = std::make_shared<LoopbackStreamBridge>(session->queue(), std::move(record),
                                                         "com.ravik.Muvelo.anytls.stream", anytlsHandOverFailure,
                                                         LoopbackStreamBridge::Protocols{}, true);
    co_await LoopbackStreamBridge::open(bridge, timeout);
    std::uint32_t streamID = 0;
    std::exception_ptr failure;
    try {
        streamID = co_await AnyTLSSession::open(session, bridge, std::move(host), port, timeout);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        bridge->close();
        std::rethrow_exception(failure);
    }
    bridge->attach(std::make_shared<AnyTLSStreamCarrier>(session, streamID));
    co_return bridge->client();
}

asio::awaitable<ProxyProbeResult> probe(ProbeCall call) {
    const ProxyProber& prober = call.prober;
    const ProxyProbeTarget& target = call.target;
    const ProbeResultMaker& make = call.makeResult;
    if (target.storedPasswordUnreadable) co_return make.upToHandshake(ProbeStep::skipped(), ProbeStep::passwordUnreadable());

    std::shared_ptr<AnyTLSSession> session;
    std::exception_ptr failure;
    try {
        session = co_await prober.openAnyTLSSession(target, prober.ioTimeout());
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        auto [tcp, handshake] = sessionprobe::connectFailureSteps(failure);
        co_return make.upToHandshake(std::move(tcp), std::move(handshake));
    }

    auto record = std::make_shared<ProxyLayerRecord>();
    ProbeStep tcpConnect = ProbeStep::skipped();
    std::shared_ptr<net::Connection> stream;
    try {
        stream = co_await openBridgedStream(session, prober.endpoints().egressHost, prober.endpoints().egressPort,
                                                record, prober.ioTimeout());
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        tcpConnect = ProbeStep::failed(ProxyProber::protocolFailureText(failure));
    } else {
        tcpConnect = co_await prober.checkEgress(stream, {}, target);
        stream->cancel();
    }
    if (std::exception_ptr stored = record->storedFailure()) {
        if (auto error = anytlsFailure(stored)) {
            if (error->errorCase() == AnyTLSError::Case::authenticationRejected) {
                ProxyProbeResult result =
                    make.upToHandshake(ProbeStep::ok(), ProbeStep::failed(ProxyProber::protocolFailureText(stored)));
                session->close();
                co_return result;
            }
            tcpConnect = ProbeStep::failed(ProxyProber::protocolFailureText(stored));
        }
    }

    ProbeStep dns = ProbeStep::na("UDP off");
    if (target.supportsUDP) {
        std::shared_ptr<AnyTLSSession> second;
        try {
            second = co_await prober.openAnyTLSSession(target, prober.ioTimeout());
        } catch (...) {
            failure = std::current_exception();
        }
        std::shared_ptr<AnyTLSUDPSession> udp;
        if (second) {
            try {
                udp = std::make_shared<AnyTLSUDPSession>(second->queue());
                const std::uint32_t streamID = co_await AnyTLSSession::open(second, udp, AnyTLSUDPSession::destinationHost,
                                                                            0, prober.ioTimeout());
                udp->attach(second, streamID);
            } catch (...) {
                failure = std::current_exception();
                udp.reset();
            }
        }
        if (udp) dns = co_await sessionprobe::dnsRoundTrip(prober, udp, call.dnsHost, call.dnsPort);
        else dns = ProbeStep::failed(ProxyProber::protocolFailureText(failure));
        if (second) second->close();
    }
    ProxyProbeResult result =
        make(ProbeStep::ok(), ProbeStep::ok(), std::move(tcpConnect), ProbeStep::na("AnyTLS opens no association"), std::move(dns));
    session->close();
    co_return result;
}

} // namespace muvelo::anytlsprobe
