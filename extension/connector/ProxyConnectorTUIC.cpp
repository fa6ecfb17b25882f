#include "extension/connector/ProxyConnectorTUIC.h"

#include "extension/connector/ProxyConnector.h"
#include "extension/connector/QUICOpening.h"
#include "extension/connector/QUICPooledStream.h"
#include "shared/logging/PubLog.h"
#include "shared/model/ProxyCodecEnvironment.h"

namespace muvelo {

namespace net = platform::net;

namespace {

std::string tuicEndpointText(const ProxyProfileDTO& profile) { return profile.host + ":" + std::to_string(profile.port); }

asio::awaitable<std::shared_ptr<net::Connection>> requestedTUICStream(std::shared_ptr<TUICConnection> connection,
                                                                     std::shared_ptr<net::Connection> stream,
                                                                     std::string host, uint16_t port, double timeout) {
    auto requesting = connection->requestTCP(stream, std::move(host), port, timeout);
    co_await std::move(requesting);
    co_return stream;
}

} // namespace

TUICConnection::Settings tuicConnectionSettings(const ProxyProfileDTO& profile, std::optional<net::Interface> interface) {
    TUICConnection::Settings s;
    s.host = profile.host;
    s.port = static_cast<uint16_t>(profile.port);
    s.userID = profile.username.value_or("");
    s.password = profile.password.value_or("");
    s.options = profile.tuic;
    s.tls = profile.tls;
    s.interface = std::move(interface);
    s.environment = ProxyCodecEnvironment::system();
    return s;
}

std::string tuicOptionsSummary(const std::optional<TUICOptions>& options) {
    const bool quic = options && options->udpRelayMode == TUICOptions::UDPRelayMode::quic;
    std::string text = quic ? "quic" : "native";
    if (options) {
        if (auto hopping = QUICOpening::hopping(options->ports, options->hopInterval))
            text += ", " + QUICOpening::hoppingText(*hopping);
    }
    return text;
}

asio::awaitable<std::shared_ptr<TUICConnection>> openTUICConnection(ProxyProfileDTO profile, double timeout,
                                                                    std::shared_ptr<NetworkMoveWatcher> moves,
                                                                    std::shared_ptr<TLSClientIdentityCache> identities) {
    std::optional<net::Interface> interface = QUICOpening::requiredInterface(profile);
    TUICConnection::Settings settings = tuicConnectionSettings(profile, std::move(interface));
    settings.moves = std::move(moves);
    settings.identities = std::move(identities);
    PubLog::proxy().info("Opening a TUIC connection to " + tuicEndpointText(profile) + " for " + profile.name + " (" +
                         tuicOptionsSummary(profile.tuic) + ", timeout: " + ProxyConnector::timeoutText(timeout) + "s)");
    auto opening = TUICConnection::open(std::move(settings), timeout, QUICProxyConnection::Sockets::platform());
    std::shared_ptr<TUICConnection> connection = co_await std::move(opening);
    PubLog::proxy().info("TUIC connection to " + tuicEndpointText(profile) + " ready");
    co_return connection;
}

asio::awaitable<std::shared_ptr<net::Connection>> openTUICStream(ProxyProfileDTO profile, std::string host, uint16_t port,
                                                                TimeoutSettings timeouts, QUICProxyPools::TUICPool& pool) {
    const double handshakeTimeout = timeouts.socks5HandshakeTimeout;
    QUICStreamRequest<TUICConnection> request = [host, port, handshakeTimeout](std::shared_ptr<TUICConnection> connection,
                                                                              std::shared_ptr<net::Connection> stream) {
        return requestedTUICStream(std::move(connection), std::move(stream), host, port, handshakeTimeout);
    };
    auto streaming = pooledQUICStream(pool, std::move(profile), host, port, timeouts.tcpConnectTimeout, "TUIC stream",
                                      std::move(request));
    co_return co_await std::move(streaming);
}

asio::awaitable<std::shared_ptr<TUICUDPSession>> openTUICUDPSession(ProxyProfileDTO profile, double connectTimeout,
                                                                   QUICProxyPools::TUICPool& pool) {
    auto opening = pool.openUDPSession(std::move(profile), connectTimeout);
    co_return co_await std::move(opening);
}

} // namespace muvelo
