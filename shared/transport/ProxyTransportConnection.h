#pragma once

// Opening the network connection to one proxy server: the transport, the interface binding, straight or
// through a front proxy, under a deadline; returns a ready connection whose layers have finished their
// handshakes. On every failure the connection has already been cancelled.

// A standard header before asio, so that every unit picks asio's allocation functions alike.
#include <cstddef>

#include <asio/awaitable.hpp>

#include "platform/net/Connection.h"
#include "platform/net/Framer.h"
#include "platform/quic/QuicConnection.h"
#include "shared/model/FrontProxyDialer.h"
#include "shared/transport/ProxyLayerRecord.h"
#include "shared/transport/ProxyTransportEndpoint.h"
#include "shared/transport/TLSPeerVerification.h"

#include <memory>
#include <optional>
#include <vector>

namespace muvelo {

class ProxyTransportConnection {
public:
    using Protocols = std::vector<std::shared_ptr<const platform::net::FramerOptions>>;

    ProxyTransportConnection() = delete;

    // The opening's deadline, its layers' wake-ups and a QUIC transport's own waits run on `clock`.
    // An endpoint behind a front proxy is reached through `throughFront`; without one it fails unresolved.
    // A TLS or QUIC transport builds the client identity its settings name through `identities` (none:
    // a named identity is unusable).
    static asio::awaitable<std::shared_ptr<platform::net::Connection>> open(ProxyTransportEndpoint endpoint,
                                                                            Protocols protocols,
                                                                            std::shared_ptr<ProxyLayerRecord> record,
                                                                            double timeout,
                                                                            FrontProxyDialer throughFront,
                                                                            std::shared_ptr<TLSClientIdentityCache> identities,
                                                                            platform::runtime::Clock& clock =
                                                                                platform::runtime::Clock::system());
    // The straight half of open, also used directly (plain UDP relays, group probes).
    static asio::awaitable<std::shared_ptr<platform::net::Connection>> dial(
        platform::net::Endpoint destination, ProxyTransport transport, std::optional<OutboundInterface> interface,
        Protocols protocols, double timeout, std::shared_ptr<ProxyLayerRecord> record,
        std::shared_ptr<TLSClientIdentityCache> identities,
        platform::runtime::Clock& clock = platform::runtime::Clock::system());

    // Throws clientIdentityUnusable; a quic transport has its options from makeQUICOptions instead.
    static platform::net::Parameters makeParameters(const ProxyTransport& transport,
                                                    std::shared_ptr<TLSVerificationRecord> verification,
                                                    TLSClientIdentityCache* identities);
    // The QUIC options of a quic transport: its TLS set up from the settings with their ALPN list, or
    // "h3" alone when that is empty. Draws no privacy context. Throws clientIdentityUnusable.
    static platform::quic::QuicOptions makeQUICOptions(const ProxyTransport& transport,
                                                       std::shared_ptr<TLSVerificationRecord> verification,
                                                       TLSClientIdentityCache* identities);
    static platform::net::Parameters makeUDPParameters();
    // The interface a pooled QUIC connection to the endpoint must use.
    static std::optional<platform::net::Interface> requiredInterface(const ProxyTransportEndpoint& endpoint);

    // The proxy handshake check: can the connection and its TLS handshake complete, and does the server
    // keep the connection after seeing the client certificate?
    static asio::awaitable<void> checkHandshake(ProxyTransportEndpoint endpoint, double timeout,
                                                FrontProxyDialer throughFront,
                                                std::shared_ptr<TLSClientIdentityCache> identities);
};

} // namespace muvelo
