// The endpoint's transport by kind and stream settings, the wording of connection failures and their
// connection-log reasons, the address codec on fixed bytes, peer verification and privacy contexts.

#include "shared/network/ServerTLSAlert.h"
#include "shared/transport/ProxyAddressCodec.h"
#include "shared/transport/ProxyTransportConnectionError.h"
#include "shared/transport/ProxyTransportEndpoint.h"
#include "shared/transport/RelayAssociations.h"
#include "shared/transport/TLSPeerVerification.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

ProxyTransportEndpoint endpointOf(ProxyType type, std::optional<ProxyStreamOptions> stream = std::nullopt,
                                  std::vector<std::string> alpn = {}) {
    ProxyProfileDTO p;
    p.type = type;
    p.host = "proxy.example";
    p.port = 443;
    p.stream = std::move(stream);
    p.tls.alpn = std::move(alpn);
    return ProxyTransportEndpoint(p);
}

ProxyStreamOptions endpointStream(StreamSecurity security, ProxyStreamOptions::Transport transport) {
    ProxyStreamOptions s;
    s.security = std::move(security);
    s.transport = transport;
    return s;
}

// A VLESS profile with the Vision flow over `stream`.
ProxyProfileDTO endpointVisionProfile(ProxyStreamOptions stream) {
    ProxyProfileDTO p;
    p.type = ProxyType::vless;
    p.vless = VLESSOptions{VLESSFlow::vision, std::nullopt};
    p.stream = std::move(stream);
    return p;
}

std::string endpointTransportText(const ProxyTransport& t) {
    std::string alpn;
    if (const TLSClientSettings* s = t.tlsSettings()) {
        for (const auto& a : s->options.alpn) alpn += (alpn.empty() ? "" : ",") + a;
    }
    if (t.isTLS()) return "tls[" + alpn + "]";
    if (t.isQUIC()) return "quic[" + alpn + "]";
    return t.isTCP() ? "tcp" : "udp";
}

