/*
 * Opens the relay that a proxy's UDP goes through and hands it back as a tunnel of one of two
 * shapes: a connection with a codec that frames each datagram (Shadowsocks, SOCKS5, VLESS, VMess,
 * Trojan), or a session that takes payload and destination itself (h2-connect, AnyTLS, MASQUE,
 * Hysteria2, TUIC). build() picks the builder by proxy type, and a failure reaches its caller as
 * an exception. On the way, failures that speak against the proxy's UDP are reported to the health
 * tracker; the warning and the event follow only when the tracker returns a mark.
 */
#include "extension/udp/ProxyUDPRelayBuilder.h"

#include "extension/connector/ProxyConnectFailure.h"
#include "extension/connector/ProxyConnector.h"
#include "extension/connector/ProxyConnectorHTTP2UDP.h"
#include "extension/connector/ProxyConnectorPools.h"
#include "extension/connector/ProxyConnectorHTTP3.h"
#include "extension/connector/ProxyConnectorHysteria2.h"
#include "extension/connector/ProxyConnectorTUIC.h"
#include "extension/udp/AnyTLSRelaySession.h"
#include "extension/udp/ClosingUDPRelaySession.h"
#include "extension/udp/UDPRelayCodecs.h"
#include "platform/foundation/Error.h"
#include "platform/net/ConnectionAwait.h"
#include "extension/rules/ProxySettingsStore.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/runtime/Task.h"
#include "shared/logging/PubLog.h"
#include "shared/model/ProxyCodecEnvironment.h"
#include "shared/model/ProxyCredentialError.h"
#include "shared/protocols/http2/HTTP2Error.h"
#include "shared/protocols/http3/HTTP3ProxyError.h"
#include "shared/protocols/hysteria2/Hysteria2Error.h"
#include "shared/protocols/shadowsocks/ShadowsocksDatagramCodec.h"
#include "shared/protocols/shadowsocks/ShadowsocksError.h"
#include "shared/protocols/vless/TrojanUDPStreamRecord.h"
#include "shared/runtime/ExtensionEventLogger.h"
#include "shared/traffic/ProxyUDPHealthTracker.h"
#include "shared/transport/DeadlineRace.h"
#include "shared/transport/HTTP3ProxyConnection.h"
#include "shared/transport/ProxyConnectionLayers.h"
#include "shared/transport/ProxyTransportConnection.h"
#include "shared/transport/ProxyTransportConnectionError.h"
#include "shared/transport/SOCKS5.h"
#include "shared/transport/TrojanRequest.h"
#include "shared/transport/XUDPPacket.h"

namespace muvelo {

namespace {

// VLESS, VMess and Trojan relays get a fixed time to open and to take their opening bytes.
constexpr double v2rayRelaySeconds = 30;

// Returns once the connection took the whole message.
asio::awaitable<void> sendWhole(std::shared_ptr<platform::net::Connection> connection, Bytes message) {
    // The connection is a by-value parameter, so this coroutine's frame holds a reference to it
    // until the send ends, even when the caller drops its own.
    auto sending = platform::net::sendContent(*connection, std::move(message));
    co_await std::move(sending);
}

// Each datagram one Shadowsocks UDP packet to the proxy's UDP port; one client session per tunnel.
class ShadowsocksRelayCodec final : public UDPRelayCodec {
public:
    explicit ShadowsocksRelayCodec(ShadowsocksKeyMaterial material)
        : codec_(std::move(material), ProxyCodecEnvironment::system(), sessionID()) {}
    Bytes encapsulate(const Bytes& payload, const std::string& host, std::uint16_t port) override {
        return codec_.encapsulate(payload, host, port);
    }
    RelayedDatagram decapsulate(const Bytes& message) override {
        ShadowsocksDatagramCodec::Datagram datagram = codec_.decapsulate(message);
        return RelayedDatagram{std::move(datagram.payload), std::move(datagram.host), datagram.port};
    }

private:
    // Runs once, while the codec is constructed, so each tunnel's codec gets its own random
    // identifier. copy_n reads id.size() bytes, so the length asked for must stay at least 8.
    static std::array<uint8_t, 8> sessionID() {
        const Bytes random = platform::crypto::SecureRandom::bytes(8);
        std::array<uint8_t, 8> id{};
        std::copy_n(random.begin(), id.size(), id.begin());
        return id;
    }
    ShadowsocksDatagramCodec codec_;
};

// An exception_ptr can be inspected only by rethrowing it, and it must not be null. Another
// Hysteria2Error, such as a failed connection, gives false like any foreign exception, so it never
// counts as a server without UDP.
bool isHysteria2WithoutUDP(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const Hysteria2Error& e) {
        return e.errorCase() == Hysteria2Error::Case::udpUnavailable;
    } catch (...) {
        return false;
    }
}

// The same test for MASQUE: only the HTTP/3 error that says UDP is not supported gives true.
bool isMASQUEWithoutUDP(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const HTTP3ProxyError& e) {
        return e.errorCase() == HTTP3ProxyError::Case::udpNotSupported;
    } catch (...) {
        return false;
    }
}

