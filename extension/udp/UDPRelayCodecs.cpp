#include "extension/udp/UDPRelayCodecs.h"

#include "shared/protocols/vless/VLESSError.h"
#include "shared/protocols/vless/VMessError.h"
#include "shared/transport/TrojanUDPPacket.h"
#include "shared/transport/XUDPPacket.h"

namespace muvelo {

namespace {
// A VMess datagram must fit one chunk; a VLESS one the two-byte length of its packet.
constexpr std::size_t vmessMaximumPayload = 8112;
constexpr std::size_t vlessMaximumPayload = 8192;
} // namespace

Bytes SingleDestinationRelayCodec::encapsulate(const Bytes& payload, const std::string&, std::uint16_t) {
    const auto size = static_cast<std::int64_t>(payload.size());
    if (type_ == ProxyType::vless && payload.size() > vlessMaximumPayload) throw VLESSError::datagramTooLarge(size);
    if (type_ == ProxyType::vmess && payload.size() > vmessMaximumPayload) throw VMessError::datagramTooLarge(size);
    return payload;
}

RelayedDatagram SingleDestinationRelayCodec::decapsulate(const Bytes& message) { return {message, host_, port_}; }

Bytes XUDPRelayCodec::encapsulate(const Bytes& payload, const std::string& host, std::uint16_t port) {
    return XUDPPacket::datagramFrame(payload, host, port);
}

RelayedDatagram XUDPRelayCodec::decapsulate(const Bytes& message) {
    XUDPPacket::Frame frame = XUDPPacket::decode(message);
    if (!frame.source) return {std::move(frame.payload), firstHost_, firstPort_};
    return {std::move(frame.payload), std::move(frame.source->host), frame.source->port};
}

Bytes TrojanUDPRelayCodec::encapsulate(const Bytes& payload, const std::string& host, std::uint16_t port) {
    return TrojanUDPPacket::encode(payload, host, port);
}

RelayedDatagram TrojanUDPRelayCodec::decapsulate(const Bytes& message) {
    TrojanUDPPacket::Decoded decoded = TrojanUDPPacket::decode(message);
    return {std::move(decoded.payload), std::move(decoded.host), decoded.port};
}

} // namespace muvelo
