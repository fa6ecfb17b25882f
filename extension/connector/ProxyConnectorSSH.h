#pragma once

// SSH proxies: the pool's opener of authenticated SSH connections, and one flow as a channel of a pooled
// connection with at most one second attempt.

#include "extension/connector/SSHSessionPool.h"
#include "platform/net/Connection.h"
#include "shared/model/ProxyProfileDTO.h"
#include "shared/model/TimeoutSettings.h"
#include "shared/protocols/ssh/SSHConnection.h"

#include <memory>
#include <string>

namespace muvelo {

class ProxyConnectorPools;

// Dials the server (a TLS transport's client identity built through `identities`), runs the key exchange
// and the login within the opening's timeout. Only the pool calls it.
asio::awaitable<std::shared_ptr<SSHConnection>> openSSHConnection(SSHSessionPool<SSHConnection>::Opening opening,
                                                                  std::shared_ptr<TLSClientIdentityCache> identities);

// The connector's SSH path for one flow, within the connect timeout, on the pools' SSH pool; a connection
// it opens has its handshake deadline on `clock` and reaches a front proxy within the same timeouts.
asio::awaitable<std::shared_ptr<platform::net::Connection>> connectSSH(
    ProxyProfileDTO profile, std::string host, uint16_t port, TimeoutSettings timeouts, ProxyConnectorPools& pools,
    platform::runtime::Clock& clock = platform::runtime::Clock::system());

} // namespace muvelo
