#include "extension/connector/ProxyConnectorHTTP2.h"

#include "extension/connector/PooledSessionUse.h"
#include "extension/connector/ProxyConnector.h"
#include "extension/connector/ProxyConnectorPools.h"
#include "shared/logging/PubLog.h"
#include "shared/model/ProxyProfileDTO.h"
#include "shared/protocols/http2/HTTP2ProxyHeaders.h"
#include "shared/transport/GRPCGunStream.h"
#include "shared/transport/HTTP2ConnectTunnel.h"
#include "shared/transport/HTTP2SessionOpening.h"
#include "shared/transport/ProxyTransportEndpoint.h"


namespace muvelo {

namespace net = platform::net;

namespace {

bool isConnectKind(ProxyType type) { return type == ProxyType::h2Connect || type == ProxyType::trustTunnel; }

bool hasUserName(const ProxyProfileDTO& profile) { return profile.username && !profile.username->empty(); }

} // namespace

asio::awaitable<std::shared_ptr<HTTP2Session>> openHTTP2Session(ProxyProfileDTO profile, double timeout,
                                                                FrontProxyDialer front,
                                                                std::shared_ptr<TLSClientIdentityCache> identities) {
    PubLog::proxy().info("Opening an HTTP/2 connection to " + profile.host + ":" + std::to_string(profile.port) +
                         " for " + profile.name + " (timeout: " + ProxyConnector::timeoutText(timeout) + "s)");
    ProxyTransportEndpoint endpoint(profile);
    std::function<void(std::string)> log = [name = profile.name](std::string line) {
        PubLog::proxy().info(name + ": " + line);
    };
    std::shared_ptr<HTTP2Session> session;
    if (isConnectKind(profile.type)) {
        auto opening = openHTTP2ProxySession(std::move(endpoint), http2StreamLimit(profile.http2), std::move(log),
                                             timeout, std::move(front), std::move(identities));
        session = co_await std::move(opening);
    } else {
        auto opening = openHTTP2TransportSession(std::move(endpoint), std::move(log), timeout, std::move(front),
                                                 std::move(identities));
        session = co_await std::move(opening);
    }
    co_return session;
}

std::vector<HTTP2HeaderField> http2ConnectRequest(const ProxyProfileDTO& profile, const std::string& host,
                                                  uint16_t port) {
    std::vector<HTTP2HeaderField> fields = {{":method", "CONNECT"}, {":authority", authorityText(host, port)}};
    if (hasUserName(profile)) {
        const std::optional<std::string> password = profile.password ? profile.password : std::string();
        fields.push_back({"proxy-authorization", "Basic " + *basicAuthorizationValue(profile.username, password)});
    }
    if (profile.type == ProxyType::trustTunnel) fields.push_back({"user-agent", defaultUserAgent()});
    for (auto& field : expandedHeaders(profile.http2)) fields.push_back(std::move(field));
    return fields;
}

asio::awaitable<std::shared_ptr<net::Connection>> openHTTP2ConnectStream(ProxyProfileDTO profile, std::string host,
                                                                        uint16_t port, TimeoutSettings timeouts,
                                                                        ProxyConnectorPools& pools) {
    const std::shared_ptr<ProxyLayerRecord> record = ProxyConnector::layerRecord(profile);
    const std::vector<HTTP2HeaderField> request = http2ConnectRequest(profile, host, port);
    const bool credentials = hasUserName(profile);
    const double handshakeTimeout = timeouts.socks5HandshakeTimeout;
    std::function<asio::awaitable<std::shared_ptr<net::Connection>>(std::shared_ptr<HTTP2Session>,
                                                                     std::shared_ptr<XMUXTicket>)>
        work = [request, credentials, record, handshakeTimeout](std::shared_ptr<HTTP2Session> session,
                                                                std::shared_ptr<XMUXTicket>) {
            return openHTTP2ConnectTunnel(std::move(session), request, credentials, record, handshakeTimeout);
        };
    auto pool = pools.http2().shared_from_this();
    std::shared_ptr<net::Connection> connection;
    std::exception_ptr failure;
    try {
        auto streaming = withPooledHTTP2Session<HTTP2SessionPool, std::shared_ptr<net::Connection>>(
            pool, profile, std::nullopt, timeouts.tcpConnectTimeout, std::move(work),
            ProxyConnector::frontDialer(timeouts, pools));
        connection = co_await std::move(streaming);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (auto stored = record->storedFailure()) std::rethrow_exception(stored);
        std::rethrow_exception(failure);
    }
    ProxyConnector::layerRecords().setRecord(record, connection);
    PubLog::proxy().info("HTTP/2 CONNECT established to " + host + ":" + std::to_string(port) + " via " +
                         profile.name);
    co_return connection;
}

asio::awaitable<std::shared_ptr<net::Connection>> openGRPCGunCarrier(ProxyProfileDTO profile,
                                                                    ProxyTransportEndpoint endpoint,
                                                                    ProxyConnectionLayers layers, double timeout,
                                                                    HTTP2SessionPool& http2, FrontProxyDialer front) {
    std::function<asio::awaitable<std::shared_ptr<net::Connection>>(std::shared_ptr<HTTP2Session>,
                                                                     std::shared_ptr<XMUXTicket>)>
        work = [endpoint, layers, timeout](std::shared_ptr<HTTP2Session> session, std::shared_ptr<XMUXTicket>) {
            return GRPCGunStream::open(std::move(session), endpoint, layers.protocols, layers.record, timeout);
        };
    auto pool = http2.shared_from_this();
    auto calling = withPooledHTTP2Session<HTTP2SessionPool, std::shared_ptr<net::Connection>>(
        pool, profile, std::nullopt, timeout, std::move(work), std::move(front));
    co_return co_await std::move(calling);
}

} // namespace muvelo
