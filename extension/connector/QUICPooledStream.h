#pragma once

// The TCP stream of a protocol whose QUIC carriers are pooled (Hysteria2, TUIC, HTTP/3): the request
// for host:port on a fresh stream of a carrier, made once more on another carrier when the first has
// ended, and the line that says it was made.

#include "extension/connector/QUICProxyPool.h"
#include "platform/net/Connection.h"
#include "platform/runtime/Awaitable.h"
#include "shared/logging/PubLog.h"
#include "shared/model/ProxyProfileDTO.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace muvelo {

template <class Connection>
using QUICStreamRequest = std::function<asio::awaitable<std::shared_ptr<platform::net::Connection>>(
    std::shared_ptr<Connection>, std::shared_ptr<platform::net::Connection>)>;

// `established` names what was made in the log line ("Hysteria2 stream", "HTTP/3 CONNECT").
template <class Connection>
asio::awaitable<std::shared_ptr<platform::net::Connection>> pooledQUICStream(QUICProxyPool<Connection>& pool,
                                                                            ProxyProfileDTO profile, std::string host,
                                                                            std::uint16_t port, double connectTimeout,
                                                                            std::string established,
                                                                            QUICStreamRequest<Connection> request) {
    std::function<asio::awaitable<std::shared_ptr<platform::net::Connection>>(
        std::shared_ptr<Connection>, std::shared_ptr<platform::net::Connection>, std::shared_ptr<XMUXTicket>)>
        work = [request = std::move(request)](std::shared_ptr<Connection> connection,
                                              std::shared_ptr<platform::net::Connection> stream,
                                              std::shared_ptr<XMUXTicket>) {
            return request(std::move(connection), std::move(stream));
        };
    auto streaming = pool.template withConnection<std::shared_ptr<platform::net::Connection>>(
        profile, std::nullopt, connectTimeout, std::move(work));
    std::shared_ptr<platform::net::Connection> stream = co_await std::move(streaming);
    PubLog::proxy().info(established + " established to " + host + ":" + std::to_string(port) + " via " + profile.name);
    co_return stream;
}

} // namespace muvelo
