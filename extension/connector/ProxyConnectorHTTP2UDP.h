#pragma once

// The connector's UDP sessions through HTTP/2 CONNECT proxies: CONNECT-UDP over extended CONNECT on a
// session of the HTTP/2 pool it is handed.

// A standard header before asio, so that every unit picks asio's allocation functions alike.
#include <cstddef>

#include <asio/awaitable.hpp>

#include "shared/model/FrontProxyDialer.h"
#include "shared/transport/HTTP2UDPSession.h"

#include <memory>

namespace muvelo {

struct ProxyProfileDTO;
class HTTP2SessionPool;

// A session of `pool` within `acquisitionTimeout`; each destination's answer within `timeout`. Throws
// connectUDPUnsupported when the server does not allow extended CONNECT, invalidEndpoint for a port out of
// range (the pool's slot given back either way), or the pool's error. A session that closed meanwhile
// yields a UDP session that has already ended. A session the pool opens for it reaches a front proxy
// through `front`.
asio::awaitable<std::shared_ptr<HTTP2UDPSession>> openHTTP2UDPSession(ProxyProfileDTO profile,
                                                                     double acquisitionTimeout, double timeout,
                                                                     FrontProxyDialer front, HTTP2SessionPool& pool);

} // namespace muvelo
