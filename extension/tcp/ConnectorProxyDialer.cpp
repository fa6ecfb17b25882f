#include "extension/tcp/ConnectorProxyDialer.h"

#include "extension/connector/ProxyConnector.h"
#include "extension/rules/ProxySettingsStore.h"

namespace muvelo {

asio::awaitable<ProxiedTCPConnection> ConnectorProxyDialer::dial(SharedProxyProfile proxy, std::string host,
                                                                 std::uint16_t port) {
    // One read per opening: a settings change while it runs does not reach it.
    const TimeoutSettings timeouts = settings_.settingsNow().timeouts;
    EstablishedConnection opened = co_await ProxyConnector::connect(*proxy, std::move(host), port, timeouts, pools_);
    co_return ProxiedTCPConnection{std::move(opened), nullptr};
}

} // namespace muvelo
