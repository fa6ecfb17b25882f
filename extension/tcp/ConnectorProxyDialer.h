#pragma once

// The proxied flow's dial through the proxy connector: the connection and the bytes read past the
// proxy's handshake; the layer record is the one the connector registered, found by the handler.

#include "extension/tcp/TCPFlowHandler.h"

namespace muvelo {

class ConnectorProxyDialer final : public ProxyDialer {
public:
    asio::awaitable<ProxiedTCPConnection> dial(SharedProxyProfile proxy, std::string host, std::uint16_t port) override;
};

} // namespace muvelo
