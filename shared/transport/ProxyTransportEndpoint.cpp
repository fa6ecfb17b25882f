/*
 * Works out from a proxy's configuration what dialling it takes. The constructor copies the
 * profile's fields, and the methods then derive their answers from those copies at each call, so
 * nothing is cached and a changed field shows up in the next answer. transport() combines the
 * small predicates in a fixed order to pick QUIC, TLS or plain TCP with fitted ALPN, and
 * presentsClientIdentity() builds on that choice. departure() is independent of it and decides
 * between leaving straight and going through a front proxy.
 */
#include "shared/transport/ProxyTransportEndpoint.h"

#include "shared/model/FrontProxyError.h"
#include "shared/options/XHTTPSettings.h"

namespace muvelo {

namespace {

// True for a list of one entry equal to the text; an empty list and {"h3", "h2"} both fail the
// test for "h3".
bool endpointListIsExactly(const std::vector<std::string>& list, std::string_view text) {
    return list.size() == 1 && list.front() == text;
}

bool isTrojanVMessOrVLESS(ProxyType type) {
    return type == ProxyType::trojan || type == ProxyType::vmess || type == ProxyType::vless;
}

} // namespace

const TLSClientSettings* ProxyTransport::tlsSettings() const {
    if (auto* t = std::get_if<TLS>(&value)) return &t->_0;
    if (auto* q = std::get_if<QUIC>(&value)) return &q->_0;
    return nullptr;
}

bool ProxyTransport::presentsClientIdentity() const {
    const TLSClientSettings* s = tlsSettings();
    return s && s->options.clientIdentity.has_value();
}

// Works on a copy, so the configured options stay as they are. With {"h2", "http/1.1"} configured,
// gRPC and XHTTP get {"h2"}, WebSocket gets {"http/1.1"} and TCP keeps both.
ProxyTLSOptions alpnFitted(const ProxyTLSOptions& options, const std::optional<ProxyStreamOptions>& stream) {
    ProxyTLSOptions fitted = options;
    if (!stream) return fitted;
    using T = ProxyStreamOptions::Transport;
    switch (stream->transport) {
    case T::tcp: break;
    case T::grpc: fitted.alpn = {"h2"}; break;
    case T::xhttp:
        // XHTTP picks its HTTP version by ALPN, so a lone "http/1.1" or "h3" is a deliberate
        // choice and stays. Anything else, an empty list included, becomes h2.
        if (!endpointListIsExactly(options.alpn, "http/1.1") && !endpointListIsExactly(options.alpn, "h3"))
            fitted.alpn = {"h2"};
        break;
    case T::webSocket:
    case T::httpUpgrade:
    case T::httpHeader:
        // An empty list stays empty here, unlike for gRPC and XHTTP.
        if (!options.alpn.empty() && !endpointListIsExactly(options.alpn, "http/1.1")) fitted.alpn = {"http/1.1"};
        break;
    }
    return fitted;
}

ProxyTransportEndpoint::ProxyTransportEndpoint(const ProxyProfileDTO& profile)
    : type(profile.type), host(profile.host), port(profile.port), outboundInterface(profile.outboundInterface),
      tls(profile.tls), shadowsocks(profile.shadowsocks), vmess(profile.vmess), vless(profile.vless),
      stream(profile.stream), hysteria2(profile.hysteria2), tuic(profile.tuic), anytls(profile.anytls),
      http2(profile.http2), masque(profile.masque), ssh(profile.ssh), frontProxyID(profile.frontProxyID),
      front(profile.front) {}

bool ProxyTransportEndpoint::runsVisionOverOwnTLS() const {
    return type == ProxyType::vless && vless && vless->flow == VLESSFlow::vision && stream &&
           stream->security.isTLS() && stream->transport == ProxyStreamOptions::Transport::tcp;
}

bool ProxyTransportEndpoint::usesREALITY() const {
    return isTrojanVMessOrVLESS(type) && stream && stream->security.isReality();
}

bool ProxyTransportEndpoint::kindRunsOverHTTP3() const {
    return type == ProxyType::masque ||
           (type == ProxyType::trustTunnel && http2 && http2->usesHTTP3.value_or(false));
}

bool ProxyTransportEndpoint::usesOrdinaryTLS() const {
    switch (type) {
    case ProxyType::socks5:
    case ProxyType::http:
    case ProxyType::shadowsocks:
    case ProxyType::ssh: return false;
    // Trojan without a stream still counts as TLS, whereas VMess and VLESS need a stream that asks
    // for it.
    case ProxyType::trojan: return !(stream && stream->security.isReality());
    case ProxyType::vmess:
    case ProxyType::vless: return stream && stream->security.isTLS();
    case ProxyType::socks5TLS:
    case ProxyType::https:
    case ProxyType::hysteria2:
    case ProxyType::tuic:
    case ProxyType::anytls:
    case ProxyType::h2Connect:
    case ProxyType::trustTunnel:
    case ProxyType::masque: return true;
    }
    return false;
}

// The order of the checks matters, because the later ones would also match the earlier cases.
// Vision counts as ordinary TLS too and would be given the platform's TLS if it were not caught
// first.
ProxyTransport ProxyTransportEndpoint::transport() const {
    if (runsVisionOverOwnTLS()) return ProxyTransport::tcp();
    const bool xhttpOverHTTP3 = isTrojanVMessOrVLESS(type) && stream &&
                                stream->transport == ProxyStreamOptions::Transport::xhttp &&
                                stream->security.isTLS() && endpointListIsExactly(tls.alpn, "h3");
    // Must come before the switch below, which would put trustTunnel on TLS with h2 even when it
    // is set to HTTP/3.
    if (kindRunsOverHTTP3() || xhttpOverHTTP3) return ProxyTransport::quic({host, tls});
    if (!usesOrdinaryTLS()) return ProxyTransport::tcp();
    switch (type) {
    case ProxyType::hysteria2:
    case ProxyType::tuic:
    case ProxyType::masque: return ProxyTransport::quic({host, tls});
    case ProxyType::h2Connect:
    case ProxyType::trustTunnel: {
        ProxyTLSOptions h2 = tls;
        // Replaces whatever ALPN was configured, since both kinds speak HTTP/2 at this point.
        h2.alpn = {"h2"};
        return ProxyTransport::tls({host, std::move(h2)});
    }
    default: return ProxyTransport::tls({host, alpnFitted(tls, stream)});
    }
}

bool ProxyTransportEndpoint::presentsClientIdentity() const {
    // For Vision, transport() is plain TCP and carries no TLS settings, so the identity has to be
    // read from the endpoint's own options.
    if (runsVisionOverOwnTLS()) return tls.clientIdentity.has_value();
    return transport().presentsClientIdentity();
}

std::optional<ProxyTransportEndpoint> ProxyTransportEndpoint::xhttpDownloadEndpoint() const {
    if (!isTrojanVMessOrVLESS(type) || !stream || stream->transport != ProxyStreamOptions::Transport::xhttp)
        return std::nullopt;
    auto parsed = XHTTPSettings::parse(stream->xhttpExtra);
    auto* settings = std::get_if<XHTTPSettings>(&parsed);
    // Settings that fail to parse give the same answer as settings without a download side: none.
    if (!settings || !settings->download) return std::nullopt;
    // Starting from a copy keeps the type, the credentials, the outbound interface and the front.
    // The four fields replaced below let transport() judge the download side by its own TLS and
    // stream options.
    ProxyTransportEndpoint download = *this;
    download.host = settings->download->host;
    download.port = settings->download->port;
    download.tls = settings->download->tls;
    download.stream = settings->download->streamOptions();
    return download;
}

ProxyTransportEndpoint::Departure ProxyTransportEndpoint::departure() const {
    // The ID alone says whether a front is wanted; an ID whose front was not filled in is an
    // error, not a direct connection.
    if (!frontProxyID) return Departure::straight(outboundInterface);
    if (!front) throw FrontProxyError::unresolved();
    return std::visit(
        [&](const auto& c) -> Departure {
            using Case = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<Case, ProxyFront::Proxy>) {
                return Departure::through(c._0);
            } else if constexpr (std::is_same_v<Case, ProxyFront::Direct>) {
                return Departure::straight(outboundInterface);
            } else if constexpr (std::is_same_v<Case, ProxyFront::DirectEntry>) {
                // Uses the interface of the chosen entry, not the one configured on this endpoint.
                return Departure::straight(c._0.outboundInterface);
            } else {
                throw FrontProxyError::unresolvable(c._0.description());
            }
        },
        front->value());
}

ProxyTransport ProxyTransport::tls(TLSClientSettings s) {
    return {TLS{std::move(s)}};
}

ProxyTransport ProxyTransport::quic(TLSClientSettings s) {
    return {QUIC{std::move(s)}};
}

ProxyTransport ProxyTransport::tcp() {
    return {TCP{}};
}

ProxyTransport ProxyTransport::udp() {
    return {UDP{}};
}

ProxyTransportEndpoint::Departure ProxyTransportEndpoint::Departure::straight(std::optional<OutboundInterface> interface) {
    return {Straight{std::move(interface)}};
}

ProxyTransportEndpoint::Departure ProxyTransportEndpoint::Departure::through(ProxyProfileDTO front) {
    return {Through{std::move(front)}};
}

} // namespace muvelo