// The same test for h2-connect. The match is by type, so the error has to arrive as an HTTP2Error:
// wrapped in another exception it gives false, and the proxy is not marked.
bool isConnectUDPUnsupported(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const HTTP2Error& e) {
        return e.kind() == HTTP2Error::Case::connectUDPUnsupported;
    } catch (...) {
        return false;
    }
}

} // namespace

ProxyUDPRelayBuilder::ProxyUDPRelayBuilder(ProxyUDPHealthTracker& udpHealth, ExtensionEventLogger& events,
                                           ProxySettingsStore& settings, ProxyConnectorPools& pools)
    : udpHealth_(udpHealth), events_(events), settings_(settings), pools_(pools) {}

// A UDP port set in the Shadowsocks settings wins over the proxy's own port. With port 8388 and no
// UDP port the result is 8388; with UDP port 0 it throws instead of falling back to 8388; with
// port 70000 and no UDP port it throws as well.
std::uint16_t ProxyUDPRelayBuilder::shadowsocksUDPPort(const ProxyProfileDTO& proxy) {
    if (proxy.shadowsocks && proxy.shadowsocks->udpPort) {
        if (*proxy.shadowsocks->udpPort != 0) return *proxy.shadowsocks->udpPort;
    } else if (proxy.port >= 1 && proxy.port <= 65535) {
        return static_cast<std::uint16_t>(proxy.port);
    }
    // A port out of range is no port: clamping it would send the datagrams to another service.
    throw ProxyTransportConnectionError(ProxyTransportConnectionError::InvalidEndpoint{});
}

// The parameters are references held across suspensions, so the caller must keep the proxy, the
// first datagram, the bundle identifier and the queue alive until the awaitable completes. The
// first datagram is not sent here: only its destination is used, by the VLESS, VMess and Trojan
// builders, which name it while opening. The queue matters to SOCKS5 alone.
asio::awaitable<UDPRelayTunnel> ProxyUDPRelayBuilder::build(const ProxyProfileDTO& proxy, const UDPRelayKey&,
                                                            const RelayDatagram& first, const std::string& bundleID,
                                                            const std::optional<platform::runtime::SerialQueue>& home) {
    // Checked ahead of the switch, so that this failure is raised for every type before a
    // connection is opened.
    if (proxy.storedPasswordUnreadable) throw ProxyCredentialError::storedPasswordUnreadable();
    switch (proxy.type) {
    case ProxyType::socks5:
    case ProxyType::socks5TLS: co_return co_await buildSOCKS5Relay(proxy, bundleID, home);
    case ProxyType::shadowsocks: co_return co_await buildShadowsocksRelay(proxy);
    case ProxyType::vless:
    case ProxyType::vmess: co_return co_await buildV2RayRelay(proxy, first, bundleID);
    case ProxyType::trojan: co_return co_await buildTrojanRelay(proxy, first, bundleID);
    case ProxyType::h2Connect: co_return co_await buildH2ConnectRelay(proxy, bundleID);
    case ProxyType::anytls: co_return co_await buildAnyTLSRelay(proxy);
    case ProxyType::masque: co_return co_await buildMASQUERelay(proxy, bundleID);
    case ProxyType::hysteria2: co_return co_await buildHysteria2Relay(proxy, bundleID);
    case ProxyType::tuic: co_return co_await buildTUICRelay(proxy);
    // These types exist but have no UDP relay here; the error names the type, where the default
    // branch reports a kind that is not available at all.
    case ProxyType::trustTunnel:
    case ProxyType::ssh:
    case ProxyType::http:
    case ProxyType::https:
        throw ProxyConnectorError::connectionFailed(std::string(displayName(proxy.type)) + " carries no UDP");
    default: throw ProxyConnectorError::kindUnavailable(proxy.type);
    }
}

