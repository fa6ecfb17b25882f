#pragma once

// The connector's Hysteria2 proxies: every TCP flow is one stream, and every UDP flow one session, of a
// connection from the given Hysteria2 pool, whose opener lives here.

// A standard header before asio, so that every unit picks asio's allocation functions alike.
#include <cstddef>

#include <asio/awaitable.hpp>

#include "extension/connector/QUICProxyPools.h"
#include "platform/net/Connection.h"
#include "shared/model/ProxyProfileDTO.h"
#include "shared/model/TimeoutSettings.h"
#include "shared/transport/Hysteria2Connection.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace muvelo {

// The connection's settings for a profile, leaving through `interface`.
Hysteria2Connection::Settings hysteria2ConnectionSettings(const ProxyProfileDTO& profile,
                                                          std::optional<platform::net::Interface> interface);
// "hopping over 10 ports every 30s, salamander, download 100 Mbps"; "plain" for none of them.
std::string hysteria2OptionsSummary(const std::optional<Hysteria2Options>& options);
// "123 B/s", "unlimited", "auto" or "unstated".
std::string hysteria2RateText(const std::optional<Hysteria2Auth::Reply>& reply);

// The Hysteria2 pool's opener: the profile's checks, the opening line with the options' summary, the
// connection within `timeout`, the ready line with the server's UDP and receive rate. Errors of the
// connection unchanged.
// The connection ends on the network moves `moves` reports (none: they go unnoticed) and builds its client
// identity through `identities`.
asio::awaitable<std::shared_ptr<Hysteria2Connection>> openHysteria2Connection(ProxyProfileDTO profile, double timeout,
                                                                              std::shared_ptr<NetworkMoveWatcher> moves,
                                                                              std::shared_ptr<TLSClientIdentityCache> identities);

// A stream whose TCP request the server answered, on a connection taken within the connect timeout, the
// answer within the handshake timeout; once more on another connection when the first had closed.
asio::awaitable<std::shared_ptr<platform::net::Connection>> openHysteria2Stream(
    ProxyProfileDTO profile, std::string host, uint16_t port, TimeoutSettings timeouts,
    QUICProxyPools::Hysteria2Pool& pool);

// A UDP session on a pooled connection taken within `connectTimeout`; once more on another connection
// when the first had ended.
asio::awaitable<std::shared_ptr<Hysteria2UDPSession>> openHysteria2UDPSession(
    ProxyProfileDTO profile, double connectTimeout, QUICProxyPools::Hysteria2Pool& pool);

} // namespace muvelo
