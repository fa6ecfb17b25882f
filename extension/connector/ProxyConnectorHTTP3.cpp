#include "extension/connector/ProxyConnectorHTTP3.h"

#include "extension/connector/ProxyConnector.h"
#include "extension/connector/QUICOpening.h"
#include "extension/connector/QUICPooledStream.h"
#include "shared/logging/PubLog.h"
#include "shared/model/ProxyCodecEnvironment.h"

namespace muvelo {

namespace net = platform::net;

namespace {

std::string http3EndpointText(const ProxyProfileDTO& profile) {
    return profile.host + ":" + std::to_string(profile.port);
}

} // namespace

std::optional<QUICProxyConnection::Hopping> http3Hopping(const ProxyProfileDTO& profile) {
    if (profile.masque) {
        if (auto hopping = QUICOpening::hopping(profile.masque->ports, profile.masque->hopInterval)) return hopping;
    }
    const std::optional<XHTTPPortHopping> xhttp = xhttpPortHopping(profile.type, profile.stream, profile.tls);
    if (!xhttp) return std::nullopt;
    return QUICProxyConnection::Hopping{xhttp->ports, xhttp->interval};
}

HTTP3ProxyConnection::Settings http3ConnectionSettings(const ProxyProfileDTO& profile,
                                                       std::optional<net::Interface> interface) {
    HTTP3ProxyConnection::Settings s;
    s.host = profile.host;
    s.port = static_cast<uint16_t>(profile.port);
    s.username = profile.username;
    s.password = profile.password;
    s.options = profile.http2;
    s.sendsUserAgent = profile.type == ProxyType::trustTunnel;
    s.carriesUDP = profile.type == ProxyType::masque;
    s.tls = profile.tls;
    s.interface = std::move(interface);
    s.hopping = http3Hopping(profile);
    s.log = [](std::string line) { PubLog::proxy().info(line); };
    s.environment = ProxyCodecEnvironment::system();
    return s;
}

asio::awaitable<std::shared_ptr<HTTP3ProxyConnection>> openHTTP3Connection(ProxyProfileDTO profile, double timeout,
                                                                           std::shared_ptr<NetworkMoveWatcher> moves,
                                                                           std::shared_ptr<TLSClientIdentityCache> identities) {
    std::optional<net::Interface> interface = QUICOpening::requiredInterface(profile);
    HTTP3ProxyConnection::Settings settings = http3ConnectionSettings(profile, std::move(interface));
    settings.moves = std::move(moves);
    settings.identities = std::move(identities);
    const std::string hopping = settings.hopping ? QUICOpening::hoppingText(*settings.hopping) : "one port";
    PubLog::proxy().info("Opening an HTTP/3 connection to " + http3EndpointText(profile) + " for " + profile.name + " (" +
                         std::string(displayName(profile.type)) + ", " + hopping +
                         ", timeout: " + ProxyConnector::timeoutText(timeout) + "s)");
    auto opening = HTTP3ProxyConnection::open(std::move(settings), timeout, QUICProxyConnection::Sockets::platform());
    std::shared_ptr<HTTP3ProxyConnection> connection = co_await std::move(opening);
    PubLog::proxy().info("HTTP/3 connection to " + http3EndpointText(profile) + " ready");
    co_return connection;
}

asio::awaitable<std::shared_ptr<net::Connection>> openHTTP3ConnectStream(ProxyProfileDTO profile, std::string host,
                                                                        uint16_t port, TimeoutSettings timeouts,
                                                                        QUICProxyPools::HTTP3Pool& pool) {
    const std::shared_ptr<ProxyLayerRecord> record = ProxyConnector::layerRecord(profile);
    const double handshakeTimeout = timeouts.socks5HandshakeTimeout;
    QUICStreamRequest<HTTP3ProxyConnection> request = [host, port, handshakeTimeout, record](
                                                          std::shared_ptr<HTTP3ProxyConnection> connection,
                                                          std::shared_ptr<net::Connection> stream) {
        return connection->openRequestStream(std::move(stream), host, port, handshakeTimeout, record);
    };
    std::shared_ptr<net::Connection> connection;
    std::exception_ptr failure;
    try {
        auto streaming = pooledQUICStream(pool, std::move(profile), host, port, timeouts.tcpConnectTimeout,
                                          "HTTP/3 CONNECT", std::move(request));
        connection = co_await std::move(streaming);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (auto stored = record->storedFailure()) std::rethrow_exception(stored);
        std::rethrow_exception(failure);
    }
    ProxyConnector::layerRecords().setRecord(record, connection);
    co_return connection;
}

asio::awaitable<std::shared_ptr<MASQUEUDPSession>> openMASQUEUDPSession(ProxyProfileDTO profile, double connectTimeout,
                                                                       QUICProxyPools::HTTP3Pool& pool) {
    auto opening = pool.openUDPSession(std::move(profile), connectTimeout);
    co_return co_await std::move(opening);
}

} // namespace muvelo
