#include "app/reachability/ProxyProber.h"

#include "app/reachability/ProbeWire.h"
#include "app/reachability/SessionKindProbes.h"
#include "app/reachability/StreamKindProbes.h"
#include "platform/crypto/SecureRandom.h"
#include "shared/ipc/ReadableErrorText.h"
#include "shared/model/ProxyCodecEnvironment.h"
#include "shared/network/ServerTLSAlert.h"
#include "shared/protocols/anytls/AnyTLSError.h"
#include "shared/protocols/anytls/AnyTLSPaddingScheme.h"
#include "shared/protocols/vless/VLESSEncryptionSessions.h"
#include "shared/transport/AnyTLSSession.h"
#include "shared/transport/ProxyConnectionLayers.h"
#include "shared/transport/ProxyTransportConnectionError.h"

#include <variant>

namespace muvelo {

namespace net = platform::net;
namespace rt = platform::runtime;

ProxyProbeResult ProbeResultMaker::operator()(ProbeStep tcp, ProbeStep handshake, ProbeStep tcpConnect,
                                              ProbeStep udpAssociate, ProbeStep dnsRoundTrip) const {
    return ProxyProbeResult{name,
                            type,
                            hostTag,
                            std::move(tcp),
                            std::move(handshake),
                            std::move(tcpConnect),
                            std::move(udpAssociate),
                            std::move(dnsRoundTrip),
                            ProbeStep::skipped()};
}

namespace {

class LiveProbeDialer final : public ProbeDialer {
public:
    using ProbeDialer::ProbeDialer;
    asio::awaitable<std::shared_ptr<net::Connection>> open(ProxyTransportEndpoint endpoint,
                                                           ProxyTransportConnection::Protocols protocols,
                                                           std::shared_ptr<ProxyLayerRecord> record,
                                                           double timeout) const override {
        return ProxyTransportConnection::open(std::move(endpoint), std::move(protocols), std::move(record), timeout,
                                              {}, tlsIdentities());
    }
    std::shared_ptr<net::Connection> makeUDP(net::Endpoint destination,
                                             std::optional<net::Interface> requiredInterface) const override {
        net::Parameters parameters = ProxyTransportConnection::makeUDPParameters();
        parameters.requiredInterface = std::move(requiredInterface);
        return net::Connection::make(std::move(destination), std::move(parameters));
    }
};

// A kind whose probe is not made yet: what the flow could see, and the kind's name as the reason; an
// unreadable password still says so.
ProxyProbeResult withoutKindProbe(const ProbeResultMaker& make, ProbeStep tcp, const ProxyProbeTarget& target) {
    if (target.storedPasswordUnreadable) return make.upToHandshake(std::move(tcp), ProbeStep::passwordUnreadable());
    return make.upToHandshake(std::move(tcp), ProbeStep::na(std::string(displayName(target.type))));
}

bool isSessionKind(ProxyType type) {
    return type == ProxyType::hysteria2 || type == ProxyType::tuic || type == ProxyType::anytls ||
           type == ProxyType::ssh;
}

} // namespace

std::shared_ptr<const ProbeDialer> ProbeDialer::live(std::shared_ptr<TLSClientIdentityCache> identities) {
    return std::make_shared<LiveProbeDialer>(std::move(identities));
}

ProbeKinds ProbeKinds::builtIn() {
    ProbeKinds kinds;
    kinds.streams[ProxyType::socks5] = &socks5probe::probe;
    kinds.streams[ProxyType::socks5TLS] = &socks5probe::probe;
    for (ProxyType type : {ProxyType::http, ProxyType::https, ProxyType::h2Connect, ProxyType::trustTunnel})
        kinds.streams[type] = &httpprobe::probe;
    kinds.streams[ProxyType::vmess] = &layeredprobe::probe;
    kinds.streams[ProxyType::vless] = &layeredprobe::probe;
    kinds.streams[ProxyType::trojan] = &trojanprobe::probe;
    kinds.streams[ProxyType::shadowsocks] = &shadowsocksprobe::probe;
    kinds.sessions[ProxyType::hysteria2] = &hysteria2probe::probe;
    kinds.sessions[ProxyType::tuic] = &tuicprobe::probe;
    kinds.sessions[ProxyType::ssh] = &sshprobe::probe;
    kinds.sessions[ProxyType::anytls] = &anytlsprobe::probe;
    kinds.overHTTP3 = &http3probe::probe;
    return kinds;
}

ProxyProber::ProxyProber(double ioTimeout, double udpResponseTimeout, asio::any_io_executor timers)
    : ProxyProber(ioTimeout, udpResponseTimeout, std::move(timers), Collaborators{}) {}

ProxyProber::ProxyProber(double ioTimeout, double udpResponseTimeout, asio::any_io_executor timers, Collaborators collaborators)
    : udpResponseTimeout_(udpResponseTimeout),
      endpoints_(std::move(collaborators.endpoints)),
      tlsIdentities_(collaborators.tlsIdentities ? std::move(collaborators.tlsIdentities)
                                                 : std::make_shared<TLSClientIdentityCache>()),
      dialer_(collaborators.dialer ? std::move(collaborators.dialer) : ProbeDialer::live(tlsIdentities_)),
      io_(ioTimeout, collaborators.clock ? *collaborators.clock : rt::Clock::system(),
          std::move(timers)),
      randomBytes_(collaborators.randomBytes ? std::move(collaborators.randomBytes)
                                             : std::function<Bytes(std::size_t)>(
                                                   [](std::size_t n) { return platform::crypto::SecureRandom::bytes(n); })),
      kinds_(std::move(collaborators.kinds)),
      vlessSessions_(collaborators.vlessSessions ? std::move(collaborators.vlessSessions)
                                                 : std::make_shared<VLESSEncryptionSessions>()) {}

uint16_t ProxyProber::drawQuestionID() const {
    const Bytes drawn = randomBytes_(8);
    uint64_t value = 0;
    for (uint8_t b : drawn) value = (value << 8) | b;
    return uint16_t(value & 0xffff);
}

ProbeError ProxyProber::noResponseError() const {
    char text[64];
    std::snprintf(text, sizeof text, "no response in %.1fs", udpResponseTimeout_);
    return ProbeError(text);
}

int64_t ProxyProber::millisSince(rt::ContinuousInstant start) const {
    const auto elapsed = clock().continuousNow() - start;
    return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

asio::awaitable<ProxyProbeResult> ProxyProber::probe(ProxyProbeTarget target, std::string dnsHost,
                                                     uint16_t dnsPort) const {
    const ProbeResultMaker make{target.name, reachability::typeLabel(target), reachability::hostTag(target.host)};
    if (target.frontProxyID) co_return make.upToHandshake(ProbeStep::throughFrontProxy(), ProbeStep::skipped());

    ProbeCall call{*this, target, dnsHost, dnsPort, make};
    if (isSessionKind(target.type)) {
        auto found = kinds_.sessions.find(target.type);
        if (found == kinds_.sessions.end() || !found->second)
            co_return withoutKindProbe(make, ProbeStep::skipped(), target);
        co_return co_await found->second(call);
    }
    if (reachability::carriedOverHTTP3(target.type, target.http2)) {
        if (!kinds_.overHTTP3) co_return withoutKindProbe(make, ProbeStep::skipped(), target);
        co_return co_await kinds_.overHTTP3(call);
    }

    const ProxyTransportEndpoint endpoint = target.transportEndpoint();
    if (layeredprobe::carriesXHTTPOverHTTP3(endpoint)) co_return co_await probeXHTTPOverHTTP3(call, endpoint);
    auto record = std::make_shared<ProxyLayerRecord>();
    ProxyTransportConnection::Protocols protocols;
    std::exception_ptr failure;
    try {
        protocols =
            ProxyConnectionLayers::ownTLSLayers(endpoint, record, ProxyCodecEnvironment::system(), tlsIdentities_)
                .protocols;
    } catch (...) {
        failure = std::current_exception();
    }
    // Nothing was dialled: the transport row says so rather than claiming a connection.
    if (failure) co_return make.upToHandshake(ProbeStep::skipped(), ProbeStep::failed(streamFailureText(failure)));

    std::shared_ptr<net::Connection> connection;
    try {
        connection = co_await dialer_->open(endpoint, protocols, record, ioTimeout());
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (std::exception_ptr stored = record->storedFailure()) failure = stored;
        co_return make.upToHandshake(stepForFailure(refineFailure(failure, !protocols.empty())), ProbeStep::skipped());
    }
    if (target.storedPasswordUnreadable) {
        connection->cancel();
        co_return make.upToHandshake(ProbeStep::ok(), ProbeStep::passwordUnreadable());
    }
    auto found = kinds_.streams.find(target.type);
    if (found == kinds_.streams.end() || !found->second) {
        connection->cancel();
        co_return withoutKindProbe(make, ProbeStep::ok(), target);
    }
    co_return co_await found->second(call, connection);
}

asio::awaitable<ProxyProbeResult> ProxyProber::probeXHTTPOverHTTP3(const ProbeCall& call,
                                                                   const ProxyTransportEndpoint& endpoint) const {
    const ProbeResultMaker& make = call.makeResult;
    const ProxyProbeTarget& target = call.target;
    // The transport row is the HTTP/3 connection the tunnel would ride on; the kind's rows open their own.
    std::exception_ptr failure;
    try {
        if (endpoint.port < 1 || endpoint.port > 65535)
            throw ProxyTransportConnectionError(ProxyTransportConnectionError::InvalidEndpoint{});
        std::shared_ptr<HTTP3ProxyConnection> connection =
            co_await dialer_->openHTTP3(layeredprobe::xhttpHTTP3Settings(endpoint), ioTimeout());
        connection->close("closed by Muvelo");
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_return make.upToHandshake(stepForFailure(failure), ProbeStep::skipped());
    if (target.storedPasswordUnreadable) co_return make.upToHandshake(ProbeStep::ok(), ProbeStep::passwordUnreadable());
    auto found = kinds_.streams.find(target.type);
    if (found == kinds_.streams.end() || !found->second) co_return withoutKindProbe(make, ProbeStep::ok(), target);
    co_return co_await found->second(call, nullptr);
}

asio::awaitable<std::shared_ptr<AnyTLSSession>> ProxyProber::openAnyTLSSession(const ProxyProbeTarget& target,
                                                                               double timeout) const {
    const ProxyTransportEndpoint endpoint = target.transportEndpoint();
    if (!target.password || target.password->empty()) throw AnyTLSError::passwordMissing();
    std::optional<std::string> client;
    if (endpoint.anytls && endpoint.anytls->client) client = AnyTLSOptions::acceptedClient(*endpoint.anytls->client);
    std::shared_ptr<net::Connection> connection = co_await dialer_->open(endpoint, {}, nullptr, timeout);
    AnyTLSSession::Context context;
    context.seq = 1;
    context.paddingScheme = AnyTLSPaddingScheme::defaultScheme();
    context.onPaddingScheme = [](AnyTLSPaddingScheme) {};
    context.log = [](std::string) {};
    context.name = target.name;
    auto session = AnyTLSSession::make(std::move(connection), std::move(context), *target.password, std::move(client));
    session->start();
    co_return session;
}

asio::awaitable<ProbeStep> ProxyProber::checkEgress(std::shared_ptr<net::Connection> connection,
                                                    Bytes alreadyReceived, const ProxyProbeTarget& target) const {
    if (!alreadyReceived.empty()) co_return ProbeStep::ok();
    std::exception_ptr failure;
    try {
        co_await io_.send(reachability::egressRequest(endpoints_), connection);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_return ProbeStep::failed(streamFailureText(failure));
    try {
        co_await io_.receive(connection, 1, egressReadSeconds);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return ProbeStep::ok();
    try {
        std::rethrow_exception(failure);
    } catch (const ServerTLSAlert&) {
        const bool identity = target.transportEndpoint().presentsClientIdentity();
        if (credentialRejectionVerdict(failure, identity) == 0)
            co_return ProbeStep::clientCertificateRefused(streamFailureText(failure));
        co_return ProbeStep::failed(streamFailureText(failure));
    } catch (...) {
    }
    co_return ProbeStep::silent();
}

ProbeStep ProxyProber::stepForFailure(const std::exception_ptr& error) {
    using E = ProxyTransportConnectionError;
    try {
        std::rethrow_exception(error);
    } catch (const E& e) {
        const E::Case& c = e.errorCase();
        if (auto* tls = std::get_if<E::TLSHandshakeFailed>(&c)) return ProbeStep::tlsFailed(tls->text);
        if (auto* rejected = std::get_if<E::CertificateRejected>(&c)) {
            const auto& r = rejected->rejection.value;
            if (std::holds_alternative<TLSPeerRejection::PublicKeyMismatch>(r))
                return ProbeStep::tlsFailed("the server certificate's public key does not match the pinned fingerprint");
            if (std::holds_alternative<TLSPeerRejection::CertificateMismatch>(r))
                return ProbeStep::tlsFailed("no certificate in the server's chain matches the pinned fingerprint");
            return ProbeStep::tlsFailed(std::get<TLSPeerRejection::Untrusted>(r).text);
        }
        if (auto* client = std::get_if<E::ClientCertificateRejected>(&c))
            return ProbeStep::clientCertificateRefused(client->text);
        if (std::holds_alternative<E::LocalNetworkDenied>(c)) return ProbeStep::localNetworkDenied();
        if (std::holds_alternative<E::ClientIdentityUnusable>(c))
            return ProbeStep::clientCertificateRefused(
                "the certificate and its private key could not be used on this computer");
    } catch (...) {
    }
    return ProbeStep::failed(protocolFailureText(error));
}

ProbeStep ProxyProber::handshakeFailureStep(const std::exception_ptr& error, const ProxyProbeTarget& target) {
    const std::string text = streamFailureText(error);
    if (credentialRejectionVerdict(error, target.transportEndpoint().presentsClientIdentity()) == 0)
        return ProbeStep::clientCertificateRefused(text);
    return ProbeStep::failed(text);
}

std::exception_ptr ProxyProber::refineFailure(const std::exception_ptr& error, bool ownTLS) {
    using E = ProxyTransportConnectionError;
    try {
        std::rethrow_exception(error);
    } catch (const ServerTLSAlert&) {
        return std::make_exception_ptr(E(E::ClientCertificateRejected{readableErrorText(error)}));
    } catch (const E& e) {
        if (ownTLS && std::holds_alternative<E::Timeout>(e.errorCase()))
            return std::make_exception_ptr(E(E::TLSHandshakeFailed{std::string(handshakeTimedOutText)}));
    } catch (...) {
    }
    return error;
}

const std::string& ProxyProber::appVersion() {
#ifdef MUVELO_VERSION
    static const std::string version = MUVELO_VERSION;
#else
    static const std::string version = "0";
#endif
    return version;
}

ProbeStep ProxyProber::realityStep(const ProxyProbeTarget& target, const ProxyLayerRecord& record) {
    const bool layered = target.type == ProxyType::trojan || target.type == ProxyType::vmess ||
                         target.type == ProxyType::vless;
    if (!layered || !target.stream || !target.stream->security.isReality()) return ProbeStep::skipped();
    if (record.realityAuthenticated()) return ProbeStep::ok();
    if (std::exception_ptr stored = record.storedFailure()) return ProbeStep::failed(streamFailureText(stored));
    return ProbeStep::failed("the server did not authenticate this client");
}

} // namespace muvelo