asio::awaitable<UDPRelayTunnel> ProxyUDPRelayBuilder::buildShadowsocksRelay(const ProxyProfileDTO& proxy) {
    if (!proxy.shadowsocks) throw ShadowsocksError::invalidKey("the proxy has no cipher");
    // The key material and the port are worked out before the connection is made, so a bad key or
    // port throws with no socket to clean up.
    auto codec = std::make_shared<ShadowsocksRelayCodec>(ShadowsocksKeyMaterial::make(proxy.shadowsocks->method, proxy.password));
    const std::uint16_t port = shadowsocksUDPPort(proxy);
    platform::net::Parameters parameters = ProxyTransportConnection::makeUDPParameters();
    parameters.requiredInterface = ProxyTransportConnection::requiredInterface(ProxyTransportEndpoint(proxy));
    auto connection = platform::net::Connection::make(platform::net::Endpoint::hostPort(proxy.host, port), parameters);
    const double timeout = settings_.settingsNow().timeouts.tcpConnectTimeout;
    // Made before it is awaited: g++ 12 may destroy the argument temporaries of an awaited call twice.
    auto ready = ProxyConnector::waitUntilReady(connection, std::nullopt, false, timeout);
    co_await std::move(ready);
    // The tunnel has no control connection and keeps the default for isStream: one message on this
    // connection is one Shadowsocks packet.
    UDPRelayTunnel tunnel;
    tunnel.connection = std::move(connection);
    tunnel.codec = std::move(codec);
    co_return tunnel;
}

asio::awaitable<UDPRelayTunnel> ProxyUDPRelayBuilder::buildH2ConnectRelay(const ProxyProfileDTO& proxy,
                                                                         const std::string& bundleID) {
    // Read once for each opening: a change of the settings applies from the next relay on, and
    // both limits below come from the same snapshot.
    const TimeoutSettings timeouts = settings_.settingsNow().timeouts;
    // Passing the opening as an argument does not start it. An asio awaitable runs only when
    // awaited, which happens inside openedOrMarked(), so that an error from any step of it is
    // caught there.
    auto opening = openedOrMarked(
        proxy,
        openHTTP2UDPSession(proxy, timeouts.tcpConnectTimeout, timeouts.socks5HandshakeTimeout,
                            ProxyConnector::frontDialer(timeouts, pools_), pools_.http2()),
        bundleID);
    std::shared_ptr<HTTP2UDPSession> session = co_await std::move(opening);
    UDPRelayTunnel tunnel;
    // Only the session is set: it takes the destination with each payload, so the tunnel needs
    // neither a connection nor a codec.
    tunnel.session = std::make_shared<ClosingUDPRelaySession<HTTP2UDPSession>>(std::move(session));
    co_return tunnel;
}

// Awaits an opening and returns its session unchanged. When it fails, the error is first checked
// for a server without UDP and then rethrown, so callers see the same exception whether or not the
// proxy was marked.
template <class Session>
asio::awaitable<std::shared_ptr<Session>> ProxyUDPRelayBuilder::openedOrMarked(
    const ProxyProfileDTO& proxy, asio::awaitable<std::shared_ptr<Session>> opening, const std::string& bundleID) {
    // The error is carried out of the handler because co_await is not allowed inside a catch
    // block, and marking has to await. The other builders below use the same pattern for their
    // clean-up.
    std::exception_ptr failure;
    try {
        co_return co_await std::move(opening);
    } catch (...) {
        failure = std::current_exception();
    }
    auto marking = markIfRelaysNoUDP(proxy, failure, bundleID);
    co_await std::move(marking);
    std::rethrow_exception(failure);
}

