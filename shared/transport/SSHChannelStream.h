#pragma once

// One proxied TCP flow as a "direct-tcpip" channel of a pooled SSH connection, handed to the relay as an
// ordinary local connection through a bridge joined inside the process.

#include "platform/net/Connection.h"
#include "shared/protocols/ssh/SSHConnection.h"
#include "shared/transport/ProxyLayerRecord.h"

#include <memory>
#include <string>

namespace muvelo {

// The caller holds a channel reservation on `connection`; every failure gives it back, success keeps it
// until the channel ends. The timeout applies to the local hand-over and to the channel request each.
// Throws an SSHError or the task's cancellation error.
asio::awaitable<std::shared_ptr<platform::net::Connection>> openSSHStream(std::shared_ptr<SSHConnection> connection,
                                                                         std::string host, uint16_t port,
                                                                         std::shared_ptr<ProxyLayerRecord> record,
                                                                         double timeout);

} // namespace muvelo
