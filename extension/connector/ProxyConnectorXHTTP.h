#pragma once

// The carrier of a layered stream whose transport is XHTTP: an XHTTP tunnel over a new HTTP/1.1 requester,
// a pooled HTTP/2 session or a pooled HTTP/3 connection taken under the settings' XMUX limits, with the
// download on a carrier of its own when the settings name a separate download server. The composed layers
// run on the tunnel's local connection.

// A standard header before asio, so that every unit picks asio's allocation functions alike.
#include <cstddef>

#include <asio/awaitable.hpp>

#include "platform/net/Connection.h"
#include "platform/runtime/Clock.h"
#include "shared/transport/ProxyConnectionLayers.h"
#include "shared/transport/ProxyTransportEndpoint.h"

#include <memory>

namespace muvelo {

struct ProxyProfileDTO;
class HTTP2SessionPool;
class HTTP3ProxyConnection;
class TLSClientIdentityCache;
template <class Connection>
class QUICProxyPool;

// Throws XHTTPError settings before any carrier is taken when either side's settings are unusable. Either
// side's front hop goes through `front`; an HTTP/2 side takes its session from `http2`, an HTTP/3 side its
// connection from `http3`, and an HTTP/1.1 side builds its client identity through `identities`.
asio::awaitable<std::shared_ptr<platform::net::Connection>> openXHTTPCarrier(ProxyProfileDTO profile,
                                                                            ProxyTransportEndpoint endpoint,
                                                                            ProxyConnectionLayers layers,
                                                                            double timeout, HTTP2SessionPool& http2,
                                                                            QUICProxyPool<HTTP3ProxyConnection>& http3,
                                                                            std::shared_ptr<TLSClientIdentityCache> identities,
                                                                            FrontProxyDialer front,
                                                                            platform::runtime::Clock& clock);

} // namespace muvelo