// Puts an error that did not come from an opening through the same check. Nothing is rethrown, as
// there is no caller waiting for a session. The error must not be null for h2-connect, MASQUE and
// Hysteria2 proxies, since the check rethrows it to read its type.
asio::awaitable<void> ProxyUDPRelayBuilder::sessionEndedUnanswered(const ProxyProfileDTO& proxy,
                                                                   std::exception_ptr error, const std::string& bundleID) {
    auto marking = markIfRelaysNoUDP(proxy, error, bundleID);
    co_await std::move(marking);
}

// Marks a proxy only when its type and the error agree: an h2-connect proxy with a CONNECT-UDP
// refusal is marked, the same proxy with a timeout is not. The type is tested first, so an error
// is unpacked only for the three types that have a check. A new type needs its own branch here, or
// its failures pass without a mark.
asio::awaitable<void> ProxyUDPRelayBuilder::markIfRelaysNoUDP(const ProxyProfileDTO& proxy,
                                                              const std::exception_ptr& error,
                                                              const std::string& bundleID) {
    std::string line;
    std::string reason;
    if (proxy.type == ProxyType::h2Connect && isConnectUDPUnsupported(error)) {
        line = "[" + bundleID + "] h2-connect server of proxy \"" + proxy.name + "\" carries no CONNECT-UDP";
        reason = "the server does not relay UDP (no extended CONNECT or CONNECT-UDP)";
    } else if (proxy.type == ProxyType::masque && isMASQUEWithoutUDP(error)) {
        line = "[" + bundleID + "] MASQUE server of proxy \"" + proxy.name + "\" carries no UDP";
        reason = "the server does not relay UDP (no HTTP datagrams or CONNECT-UDP)";
    } else if (proxy.type == ProxyType::hysteria2 && isHysteria2WithoutUDP(error)) {
        line = "[" + bundleID + "] Hysteria2 server of proxy \"" + proxy.name + "\" relays no UDP";
        reason = "the server does not relay UDP";
    } else {
        co_return;
    }
    // The kind is a rejection, not a transient failure: the server has shown that it does not
    // relay UDP, so an early retry would meet the same answer.
    const auto mark = udpHealth_.markFailure(proxy.id, proxy.name, UDPFailureKind::associateRejected);
    // Without a mark from the tracker there is no cooldown to report, so neither the warning nor
    // the event is issued.
    if (!mark) co_return;
    PubLog::proxy().warning(line + " \u2014 marking proxy UDP-unhealthy for " +
                            std::to_string(static_cast<long long>(mark->cooldown)) +
                            "s; DNS will fall back to DNS-over-TCP");
    // The last use of the reason, which is why it can be moved from.
    auto event = events_.udpRelayMarkedUnhealthy(proxy.name, UDPFailureKind::associateRejected, std::move(reason));
    co_await std::move(event);
}

