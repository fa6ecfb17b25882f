#pragma once

// The connector's TUIC proxies: every TCP flow is one stream, and every UDP flow one association, of a
// connection from the given TUIC pool, whose opener lives here.

// A standard header before asio, so that every unit picks asio's allocation functions alike.
#include <cstddef>

#include <asio/awaitable.hpp>

#include "extension/connector/QUICProxyPools.h"
#include "platform/net/Connection.h"
#include "shared/model/ProxyProfileDTO.h"
#include "shared/model/TimeoutSettings.h"
#include "shared/transport/TUICConnection.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace muvelo {

// The connection's settings for a profile, leaving through `interface`.
TUICConnection::Settings tuicConnectionSettings(const ProxyProfileDTO& profile,
                                                std::optional<platform::net::Interface> interface);
// "native" or "quic", then the hopping when there is some.
std::string tuicOptionsSummary(const std::optional<TUICOptions>& options);

// The TUIC pool's opener: the profile's checks, the opening line with the relay mode and the hopping, the
// connection within `timeout`, the ready line. Errors of the connection unchanged.
// The connection ends on the network moves `moves` reports (none: they go unnoticed) and builds its client
// identity through `identities`.
asio::awaitable<std::shared_ptr<TUICConnection>> openTUICConnection(ProxyProfileDTO profile, double timeout,
                                                                    std::shared_ptr<NetworkMoveWatcher> moves,
                                                                    std::shared_ptr<TLSClientIdentityCache> identities);

// A stream with its Connect command sent, on a connection taken within the connect timeout, ready within
// the handshake timeout; once more on another connection when the first had closed. Nothing is read.
asio::awaitable<std::shared_ptr<platform::net::Connection>> openTUICStream(
    ProxyProfileDTO profile, std::string host, uint16_t port, TimeoutSettings timeouts,
    QUICProxyPools::TUICPool& pool);

// A UDP association on a pooled connection taken within `connectTimeout`; once more on another
// connection when the first had ended.
asio::awaitable<std::shared_ptr<TUICUDPSession>> openTUICUDPSession(ProxyProfileDTO profile, double connectTimeout,
                                                                   QUICProxyPools::TUICPool& pool);

} // namespace muvelo
