#pragma once

// Everything needed to dial one proxy server, built from its profile at the moment it is needed: which
// transport the connection uses (platform TLS, QUIC, plain TCP or UDP) and with which TLS settings, whether
// the handshake presents a client identity, and how the connection leaves this machine.

#include "platform/foundation/UUID.h"
#include "shared/model/ProxyProfileDTO.h"
#include "shared/options/OutboundInterface.h"
#include "shared/options/ProxyTLSOptions.h"

#include <optional>
#include <variant>

namespace muvelo {

// The network transport of a proxy connection.
struct ProxyTransport {
    struct TLS {
        TLSClientSettings _0;
        friend bool operator==(const TLS&, const TLS&) = default;
    };
    struct QUIC {
        TLSClientSettings _0;
        friend bool operator==(const QUIC&, const QUIC&) = default;
    };
    // Plain TCP; any TLS is done by the layer stack above it.
    struct TCP {
        friend bool operator==(const TCP&, const TCP&) = default;
    };
    struct UDP {
        friend bool operator==(const UDP&, const UDP&) = default;
    };

    std::variant<TLS, QUIC, TCP, UDP> value = TCP{};

    static ProxyTransport tls(TLSClientSettings s);
    static ProxyTransport quic(TLSClientSettings s);
    static ProxyTransport tcp();
    static ProxyTransport udp();

    bool isTLS() const { return std::holds_alternative<TLS>(value); }
    bool isQUIC() const { return std::holds_alternative<QUIC>(value); }
    bool isTCP() const { return std::holds_alternative<TCP>(value); }
    bool isUDP() const { return std::holds_alternative<UDP>(value); }
    // The settings of tls and quic; none for tcp and udp.
    const TLSClientSettings* tlsSettings() const;
    // tls or quic whose options carry a client identity.
    bool presentsClientIdentity() const;

    friend bool operator==(const ProxyTransport&, const ProxyTransport&) = default;
};

// The options with their ALPN list fitted to a stream's transport (none: unchanged).
ProxyTLSOptions alpnFitted(const ProxyTLSOptions& options, const std::optional<ProxyStreamOptions>& stream);

struct ProxyTransportEndpoint {
    // How a connection to the proxy server leaves this machine.
    struct Departure {
        // Directly; bound to the interface when one is given.
        struct Straight {
            std::optional<OutboundInterface> _0;
            friend bool operator==(const Straight&, const Straight&) = default;
        };
        // Through this front proxy; how it is reached is its own front.
        struct Through {
            ProxyProfileDTO _0;
            friend bool operator==(const Through&, const Through&) = default;
        };

        std::variant<Straight, Through> value = Straight{};

        static Departure straight(std::optional<OutboundInterface> interface);
        static Departure through(ProxyProfileDTO front);

        friend bool operator==(const Departure&, const Departure&) = default;
    };

    ProxyType type = ProxyType::socks5;
    std::string host;
    int64_t port = 0;  // carried as configured; opening refuses one outside 1 to 65535
    std::optional<OutboundInterface> outboundInterface;
    ProxyTLSOptions tls;
    std::optional<ShadowsocksOptions> shadowsocks;
    std::optional<VMessOptions> vmess;
    std::optional<VLESSOptions> vless;
    std::optional<ProxyStreamOptions> stream;
    std::optional<Hysteria2Options> hysteria2;
    std::optional<TUICOptions> tuic;
    std::optional<AnyTLSOptions> anytls;
    std::optional<HTTP2ProxyOptions> http2;
    std::optional<MASQUEOptions> masque;
    std::optional<SSHOptions> ssh;
    std::optional<UUID> frontProxyID;
    std::optional<ProxyFront> front;

    ProxyTransportEndpoint() = default;
    explicit ProxyTransportEndpoint(const ProxyProfileDTO& profile);

    ProxyTransport transport() const;
    // Whether the kind's own settings ask for the platform's TLS on the connection.
    bool usesOrdinaryTLS() const;
    // VLESS Vision over TLS on TCP: the layer stack does the TLS, the connection is plain TCP.
    bool runsVisionOverOwnTLS() const;
    bool usesREALITY() const;
    bool kindRunsOverHTTP3() const;
    bool presentsClientIdentity() const;
    // The endpoint of an XHTTP download side configured apart; none otherwise.
    std::optional<ProxyTransportEndpoint> xhttpDownloadEndpoint() const;

    // Computed afresh at every use; throws FrontProxyError when the front is missing or unusable, so a
    // connection meant for a front proxy never leaves straight.
    Departure departure() const;

    friend bool operator==(const ProxyTransportEndpoint&, const ProxyTransportEndpoint&) = default;
};

} // namespace muvelo
