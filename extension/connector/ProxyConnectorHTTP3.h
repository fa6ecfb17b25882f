#pragma once

// The connector's HTTP/3 proxies: MASQUE, and TrustTunnel when its HTTP/2 options ask for HTTP/3. Every
// TCP flow is one CONNECT stream, and every UDP flow one MASQUE session, of a connection from the given
// HTTP/3 pool, whose opener lives here.

// A standard header before asio, so that every unit picks asio's allocation functions alike.
#include <cstddef>

#include <asio/awaitable.hpp>

#include "extension/connector/QUICProxyPools.h"
#include "platform/net/Connection.h"
#include "shared/model/ProxyProfileDTO.h"
#include "shared/model/TimeoutSettings.h"
#include "shared/transport/HTTP3ProxyConnection.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace muvelo {

// MASQUE's own ports to hop over; else those of XHTTP over HTTP/3 when its settings read and name some.
std::optional<QUICProxyConnection::Hopping> http3Hopping(const ProxyProfileDTO& profile);
// The connection's settings for a profile, leaving through `interface`.
HTTP3ProxyConnection::Settings http3ConnectionSettings(const ProxyProfileDTO& profile,
                                                       std::optional<platform::net::Interface> interface);

// The HTTP/3 pool's opener: the profile's checks, the opening line with the kind and its hopping, the
// connection within `timeout`, the ready line. Errors of the connection unchanged.
// The connection ends on the network moves `moves` reports (none: they go unnoticed) and builds its client
// identity through `identities`.
asio::awaitable<std::shared_ptr<HTTP3ProxyConnection>> openHTTP3Connection(ProxyProfileDTO profile, double timeout,
                                                                           std::shared_ptr<NetworkMoveWatcher> moves,
                                                                           std::shared_ptr<TLSClientIdentityCache> identities);

// A connection within the connect timeout, the CONNECT answer within the handshake timeout; once more on
// another connection when the first had closed. A failure a layer recorded comes before the error itself.
asio::awaitable<std::shared_ptr<platform::net::Connection>> openHTTP3ConnectStream(
    ProxyProfileDTO profile, std::string host, uint16_t port, TimeoutSettings timeouts,
    QUICProxyPools::HTTP3Pool& pool);

// A MASQUE UDP session on a pooled connection taken within `connectTimeout`; once more on another
// connection when the first had ended.
asio::awaitable<std::shared_ptr<MASQUEUDPSession>> openMASQUEUDPSession(
    ProxyProfileDTO profile, double connectTimeout, QUICProxyPools::HTTP3Pool& pool);

} // namespace muvelo