TEST(ProxyTransportEndpoint, TransportByKindAndStream) {
    using T = ProxyStreamOptions::Transport;
    ProxyProfileDTO vision = endpointVisionProfile(endpointStream(StreamSecurity::tls(), T::tcp));
    ProxyProfileDTO visionWS = vision;
    visionWS.stream->transport = T::webSocket;
    visionWS.tls.alpn = {"h2"};
    ProxyProfileDTO trustH3;
    trustH3.type = ProxyType::trustTunnel;
    trustH3.http2 = HTTP2ProxyOptions{};
    trustH3.http2->usesHTTP3 = true;
    trustH3.tls.alpn = {"x"};

    struct Row {
        const char* name;
        ProxyTransportEndpoint endpoint;
        std::string expected;
    };
    const Row rows[] = {
        {"socks5", endpointOf(ProxyType::socks5), "tcp"},
        {"http", endpointOf(ProxyType::http), "tcp"},
        {"shadowsocks", endpointOf(ProxyType::shadowsocks), "tcp"},
        {"ssh", endpointOf(ProxyType::ssh), "tcp"},
        {"socks5TLS keeps its ALPN", endpointOf(ProxyType::socks5TLS, std::nullopt, {"a", "b"}), "tls[a,b]"},
        {"https", endpointOf(ProxyType::https), "tls[]"},
        {"trojan without stream", endpointOf(ProxyType::trojan), "tls[]"},
        {"trojan with security none", endpointOf(ProxyType::trojan, endpointStream(StreamSecurity::none(), T::tcp)),
         "tls[]"},
        {"trojan over REALITY", endpointOf(ProxyType::trojan, endpointStream(StreamSecurity::reality({}), T::tcp)),
         "tcp"},
        {"vmess without stream", endpointOf(ProxyType::vmess), "tcp"},
        {"vless Vision over own TLS", ProxyTransportEndpoint(vision), "tcp"},
        {"vless Vision over WebSocket", ProxyTransportEndpoint(visionWS), "tls[http/1.1]"},
        {"hysteria2", endpointOf(ProxyType::hysteria2), "quic[]"},
        {"tuic", endpointOf(ProxyType::tuic, endpointStream(StreamSecurity::none(), T::tcp)), "quic[]"},
        {"masque", endpointOf(ProxyType::masque, std::nullopt, {"h3"}), "quic[h3]"},
        {"h2Connect gets h2", endpointOf(ProxyType::h2Connect, std::nullopt, {"http/1.1"}), "tls[h2]"},
        {"trustTunnel without HTTP/3", endpointOf(ProxyType::trustTunnel), "tls[h2]"},
        {"trustTunnel over HTTP/3", ProxyTransportEndpoint(trustH3), "quic[x]"},
        {"XHTTP over h3", endpointOf(ProxyType::vless, endpointStream(StreamSecurity::tls(), T::xhttp), {"h3"}),
         "quic[h3]"},
        {"XHTTP with h3 and more", endpointOf(ProxyType::vless, endpointStream(StreamSecurity::tls(), T::xhttp),
                                              {"h3", "h2"}),
         "tls[h2]"},
        {"gRPC", endpointOf(ProxyType::trojan, endpointStream(StreamSecurity::tls(), T::grpc), {"http/1.1"}),
         "tls[h2]"},
        {"WebSocket keeps an empty list", endpointOf(ProxyType::trojan, endpointStream(StreamSecurity::tls(), T::webSocket)),
         "tls[]"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(endpointTransportText(r.endpoint.transport()), r.expected);
    }
    EXPECT_FALSE(endpointOf(ProxyType::socks5).presentsClientIdentity());
    ProxyTransportEndpoint withIdentity = ProxyTransportEndpoint(vision);
    withIdentity.tls.clientIdentity = ProxyKeyMaterial{};
    EXPECT_TRUE(withIdentity.presentsClientIdentity());
    EXPECT_FALSE(endpointOf(ProxyType::vless).xhttpDownloadEndpoint());
}

TEST(ProxyTransportConnectionError, WordingAndLogReasons) {
    using E = ProxyTransportConnectionError;
    namespace net = platform::net;
    const ProxyTransport tls = ProxyTransport::tls({"h", {}});
    ProxyTLSOptions withIdentity;
    withIdentity.clientIdentity = ProxyKeyMaterial{};
    const ProxyTransport tlsWithIdentity = ProxyTransport::tls({"h", withIdentity});

    EXPECT_EQ(E::failure(net::NWError::tls(-9808), tls, std::nullopt).description(),
              "The proxy server's certificate was turned down: TLS error -9808 (the server's certificate did not pass verification).");
    EXPECT_TRUE(std::holds_alternative<E::TLSHandshakeFailed>(E::failure(net::NWError::tls(-9825), tls, {}).errorCase()));
    EXPECT_TRUE(std::holds_alternative<E::ClientCertificateRejected>(
        E::failure(net::NWError::tls(-9825), tlsWithIdentity, {}).errorCase()));
    EXPECT_TRUE(std::holds_alternative<E::ConnectionFailed>(
        E::failure(net::NWError::tls(-9825), ProxyTransport::tcp(), {}).errorCase()));
    // A recorded rejection wins over every status.
    auto pinned = E::failure(net::NWError::tls(-9800), tls, TLSPeerRejection::publicKeyMismatch());
    ASSERT_TRUE(std::holds_alternative<E::CertificateRejected>(pinned.errorCase()));
    EXPECT_EQ(std::get<E::CertificateRejected>(pinned.errorCase()).rejection, TLSPeerRejection::publicKeyMismatch());
    EXPECT_EQ(E::deadline(std::nullopt, tls, std::nullopt).description(),
              "HTTPS proxy TLS failed: the handshake timed out. If that port is a plaintext proxy, change the type to HTTP.");
    EXPECT_EQ(E::deadline(std::nullopt, ProxyTransport::quic({"h", {}}), std::nullopt).description(),
              "The proxy connection timed out.");

    using R = ConnectionLogDTO::FailureReason;
    auto reason = [](auto error, ProxyType type, bool identity) {
        return transportFailureReason(std::make_exception_ptr(error), type, identity);
    };
    EXPECT_EQ(reason(E(E::Timeout{}), ProxyType::socks5, false), R::proxyTimedOut);
    EXPECT_EQ(reason(E(E::TLSHandshakeFailed{"x"}), ProxyType::https, false), R::httpsProxyTLSHandshakeFailed);
    EXPECT_EQ(reason(E(E::TLSHandshakeFailed{"x"}), ProxyType::socks5TLS, false), R::proxyTLSHandshakeFailed);
    EXPECT_EQ(reason(E(E::CertificateRejected{TLSPeerRejection::certificateMismatch()}), ProxyType::https, false),
              R::proxyCertificateMismatch);
    EXPECT_EQ(reason(ServerTLSAlert(-9825), ProxyType::https, true), R::proxyClientCertificateRejected);
    EXPECT_EQ(reason(ServerTLSAlert(-9825), ProxyType::https, false), std::nullopt);
    EXPECT_EQ(reason(E(E::ConnectionFailed{"x"}), ProxyType::https, false), std::nullopt);
}

TEST(ProxyAddressCodec, FixedBytes) {
    EXPECT_EQ(encodeProxyAddress("10.0.0.1", ProxyAddressStyle::socks), (Bytes{0x01, 10, 0, 0, 1}));
    EXPECT_EQ(encodeProxyAddress("10.0.0.1", ProxyAddressStyle::udpOverTCP), (Bytes{0x00, 10, 0, 0, 1}));
    Bytes v6{0x03};
    v6.resize(16, 0);
    v6.push_back(1);
    EXPECT_EQ(encodeProxyAddress("::1", ProxyAddressStyle::v2ray), v6);
    auto decoded = decodeProxyAddress(v6, 0, ProxyAddressStyle::v2ray);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->host, "0:0:0:0:0:0:0:1");
    EXPECT_EQ(decoded->size, 17u);
    EXPECT_EQ(encodeProxyAddress(std::string(255, 'a'), ProxyAddressStyle::socks)->size(), 257u);
    EXPECT_FALSE(encodeProxyAddress(std::string(256, 'a'), ProxyAddressStyle::socks));
    EXPECT_EQ(encodeProxyAddress("n", ProxyAddressStyle::tuic), (Bytes{0x00, 1, 'n'}));
    EXPECT_FALSE(decodeProxyAddress(Bytes{0x00, 1, 'n'}, 0, ProxyAddressStyle::socks));
    EXPECT_FALSE(decodeProxyAddress(Bytes{0x03, 10, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'}, 0, ProxyAddressStyle::socks));
    EXPECT_FALSE(decodeProxyAddress(Bytes{0x01, 1, 2, 3, 4}, -1, ProxyAddressStyle::socks));
    EXPECT_EQ(platform::socks5::encodePasswordRequest("", ""), (Bytes{0x01, 0x00, 0x00}));
    EXPECT_FALSE(platform::socks5::encodePasswordRequest(std::string(256, 'u'), ""));
}

TEST(TLSPeerVerification, PinsAndCaches) {
    platform::tls::Trust empty(std::vector<Bytes>{});
    TLSClientSettings settings{"h", {}};
    settings.options.skipsCertificateVerification = true;
    EXPECT_EQ(TLSPeerVerification::verify(empty, settings, std::nullopt),
              TLSPeerRejection::untrusted("the server presented no certificate"));
    // A leaf without a readable SubjectPublicKeyInfo never matches a public-key pin.
    platform::tls::Trust junk(std::vector<Bytes>{Bytes{0x30, 0x03, 0x30, 0x01, 0x00}});
    settings.options.publicKeySHA256 = std::string(64, '0');
    EXPECT_EQ(TLSPeerVerification::verify(junk, settings, std::nullopt), TLSPeerRejection::publicKeyMismatch());
    EXPECT_FALSE(TLSPeerVerification::subjectPublicKeyInfo(Bytes{}));
    EXPECT_FALSE(TLSPeerVerification::subjectPublicKeyInfo(Bytes{0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF}));

    ProxyKeyMaterial ed;
    ed.kind = ProxyKeyMaterial::Kind::ed25519;
    ed.privateKey = Bytes(32, 1);
    EXPECT_EQ(TLSClientIdentityCache::makePlatformIdentity(ed), nullptr);
    ProxyKeyMaterial noChain;
    noChain.kind = ProxyKeyMaterial::Kind::p256;
    noChain.privateKey = Bytes(97, 4);
    EXPECT_EQ(TLSClientIdentityCache::makePlatformIdentity(noChain), nullptr);
    EXPECT_FALSE(needsVerifyHook(ProxyTLSOptions{}));
    ProxyTLSOptions omitting;
    omitting.omitsServerName = true;
    EXPECT_TRUE(needsVerifyHook(omitting));
}

TEST(RelayAssociations, RotateThroughThirtyTwo) {
    RelayAssociations associations;
    std::vector<std::string> seen;
    for (int i = 0; i < 33; ++i) seen.push_back(associations.next());
    EXPECT_EQ(seen[3], "Muvelo relay 3");
    EXPECT_EQ(seen[31], "Muvelo relay 31");
    EXPECT_EQ(seen[32], "Muvelo relay 0");
}

} // namespace
} // namespace muvelo