// Works in two steps: the association is opened over a control connection, then the relay
// connection is opened to the address it returned. Only a failure of the first step can mark the
// proxy; one in the second closes the control connection and is passed on.
asio::awaitable<UDPRelayTunnel> ProxyUDPRelayBuilder::buildSOCKS5Relay(const ProxyProfileDTO& proxy,
                                                                      const std::string& bundleID,
                                                                      std::optional<platform::runtime::SerialQueue> home) {
    SOCKS5UDPAssociator::Association association;
    std::exception_ptr failure;
    try {
        association = co_await SOCKS5UDPAssociator::open(proxy, pools_.tlsIdentities());
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A cancelled opening says nothing about the proxy. The error itself may be a
        // cancellation, or the task may have been cancelled while another error surfaced, so both
        // are ruled out before the failure is held against the proxy.
        bool counts = !isCancellationError(failure);
        if (counts) counts = !co_await platform::runtime::isTaskCancelled();
        // The class of the error decides next: a failure that does not count against the proxy is
        // rethrown below without touching its health.
        if (counts && countsAgainstProxy(classifyConnectError(failure))) {
            // Tells a proxy that answered and refused UDP ASSOCIATE from one that failed in some
            // other way. Any other exception leaves this false and is swallowed here only for the
            // test; the original stays in `failure`.
            bool rejected = false;
            try {
                std::rethrow_exception(failure);
            } catch (const SOCKS5Error& e) {
                rejected = e.errorCase() == SOCKS5Error::Case::udpAssociateFailed;
            } catch (...) {
            }
            const UDPFailureKind kind = rejected ? UDPFailureKind::associateRejected : UDPFailureKind::associateTransient;
            if (auto mark = udpHealth_.markFailure(proxy.id, proxy.name, kind)) {
                PubLog::proxy().warning("[" + bundleID + "] UDP ASSOCIATE failed for proxy \"" + proxy.name +
                                        "\" \u2014 marking proxy UDP-unhealthy for " +
                                        std::to_string(static_cast<long long>(mark->cooldown)) +
                                        "s; DNS will fall back to DNS-over-TCP");
                co_await events_.udpRelayMarkedUnhealthy(proxy.name, kind, exceptionText(failure));
            }
        }
        // Reached for every failure, marked or not, so the caller always learns why there is no
        // relay.
        std::rethrow_exception(failure);
    }
    std::shared_ptr<platform::net::Connection> relay;
    try {
        // The queue is moved into this call, its only use.
        relay = co_await association.relay.openSOCKS5(*association.controlConnection, std::move(home));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The association was granted, so the control connection is open and has to be cancelled
        // here; no tunnel exists yet that could take it over.
        association.controlConnection->cancel();
        std::rethrow_exception(failure);
    }
    UDPRelayTunnel tunnel;
    tunnel.connection = std::move(relay);
    tunnel.codec = std::make_shared<SOCKS5RelayCodec>();
    // A SOCKS5 UDP association ends when its TCP connection closes. The tunnel therefore holds the
    // control connection for as long as it holds the relay.
    tunnel.control = std::move(association.controlConnection);
    co_return tunnel;
}

