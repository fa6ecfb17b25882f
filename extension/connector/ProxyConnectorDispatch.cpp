#include "extension/connector/ProxyConnector.h"
#include "extension/connector/ProxyConnectorSSH.h"

#include "extension/connector/ProxyConnectorHTTP2.h"
#include "extension/connector/ProxyConnectorPools.h"
#include "extension/connector/ProxyConnectorHTTP3.h"
#include "extension/connector/ProxyConnectorHysteria2.h"
#include "extension/connector/ProxyConnectorTUIC.h"

#include "shared/model/ProxyCredentialError.h"
#include "shared/model/ProxyProfileDTO.h"

namespace muvelo {

FrontProxyDialer ProxyConnector::frontDialer(TimeoutSettings timeouts, ProxyConnectorPools& pools,
                                             platform::runtime::Clock& clock) {
    // Not a coroutine itself: connect's frame holds its own copies, whatever becomes of this dialer.
    return [timeouts, &pools, &clock](ProxyProfileDTO front, std::string host, uint16_t port) {
        return ProxyConnector::connect(std::move(front), std::move(host), port, timeouts, pools, clock);
    };
}

asio::awaitable<EstablishedConnection> ProxyConnector::connect(ProxyProfileDTO profile, std::string host,
                                                               uint16_t port, TimeoutSettings timeouts,
                                                               ProxyConnectorPools& pools,
                                                               platform::runtime::Clock& clock) {
    if (profile.storedPasswordUnreadable) throw ProxyCredentialError::storedPasswordUnreadable();
    switch (profile.type) {
    case ProxyType::socks5:
    case ProxyType::socks5TLS: {
        std::shared_ptr<platform::net::Connection> connection =
            co_await dialSOCKS5(std::move(profile), std::move(host), port, timeouts, pools, clock);
        co_return EstablishedConnection{std::move(connection), {}};
    }
    case ProxyType::http:
    case ProxyType::https:
        co_return co_await dialHTTPConnect(std::move(profile), std::move(host), port, timeouts, pools, clock);
    case ProxyType::trojan: {
        std::shared_ptr<platform::net::Connection> connection =
            co_await openTrojanStream(std::move(profile), std::move(host), port, timeouts, pools);
        co_return EstablishedConnection{std::move(connection), {}};
    }
    case ProxyType::shadowsocks: {
        std::shared_ptr<platform::net::Connection> connection =
            co_await dialShadowsocks(std::move(profile), std::move(host), port, timeouts, pools);
        co_return EstablishedConnection{std::move(connection), {}};
    }
    case ProxyType::vmess:
    case ProxyType::vless: {
        auto opening = openLayeredStream(std::move(profile), std::move(host), port, timeouts, pools, clock);
        std::shared_ptr<platform::net::Connection> connection = co_await std::move(opening);
        co_return EstablishedConnection{std::move(connection), {}};
    }
    case ProxyType::h2Connect:
    case ProxyType::trustTunnel: {
        if (ProxyTransportEndpoint(profile).kindRunsOverHTTP3()) {
            auto opening = openHTTP3ConnectStream(std::move(profile), std::move(host), port, timeouts, pools.http3());
            std::shared_ptr<platform::net::Connection> connection = co_await std::move(opening);
            co_return EstablishedConnection{std::move(connection), {}};
        }
        auto opening = openHTTP2ConnectStream(std::move(profile), std::move(host), port, timeouts, pools);
        std::shared_ptr<platform::net::Connection> connection = co_await std::move(opening);
        co_return EstablishedConnection{std::move(connection), {}};
    }
    case ProxyType::anytls: {
        auto opening = openAnyTLSStream(std::move(profile), std::move(host), port, timeouts, pools, clock);
        std::shared_ptr<platform::net::Connection> connection = co_await std::move(opening);
        co_return EstablishedConnection{std::move(connection), {}};
    }
    case ProxyType::masque: {
        auto opening = openHTTP3ConnectStream(std::move(profile), std::move(host), port, timeouts, pools.http3());
        std::shared_ptr<platform::net::Connection> connection = co_await std::move(opening);
        co_return EstablishedConnection{std::move(connection), {}};
    }
    case ProxyType::hysteria2: {
        auto opening = openHysteria2Stream(std::move(profile), std::move(host), port, timeouts, pools.hysteria2());
        std::shared_ptr<platform::net::Connection> connection = co_await std::move(opening);
        co_return EstablishedConnection{std::move(connection), {}};
    }
    case ProxyType::tuic: {
        auto opening = openTUICStream(std::move(profile), std::move(host), port, timeouts, pools.tuic());
        std::shared_ptr<platform::net::Connection> connection = co_await std::move(opening);
        co_return EstablishedConnection{std::move(connection), {}};
    }
    case ProxyType::ssh: {
        auto opening = connectSSH(std::move(profile), std::move(host), port, timeouts, pools, clock);
        std::shared_ptr<platform::net::Connection> connection = co_await std::move(opening);
        co_return EstablishedConnection{std::move(connection), {}};
    }
    }
    throw ProxyConnectorError::kindUnavailable(profile.type);
}

} // namespace muvelo
