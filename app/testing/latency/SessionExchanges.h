#pragma once

// The latency exchanges of the kinds that carry each flow as one stream or channel of a carrier the
// test opens for itself (SSH, Hysteria2, TUIC, AnyTLS, HTTP/2 and HTTP/3 CONNECT): one carrier, one
// stream to the test target, the rounds on it, and the carrier closed again on every path.

// A standard header before asio, so that every unit picks asio's allocation functions alike.
#include <cstddef>

#include <asio/awaitable.hpp>

#include "app/testing/latency/LatencyExchange.h"
#include "shared/protocols/ssh/SSHConnection.h"

namespace muvelo::latency {

// The test's one channel of `connection`; when it cannot have one, the connection is closed and
// SSHError.connectionClosed "no channel could be opened" thrown.
void reserveTestChannel(SSHConnection& connection);

// One direct-tcpip channel of an SSH connection of the test's own.
asio::awaitable<ExchangeRounds> sshExchange(ExchangeDialer& dialer, ProxyTransportEndpoint endpoint,
                                            std::optional<std::string> username, std::optional<std::string> password,
                                            URLTestExchange::Target target, Clock& clock);

} // namespace muvelo::latency