// Opens a stream to the proxy whose layers already name the first datagram's destination. With
// XUDP the stream then takes an opener frame and a codec for many destinations; otherwise it
// serves that one destination only, and a datagram for another needs a tunnel of its own.
asio::awaitable<UDPRelayTunnel> ProxyUDPRelayBuilder::buildV2RayRelay(const ProxyProfileDTO& proxy,
                                                                      const RelayDatagram& first,
                                                                      const std::string& bundleID) {
    const bool xudp = proxy.effectivePacketEncoding() == V2RayPacketEncoding::xudp;
    // Shared with the layers, which store their failure in it. The callback outlives this call, so
    // it owns its prefix as a string and refers to nothing in this frame.
    auto record = std::make_shared<ProxyLayerRecord>(
        [prefix = "[" + bundleID + "] " + std::string(displayName(proxy.type)) + " UDP relay via " + proxy.name + ": "](
            std::exception_ptr failure) { PubLog::proxy().warning(prefix + exceptionText(failure)); });
    const ProxyCodecEnvironment environment = ProxyCodecEnvironment::system();
    ProxyTransportEndpoint endpoint(proxy);
    ProxyConnectionLayers layers = ProxyConnectionLayers::udpRelayLayers(
        endpoint, proxy.password, xudp, first.destHost, first.destPort, record, environment, pools_.vlessSessions(),
        pools_.tlsIdentities());
    // Checked before dialling, so that a missing layer is an error here and not a stream opened
    // without it.
    ProxyConnector::requireEveryLayer(layers, proxy.type);

    // The front hop, when there is one, opens within the settings in force now, as the relay's other openings do.
    const TimeoutSettings timeouts = settings_.settingsNow().timeouts;
    auto opening = ProxyConnector::openLayeredCarrier(proxy, std::move(endpoint), std::move(layers), v2rayRelaySeconds,
                                                      pools_, ProxyConnector::frontDialer(timeouts, pools_));
    std::shared_ptr<platform::net::Connection> relay = co_await std::move(opening);

    UDPRelayTunnel tunnel;
    tunnel.connection = relay;
    // A stream keeps no datagram boundaries, so the codec has to frame each one; this flag tells
    // the tunnel's user so.
    tunnel.isStream = true;
    if (!xudp) {
        tunnel.codec = std::make_shared<SingleDestinationRelayCodec>(proxy.type, first.destHost, first.destPort);
        co_return tunnel;
    }

    // The mux learns the first destination and the session's identity before any datagram.
    std::exception_ptr failure;
    try {
        // The random bytes are drawn per relay, so two relays to the same destination open with
        // different identities.
        Bytes opener = XUDPPacket::newFrame(first.destHost, first.destPort,
                                            environment.randomBytes(XUDPPacket::globalIDSize));
        // Cancelling the connection is what ends a pending send when the deadline passes. The
        // capture by value keeps the connection alive until then.
        std::function<void()> onCancel = [relay] { relay->cancel(); };
        // std::function needs a copyable callable, and the opener is const inside this lambda, so
        // each call copies it. sendWhole() takes both arguments by value and does not depend on
        // the lambda outliving the send.
        std::function<asio::awaitable<void>()> sending = [relay, opener = std::move(opener)] {
            return sendWhole(relay, opener);
        };
        // The limit starts afresh here: opening the carrier may take up to 30 seconds and the
        // opener up to 30 more, about a minute in all.
        auto sent = withDeadline<void>(platform::runtime::Clock::system(), v2rayRelaySeconds,
                                       std::make_exception_ptr(ProxyConnectorError(ProxyConnectorError::Case::timeout)),
                                       std::move(onCancel), std::move(sending));
        co_await std::move(sent);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        relay->cancel();
        // A failed layer often shows up here only as a broken send or a timeout. The failure the
        // layer recorded names the cause, so it is thrown in preference to the one caught.
        if (std::exception_ptr recorded = record->storedFailure()) std::rethrow_exception(recorded);
        std::rethrow_exception(failure);
    }
    tunnel.codec = std::make_shared<XUDPRelayCodec>(first.destHost, first.destPort);
    co_return tunnel;
}

// Opens the carrier, sends the Trojan request with the UDP command, and only then hands out the
// tunnel, since the server reads that request before any datagram.
asio::awaitable<UDPRelayTunnel> ProxyUDPRelayBuilder::buildTrojanRelay(const ProxyProfileDTO& proxy,
                                                                      const RelayDatagram& first,
                                                                      const std::string& bundleID) {
    const std::string prefix = "[" + bundleID + "] Trojan UDP association via " + proxy.name + ": ";
    // Two records with different wording: one serves the UDP stream, where a failure hints at the
    // password or the server, the other serves the carrier's layers and logs the plain error. Both
    // callbacks copy the prefix, as they may run after this call has returned.
    auto udpRecord = std::make_shared<TrojanUDPStreamRecord>([prefix](std::exception_ptr failure) {
        PubLog::proxy().warning(prefix + exceptionText(failure) + " \u2014 a wrong password, or not a Trojan server");
    });
    auto record = std::make_shared<ProxyLayerRecord>(
        [prefix](std::exception_ptr failure) { PubLog::proxy().warning(prefix + exceptionText(failure)); });
    ProxyTransportEndpoint endpoint(proxy);
    ProxyConnectionLayers layers = ProxyConnectionLayers::trojanUDPLayers(endpoint, udpRecord, record, pools_.tlsIdentities());
    ProxyConnector::requireEveryLayer(layers, proxy.type);

    const TimeoutSettings timeouts = settings_.settingsNow().timeouts;
    auto opening = ProxyConnector::openLayeredCarrier(proxy, std::move(endpoint), std::move(layers), v2rayRelaySeconds,
                                                      pools_, ProxyConnector::frontDialer(timeouts, pools_));
    std::shared_ptr<platform::net::Connection> relay = co_await std::move(opening);

    std::exception_ptr failure;
    try {
        // The request names the first destination because its format has a field for one. The
        // codec below is given none, unlike the single-destination codec: each Trojan UDP packet
        // carries its own address.
        Bytes request = TrojanRequest::make(proxy.password, TrojanRequest::Command::udp, first.destHost, first.destPort);
        auto sending = TrojanRequest::send(std::move(request), relay, v2rayRelaySeconds);
        co_await std::move(sending);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The carrier is open but not yet owned by a tunnel, so it is closed here before the error
        // goes on.
        relay->cancel();
        std::rethrow_exception(failure);
    }
    UDPRelayTunnel tunnel;
    tunnel.connection = std::move(relay);
    tunnel.isStream = true;
    tunnel.codec = std::make_shared<TrojanUDPRelayCodec>();
    co_return tunnel;
}

