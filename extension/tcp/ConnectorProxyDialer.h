#pragma once

// The proxied flow's dial through the proxy connector: the connection and the bytes read past the
// proxy's handshake; the layer record is the one the connector registered, found by the handler.

#include "extension/tcp/TCPFlowHandler.h"

namespace muvelo {

class ProxySettingsStore;

class ConnectorProxyDialer final : public ProxyDialer {
public:
    // Each dial opens within the timeouts in force in `settings` when it starts; it must outlive the dialer.
    explicit ConnectorProxyDialer(ProxySettingsStore& settings) : settings_(settings) {}
    asio::awaitable<ProxiedTCPConnection> dial(SharedProxyProfile proxy, std::string host, std::uint16_t port) override;

private:
    ProxySettingsStore& settings_;
};

} // namespace muvelo
