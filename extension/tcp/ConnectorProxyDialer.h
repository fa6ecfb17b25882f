#pragma once

// The proxied flow's dial through the proxy connector: the connection and the bytes read past the
// proxy's handshake; the layer record is the one the connector registered, found by the handler.

#include "extension/tcp/TCPFlowHandler.h"

namespace muvelo {

class ProxyConnectorPools;
class ProxySettingsStore;

class ConnectorProxyDialer final : public ProxyDialer {
public:
    // Each dial opens within the timeouts in force in `settings` when it starts, on `pools`; both must
    // outlive the dialer and its dials.
    ConnectorProxyDialer(ProxySettingsStore& settings, ProxyConnectorPools& pools)
        : settings_(settings), pools_(pools) {}
    asio::awaitable<ProxiedTCPConnection> dial(SharedProxyProfile proxy, std::string host, std::uint16_t port) override;

private:
    ProxySettingsStore& settings_;
    ProxyConnectorPools& pools_;
};

} // namespace muvelo
