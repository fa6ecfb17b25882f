#include "extension/connector/ProxyConnectorHTTP2UDP.h"

#include "extension/connector/ProxyConnectorHTTP2.h"
#include "shared/logging/PubLog.h"
#include "shared/model/ProxyProfileDTO.h"
#include "shared/protocols/http2/HPACK.h"
#include "shared/protocols/http2/HTTP2Error.h"
#include "shared/transport/ProxyTransportConnectionError.h"

namespace muvelo {

asio::awaitable<std::shared_ptr<HTTP2UDPSession>> openHTTP2UDPSession(ProxyProfileDTO profile,
                                                                     double acquisitionTimeout, double timeout,
                                                                     FrontProxyDialer front, HTTP2SessionPool& pool) {
    auto acquiring = pool.acquire(profile, acquisitionTimeout, std::move(front));
    HTTP2SessionPool::Acquired acquired = co_await std::move(acquiring);
    const std::shared_ptr<HTTP2Session>& session = acquired.session;
    if (!session->peerAllowsExtendedConnect()) {
        session->releaseStream();
        throw HTTP2Error::connectUDPUnsupported();
    }
    if (profile.port < 0 || profile.port > 65535) {
        session->releaseStream();
        throw ProxyTransportConnectionError(ProxyTransportConnectionError::InvalidEndpoint{});
    }
    HTTP2UDPSession::Log log = [name = profile.name](std::string line) { PubLog::proxy().info(name + ": " + line); };
    co_return HTTP2UDPSession::make(session, authorityText(profile.host, static_cast<uint16_t>(profile.port)),
                                    profile.username, profile.password, timeout, std::move(log));
}

} // namespace muvelo
