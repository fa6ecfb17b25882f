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

// HTTP/3 for masque, and for trustTunnel when its HTTP/2 options choose it; HTTP/2 CONNECT otherwise.
bool usesHTTP3(const ProxyTransportEndpoint& endpoint);
// The CONNECT request of the HTTP/2 carrier: method, authority, the credentials for a non-empty user
// name, the user agent for trustTunnel only, then the proxy's extra headers; no scheme and no path.
std::vector<HTTP2HeaderField> http2ConnectFields(const ProxyTransportEndpoint& endpoint,
                                                 const std::optional<std::string>& username,
                                                 const std::optional<std::string>& password,
                                                 const URLTestExchange::Target& target);
// The HTTP/3 carrier's settings; port hopping only over two ports or more.
HTTP3ProxyConnection::Settings http3Settings(const ProxyTransportEndpoint& endpoint, std::optional<std::string> username,
                                             std::optional<std::string> password);

// Every carrier is closed ("closed by Muvelo" for the QUIC ones) on every path, its stream cancelled first.
asio::awaitable<ExchangeRounds> hysteria2Exchange(ExchangeDialer& dialer, ProxyTransportEndpoint endpoint,
                                                  std::optional<std::string> password, URLTestExchange::Target target,
                                                  Clock& clock);
// A failed first round waits up to 1 s (looking every 50 ms on `clock`) for the failure the
// connection records, which then names the trouble.
asio::awaitable<ExchangeRounds> tuicExchange(ExchangeDialer& dialer, ProxyTransportEndpoint endpoint,
                                             std::optional<std::string> username, std::optional<std::string> password,
                                             URLTestExchange::Target target, Clock& clock);
asio::awaitable<ExchangeRounds> anytlsExchange(ExchangeDialer& dialer, ProxyTransportEndpoint endpoint,
                                               std::optional<std::string> password, URLTestExchange::Target target,
                                               Clock& clock);
asio::awaitable<ExchangeRounds> http2ConnectExchange(ExchangeDialer& dialer, ProxyTransportEndpoint endpoint,
                                                     std::optional<std::string> username, std::optional<std::string> password,
                                                     URLTestExchange::Target target, Clock& clock);
asio::awaitable<ExchangeRounds> http3ConnectExchange(ExchangeDialer& dialer, ProxyTransportEndpoint endpoint,
                                                     std::optional<std::string> username, std::optional<std::string> password,
                                                     URLTestExchange::Target target, Clock& clock);

} // namespace muvelo::latency