// Opens without openedOrMarked(): AnyTLS has no branch in markIfRelaysNoUDP(), so a failure goes
// straight to the caller and leaves the proxy's UDP health as it was.
asio::awaitable<UDPRelayTunnel> ProxyUDPRelayBuilder::buildAnyTLSRelay(const ProxyProfileDTO& proxy) {
    const TimeoutSettings timeouts = settings_.settingsNow().timeouts;
    auto opening = ProxyConnector::openAnyTLSUDPSession(proxy, timeouts.tcpConnectTimeout,
                                                        timeouts.socks5HandshakeTimeout,
                                                        ProxyConnector::frontDialer(timeouts, pools_),
                                                        pools_.anyTLS());
    std::shared_ptr<AnyTLSUDPSession> flow = co_await std::move(opening);
    UDPRelayTunnel tunnel;
    tunnel.session = std::make_shared<AnyTLSRelaySession>(std::move(flow));
    co_return tunnel;
}

asio::awaitable<UDPRelayTunnel> ProxyUDPRelayBuilder::buildMASQUERelay(const ProxyProfileDTO& proxy,
                                                                       const std::string& bundleID) {
    const TimeoutSettings timeouts = settings_.settingsNow().timeouts;
    // A server without HTTP datagrams or CONNECT-UDP is found out during this opening and marked;
    // a timeout is passed on without a mark.
    auto opening = openedOrMarked(proxy, openMASQUEUDPSession(proxy, timeouts.tcpConnectTimeout, pools_.http3()), bundleID);
    std::shared_ptr<MASQUEUDPSession> session = co_await std::move(opening);
    UDPRelayTunnel tunnel;
    tunnel.session = std::make_shared<ClosingUDPRelaySession<MASQUEUDPSession>>(std::move(session));
    co_return tunnel;
}

asio::awaitable<UDPRelayTunnel> ProxyUDPRelayBuilder::buildHysteria2Relay(const ProxyProfileDTO& proxy,
                                                                         const std::string& bundleID) {
    const TimeoutSettings timeouts = settings_.settingsNow().timeouts;
    // The error for a server that relays no UDP is marked in the same way, under the Hysteria2
    // branch.
    auto opening = openedOrMarked(proxy, openHysteria2UDPSession(proxy, timeouts.tcpConnectTimeout, pools_.hysteria2()), bundleID);
    std::shared_ptr<Hysteria2UDPSession> session = co_await std::move(opening);
    UDPRelayTunnel tunnel;
    tunnel.session = std::make_shared<ClosingUDPRelaySession<Hysteria2UDPSession>>(std::move(session));
    co_return tunnel;
}

// Like AnyTLS, TUIC has no check for a server without UDP, so its opening is awaited directly and
// needs no bundle identifier for a log line.
asio::awaitable<UDPRelayTunnel> ProxyUDPRelayBuilder::buildTUICRelay(const ProxyProfileDTO& proxy) {
    const TimeoutSettings timeouts = settings_.settingsNow().timeouts;
    auto opening = openTUICUDPSession(proxy, timeouts.tcpConnectTimeout, pools_.tuic());
    std::shared_ptr<TUICUDPSession> session = co_await std::move(opening);
    UDPRelayTunnel tunnel;
    tunnel.session = std::make_shared<ClosingUDPRelaySession<TUICUDPSession>>(std::move(session));
    co_return tunnel;
}

} // namespace muvelo
