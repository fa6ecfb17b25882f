#pragma once

// The one request a Trojan client writes before the flow's bytes: the password's hash, the command and
// the destination. Afterwards the connection carries the flow unchanged (TCP) or Trojan UDP packets.

// A standard header before asio, so that every unit picks asio's allocation functions alike.
#include <cstddef>

#include <asio/awaitable.hpp>

#include "platform/foundation/Bytes.h"
#include "shared/transport/ConnectionSupportTypes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace muvelo {

namespace platform::net {
class Connection;
}

namespace TrojanRequest {

enum class Command : uint8_t { connect = 0x01, udp = 0x03 };

// The 56 lower-case hexadecimal digits of the SHA-224 of the password's UTF-8 bytes.
std::string passwordHash(std::string_view password);

// Throws TrojanError passwordMissing for a missing or empty password and requestTooLong for a
// destination name over 255 bytes.
Bytes make(const std::optional<std::string>& password, Command command, std::string_view host, uint16_t port);

// Sends the bytes as one complete message and waits until the connection has processed them, for at
// most `timeout` seconds. Throws TrojanError linkFailed or timeout; the send itself is not cancelled.
asio::awaitable<void> send(Bytes bytes, std::shared_ptr<platform::net::Connection> connection, double timeout);

} // namespace TrojanRequest

// The client's CONNECT request on its connection, with the logging around it.
asio::awaitable<void> sendTrojanRequest(const TrojanClient& client, double timeout);

} // namespace muvelo
