#pragma once

// The connector's HTTP/2 CONNECT proxies (H2-Connect, and TrustTunnel when it stays on HTTP/2), every flow
// one CONNECT stream of a session from the HTTP/2 session pool it is handed, whose opener lives here; and the
// gRPC carrier of the layered kinds, one gun call on a session of the same pool.

// A standard header before asio, so that every unit picks asio's allocation functions alike.
#include <cstddef>

#include <asio/awaitable.hpp>

#include "platform/net/Connection.h"
#include "shared/model/FrontProxyDialer.h"
#include "shared/model/TimeoutSettings.h"
#include "shared/protocols/http2/HPACK.h"
#include "shared/protocols/http2/HTTP2Session.h"
#include "shared/protocols/http2/HTTP2SessionPool.h"
#include "shared/transport/ProxyConnectionLayers.h"
#include "shared/transport/ProxyTransportEndpoint.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace muvelo {

struct ProxyProfileDTO;
class ProxyConnectorPools;

// The pool's opener: a CONNECT-proxy session capped at the profile's stream limit for the CONNECT kinds,
// a transport session (gRPC, XHTTP) for the others, its front hop through `front`, its client identity
// built through `identities`. Errors of dialling, TLS, ALPN and SETTINGS unchanged.
asio::awaitable<std::shared_ptr<HTTP2Session>> openHTTP2Session(ProxyProfileDTO profile, double timeout,
                                                                FrontProxyDialer front,
                                                                std::shared_ptr<TLSClientIdentityCache> identities);

// Method, authority, Basic credentials when there is a user name, the user agent for TrustTunnel, then the
// configured extra headers.
std::vector<HTTP2HeaderField> http2ConnectRequest(const ProxyProfileDTO& profile, const std::string& host,
                                                  uint16_t port);

// A session of the pools' HTTP/2 pool within the connect timeout, the CONNECT answer within the handshake
// timeout; once more on another session when the first had closed. A failure a layer recorded comes
// before the error itself.
asio::awaitable<std::shared_ptr<platform::net::Connection>> openHTTP2ConnectStream(ProxyProfileDTO profile,
                                                                                  std::string host, uint16_t port,
                                                                                  TimeoutSettings timeouts,
                                                                                  ProxyConnectorPools& pools);

// The carrier of a layered stream whose transport is gRPC: one gun call on a session of `pool`, with
// the composed layers running on the local connection the call hands over; once more on another session
// when the first had closed.
asio::awaitable<std::shared_ptr<platform::net::Connection>> openGRPCGunCarrier(ProxyProfileDTO profile,
                                                                              ProxyTransportEndpoint endpoint,
                                                                              ProxyConnectionLayers layers,
                                                                              double timeout, HTTP2SessionPool& pool,
                                                                              FrontProxyDialer front);

} // namespace muvelo
