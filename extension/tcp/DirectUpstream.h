#pragma once

// Plain outbound TCP connections of the direct paths: made unstarted, then waited for until ready
// within a deadline, and the wait of the prefix bytes a probe already read from the app.

#include "platform/foundation/Bytes.h"
#include "platform/net/Connection.h"
#include "platform/net/Interface.h"
#include "platform/runtime/Clock.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace muvelo {

// Plain TCP without delay, never through a proxy, local endpoint reuse, bound when an interface is given.
std::shared_ptr<platform::net::Connection> makeDirectTCPConnection(const std::string& host, std::uint16_t port,
                                                                  const std::optional<platform::net::Interface>& requiredInterface);

// Starts the connection and returns once it is ready; throws the connector's errors (an interface
// that is gone as OutboundInterfaceError when `interfaceName` is given and was off the path), its
// timeout at the deadline (the connection is then cancelled).
asio::awaitable<void> waitForDirectUpstream(std::shared_ptr<platform::net::Connection> connection,
                                            platform::runtime::Seconds timeout,
                                            std::optional<std::string> interfaceName, bool interfaceWasOnPath,
                                            platform::runtime::Clock& clock = platform::runtime::Clock::system());

// Sends the bytes as one complete message that leaves the stream open; throws the send's error.
asio::awaitable<void> sendUpstreamPrefix(std::shared_ptr<platform::net::Connection> connection, Bytes bytes);

} // namespace muvelo
