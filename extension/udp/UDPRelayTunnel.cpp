#include "extension/udp/UDPRelayTunnel.h"

#include "shared/transport/SOCKS5.h"

namespace muvelo {

Bytes SOCKS5RelayCodec::encapsulate(const Bytes& payload, const std::string& host, std::uint16_t port) {
    return SOCKS5UDPRelayCodec::encapsulate(payload, host, port);
}

RelayedDatagram SOCKS5RelayCodec::decapsulate(const Bytes& message) {
    SOCKS5UDPRelayCodec::Decapsulated decoded = SOCKS5UDPRelayCodec::decapsulate(message);
    return {std::move(decoded.payload), std::move(decoded.host), decoded.port};
}

std::optional<UDPRelayTunnel> UDPRelayTunnel::Weak::lock() const {
    // Every member given: no fresh identifier is drawn (a random source read per reply read) only to be replaced.
    UDPRelayTunnel tunnel{id, connection.lock(), codec, session.lock(), control.lock(), isStream};
    if (!tunnel.connection && !tunnel.session) return std::nullopt;
    return tunnel;
}

void UDPRelayTunnel::end() const {
    if (control) control->cancel();
    if (connection) connection->cancel();
    if (session) session->close();
}

} // namespace muvelo
