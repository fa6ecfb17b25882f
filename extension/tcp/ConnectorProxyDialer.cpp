#include "extension/tcp/ConnectorProxyDialer.h"

#include "extension/connector/ProxyConnector.h"

namespace muvelo {

asio::awaitable<ProxiedTCPConnection> ConnectorProxyDialer::dial(SharedProxyProfile proxy, std::string host,
                                                                 std::uint16_t port) {
    EstablishedConnection opened = co_await ProxyConnector::connect(*proxy, std::move(host), port);
    co_return ProxiedTCPConnection{std::move(opened), nullptr};
}

} // namespace muvelo
