#include "extension/connector/ProxyConnectorXHTTP.h"

#include "extension/connector/PooledSessionUse.h"
#include "extension/connector/ProxyConnector.h"
#include "extension/connector/ProxyConnectorHTTP2.h"
#include "extension/connector/QUICProxyPools.h"
#include "shared/logging/PubLog.h"
#include "shared/model/ProxyProfileDTO.h"
#include "shared/options/XMUXConnectionUse.h"
#include "shared/transport/XHTTPHTTP1Requester.h"
#include "shared/transport/XHTTPHTTP2Requester.h"
#include "shared/transport/XHTTPHTTP3Requester.h"
#include "shared/transport/XHTTPOpening.h"

namespace muvelo {

namespace net = platform::net;

namespace {

using Connection = std::shared_ptr<net::Connection>;
using PooledWork =
    std::function<asio::awaitable<Connection>(std::shared_ptr<HTTP2Session>, std::shared_ptr<XMUXTicket>)>;
using PooledHTTP3Work = std::function<asio::awaitable<Connection>(
    std::shared_ptr<HTTP3ProxyConnection>, std::shared_ptr<net::Connection>, std::shared_ptr<XMUXTicket>)>;

std::function<void()> endingTicket(std::shared_ptr<XMUXTicket> ticket) {
    return [ticket] {
        if (ticket) ticket->end();
    };
}

// The work on a session of the pool taken under the XMUX limits; once more on another session when the
// first had closed.
asio::awaitable<Connection> onPooledSession(std::shared_ptr<HTTP2SessionPool> pool, ProxyProfileDTO profile,
                                            XMUXLimits xmux, double timeout, PooledWork work,
                                            FrontProxyDialer front) {
    auto taking = withPooledHTTP2Session<HTTP2SessionPool, Connection>(pool, std::move(profile), std::move(xmux),
                                                                       timeout, std::move(work), std::move(front));
    co_return co_await std::move(taking);
}

// The same on a connection of the HTTP/3 pool, with its first request stream opened in advance.
asio::awaitable<Connection> onPooledHTTP3Connection(std::shared_ptr<QUICProxyPools::HTTP3Pool> pool,
                                                    ProxyProfileDTO profile, XMUXLimits xmux, double timeout,
                                                    PooledHTTP3Work work) {
    auto taking = pool->withConnection<Connection>(std::move(profile), std::move(xmux), timeout, std::move(work));
    co_return co_await std::move(taking);
}

// The upload side on a carrier of the endpoint's version, with the route as the download when there is
// one.
asio::awaitable<Connection> openXHTTPUpload(ProxyProfileDTO profile, ProxyTransportEndpoint endpoint,
                                            ProxyConnectionLayers layers, double timeout, XMUXLimits xmux,
                                            std::optional<XHTTPDownloadRoute> route,
                                            std::shared_ptr<HTTP2SessionPool> http2,
                                            std::shared_ptr<QUICProxyPools::HTTP3Pool> http3,
                                            std::shared_ptr<TLSClientIdentityCache> identities, FrontProxyDialer front,
                                            platform::runtime::Clock& clock) {
    switch (chooseXHTTPHTTPVersion(endpoint)) {
    case XHTTPHTTPVersion::http1_1: {
        auto requester = std::make_shared<XHTTPHTTP1Requester>(endpoint, timeout, std::move(front), identities, clock);
        auto opening = openXHTTPTunnel(std::move(requester), {}, std::move(layers.protocols), std::move(layers.record),
                                       std::move(endpoint), timeout, std::move(route), clock);
        co_return co_await std::move(opening);
    }
    case XHTTPHTTPVersion::http2: {
        PooledWork work = [endpoint, layers, timeout, route, clock = &clock](std::shared_ptr<HTTP2Session> session,
                                                                             std::shared_ptr<XMUXTicket> ticket) {
            auto requester = std::make_shared<XHTTPHTTP2Requester>(std::move(session), ticket);
            return openXHTTPTunnel(std::move(requester), endingTicket(ticket), layers.protocols, layers.record,
                                   endpoint, timeout, route, *clock);
        };
        auto opening = onPooledSession(std::move(http2), std::move(profile), std::move(xmux), timeout, std::move(work),
                                       std::move(front));
        co_return co_await std::move(opening);
    }
    case XHTTPHTTPVersion::http3: {
        PooledHTTP3Work work = [endpoint, layers, timeout, route,
                                clock = &clock](std::shared_ptr<HTTP3ProxyConnection> connection,
                                                std::shared_ptr<net::Connection> stream,
                                                std::shared_ptr<XMUXTicket> ticket) {
            auto requester =
                std::make_shared<XHTTPHTTP3Requester>(std::move(connection), timeout, ticket, std::move(stream));
            return openXHTTPTunnel(std::move(requester), endingTicket(ticket), layers.protocols, layers.record,
                                   endpoint, timeout, route, *clock);
        };
        auto opening =
            onPooledHTTP3Connection(std::move(http3), std::move(profile), std::move(xmux), timeout, std::move(work));
        co_return co_await std::move(opening);
    }
    }
    throw ProxyConnectorError::kindUnavailable(profile.type);
}

} // namespace

asio::awaitable<Connection> openXHTTPCarrier(ProxyProfileDTO profile, ProxyTransportEndpoint endpoint,
                                             ProxyConnectionLayers layers, double timeout, HTTP2SessionPool& http2Pool,
                                             QUICProxyPools::HTTP3Pool& http3Pool,
                                             std::shared_ptr<TLSClientIdentityCache> identities, FrontProxyDialer front,
                                             platform::runtime::Clock& clock) {
    // Held by the work that may still run on a pooled session or connection.
    std::shared_ptr<HTTP2SessionPool> http2 = http2Pool.shared_from_this();
    std::shared_ptr<QUICProxyPools::HTTP3Pool> http3 = http3Pool.shared_from_this();
    const XHTTPRequests::Context context = XHTTPRequests::makeContext(endpoint);
    const std::optional<ProxyProfileDTO> downloadProfile = profile.xhttpDownloadProfile();
    if (!downloadProfile) {
        auto opening = openXHTTPUpload(std::move(profile), std::move(endpoint), std::move(layers), timeout,
                                       context.settings.xmux, std::nullopt, std::move(http2), std::move(http3),
                                       identities, std::move(front), clock);
        co_return co_await std::move(opening);
    }
    PubLog::proxy().info(profile.name + ": XHTTP download from " + downloadProfile->host + ":" +
                         std::to_string(downloadProfile->port));
    const ProxyTransportEndpoint downloadEndpoint(*downloadProfile);
    XHTTPRequests::Context downloadContext = XHTTPRequests::makeContext(downloadEndpoint);
    switch (chooseXHTTPHTTPVersion(downloadEndpoint)) {
    case XHTTPHTTPVersion::http1_1: {
        auto requester = std::make_shared<XHTTPHTTP1Requester>(downloadEndpoint, timeout, front, identities, clock);
        XHTTPDownloadRoute route{requester, requester->queue(), std::move(downloadContext), {}};
        auto opening = openXHTTPUpload(std::move(profile), std::move(endpoint), std::move(layers), timeout,
                                       context.settings.xmux, std::move(route), std::move(http2), std::move(http3),
                                       identities, std::move(front), clock);
        co_return co_await std::move(opening);
    }
    case XHTTPHTTPVersion::http2: {
        const XMUXLimits downloadLimits = downloadContext.settings.xmux;
        PooledWork work = [profile, endpoint, layers, timeout, xmux = context.settings.xmux, downloadContext, front,
                           http2, http3, identities, clock = &clock](std::shared_ptr<HTTP2Session> session,
                                                         std::shared_ptr<XMUXTicket> ticket) {
            const platform::runtime::SerialQueue queue = session->queue();
            XHTTPDownloadRoute route{std::make_shared<XHTTPHTTP2Requester>(std::move(session), ticket), queue,
                                     downloadContext, endingTicket(ticket)};
            return openXHTTPUpload(profile, endpoint, layers, timeout, xmux, std::move(route), http2, http3,
                                   identities, front, *clock);
        };
        auto opening = onPooledSession(http2, *downloadProfile, downloadLimits, timeout, std::move(work), front);
        co_return co_await std::move(opening);
    }
    case XHTTPHTTPVersion::http3: {
        // The upload side opens inside the work: when it fails on a download connection that had closed
        // meanwhile, the pool tries once more on a new one.
        const XMUXLimits downloadLimits = downloadContext.settings.xmux;
        PooledHTTP3Work work = [profile, endpoint, layers, timeout, xmux = context.settings.xmux, downloadContext,
                                front, http2, http3, identities, clock = &clock](
                                   std::shared_ptr<HTTP3ProxyConnection> connection,
                                   std::shared_ptr<net::Connection> stream, std::shared_ptr<XMUXTicket> ticket) {
            const platform::runtime::SerialQueue queue = connection->quic()->queue();
            auto requester =
                std::make_shared<XHTTPHTTP3Requester>(std::move(connection), timeout, ticket, std::move(stream));
            XHTTPDownloadRoute route{std::move(requester), queue, downloadContext, endingTicket(ticket)};
            return openXHTTPUpload(profile, endpoint, layers, timeout, xmux, std::move(route), http2, http3,
                                   identities, front, *clock);
        };
        auto opening = onPooledHTTP3Connection(http3, *downloadProfile, downloadLimits, timeout, std::move(work));
        co_return co_await std::move(opening);
    }
    }
    throw ProxyConnectorError::kindUnavailable(profile.type);
}

} // namespace muvelo
