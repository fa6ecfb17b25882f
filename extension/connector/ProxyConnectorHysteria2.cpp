#include "extension/connector/ProxyConnectorHysteria2.h"

#include "extension/connector/ProxyConnector.h"
#include "extension/connector/QUICOpening.h"
#include "extension/connector/QUICPooledStream.h"
#include "shared/logging/PubLog.h"
#include "shared/model/ProxyCodecEnvironment.h"

#include <type_traits>
#include <variant>
#include <vector>

namespace muvelo {

namespace net = platform::net;

namespace {

std::string hysteria2EndpointText(const ProxyProfileDTO& profile) { return profile.host + ":" + std::to_string(profile.port); }

asio::awaitable<std::shared_ptr<net::Connection>> requestedHysteria2Stream(std::shared_ptr<Hysteria2Connection> connection,
                                                                          std::shared_ptr<net::Connection> stream,
                                                                          std::string host, uint16_t port, double timeout) {
    auto requesting = connection->requestTCP(stream, std::move(host), port, timeout);
    co_await std::move(requesting);
    co_return stream;
}

} // namespace

Hysteria2Connection::Settings hysteria2ConnectionSettings(const ProxyProfileDTO& profile,
                                                          std::optional<net::Interface> interface) {
    Hysteria2Connection::Settings s;
    s.host = profile.host;
    s.port = static_cast<uint16_t>(profile.port);
    s.password = profile.password.value_or("");
    s.options = profile.hysteria2;
    s.tls = profile.tls;
    s.interface = std::move(interface);
    s.environment = ProxyCodecEnvironment::system();
    return s;
}

std::string hysteria2OptionsSummary(const std::optional<Hysteria2Options>& options) {
    std::vector<std::string> parts;
    if (options) {
        if (auto hopping = QUICOpening::hopping(options->ports, options->hopInterval))
            parts.push_back(QUICOpening::hoppingText(*hopping));
        if (options->obfuscation) parts.emplace_back(rawValue(options->obfuscation->kind));
        if (options->downloadMbps) parts.push_back("download " + std::to_string(*options->downloadMbps) + " Mbps");
    }
    if (parts.empty()) return "plain";
    std::string text = parts.front();
    for (std::size_t i = 1; i < parts.size(); ++i) text += ", " + parts[i];
    return text;
}

std::string hysteria2RateText(const std::optional<Hysteria2Auth::Reply>& reply) {
    if (!reply) return "unstated";
    return std::visit(
        [](const auto& rate) -> std::string {
            using Rate = std::decay_t<decltype(rate)>;
            if constexpr (std::is_same_v<Rate, Hysteria2Auth::BytesPerSecond>) return std::to_string(rate.value) + " B/s";
            else if constexpr (std::is_same_v<Rate, Hysteria2Auth::Unlimited>) return "unlimited";
            else if constexpr (std::is_same_v<Rate, Hysteria2Auth::Auto>) return "auto";
            else return "unstated";
        },
        reply->serverReceiveRate);
}

asio::awaitable<std::shared_ptr<Hysteria2Connection>> openHysteria2Connection(ProxyProfileDTO profile, double timeout,
                                                                              std::shared_ptr<NetworkMoveWatcher> moves,
                                                                              std::shared_ptr<TLSClientIdentityCache> identities) {
    std::optional<net::Interface> interface = QUICOpening::requiredInterface(profile);
    Hysteria2Connection::Settings settings = hysteria2ConnectionSettings(profile, std::move(interface));
    settings.moves = std::move(moves);
    settings.identities = std::move(identities);
    PubLog::proxy().info("Opening a Hysteria2 connection to " + hysteria2EndpointText(profile) + " for " + profile.name +
                         " (" + hysteria2OptionsSummary(profile.hysteria2) +
                         ", timeout: " + ProxyConnector::timeoutText(timeout) + "s)");
    auto opening = Hysteria2Connection::open(std::move(settings), timeout, QUICProxyConnection::Sockets::platform());
    std::shared_ptr<Hysteria2Connection> connection = co_await std::move(opening);
    const std::optional<Hysteria2Auth::Reply> reply = connection->authReply();
    PubLog::proxy().info("Hysteria2 connection to " + hysteria2EndpointText(profile) + " ready; UDP relayed: " +
                         (reply && reply->relaysUDP ? "true" : "false") +
                         ", server receive rate: " + hysteria2RateText(reply));
    co_return connection;
}

asio::awaitable<std::shared_ptr<net::Connection>> openHysteria2Stream(ProxyProfileDTO profile, std::string host,
                                                                     uint16_t port, TimeoutSettings timeouts,
                                                                     QUICProxyPools::Hysteria2Pool& pool) {
    const double handshakeTimeout = timeouts.socks5HandshakeTimeout;
    QUICStreamRequest<Hysteria2Connection> request = [host, port, handshakeTimeout](
                                                         std::shared_ptr<Hysteria2Connection> connection,
                                                         std::shared_ptr<net::Connection> stream) {
        return requestedHysteria2Stream(std::move(connection), std::move(stream), host, port, handshakeTimeout);
    };
    auto streaming = pooledQUICStream(pool, std::move(profile), host, port, timeouts.tcpConnectTimeout,
                                      "Hysteria2 stream", std::move(request));
    co_return co_await std::move(streaming);
}

asio::awaitable<std::shared_ptr<Hysteria2UDPSession>> openHysteria2UDPSession(ProxyProfileDTO profile, double connectTimeout,
                                                                             QUICProxyPools::Hysteria2Pool& pool) {
    auto opening = pool.openUDPSession(std::move(profile), connectTimeout);
    co_return co_await std::move(opening);
}

} // namespace muvelo
