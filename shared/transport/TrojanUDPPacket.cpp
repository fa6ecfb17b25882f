#include "shared/transport/TrojanUDPPacket.h"

#include "shared/protocols/vless/TrojanError.h"
#include "shared/transport/ProxyAddressCodec.h"

#include <optional>

namespace muvelo {

Bytes TrojanUDPPacket::encode(const Bytes& payload, std::string_view host, std::uint16_t port) {
    std::optional<Bytes> address = encodeProxyAddress(host, ProxyAddressStyle::socks);
    if (!address) throw TrojanError::requestTooLong();
    if (payload.size() > maximumPayload) throw TrojanError::datagramTooLarge(static_cast<std::int64_t>(payload.size()));
    Bytes packet = std::move(*address);
    packet.reserve(packet.size() + 6 + payload.size());
    packet.push_back(static_cast<std::uint8_t>(port >> 8));
    packet.push_back(static_cast<std::uint8_t>(port));
    packet.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    packet.push_back(static_cast<std::uint8_t>(payload.size()));
    packet.push_back('\r');
    packet.push_back('\n');
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

TrojanUDPPacket::Measure TrojanUDPPacket::measure(const Bytes& bytes) {
    const std::size_t n = bytes.size();
    if (n == 0) return NeedsMore{1};
    std::size_t addressSize = 0;
    switch (bytes[0]) {
    case 1: addressSize = 5; break;
    case 4: addressSize = 17; break;
    case 3:
        if (n == 1) return NeedsMore{2};
        addressSize = std::size_t(bytes[1]) + 2;
        break;
    default: return Malformed{"unknown address type " + std::to_string(bytes[0])};
    }
    if (n < addressSize + 6) return NeedsMore{addressSize + 6};
    if (bytes[addressSize + 4] != '\r' || bytes[addressSize + 5] != '\n') return Malformed{"no CRLF after the length"};
    return addressSize + 6 + ((std::size_t(bytes[addressSize + 2]) << 8) | bytes[addressSize + 3]);
}

TrojanUDPPacket::Decoded TrojanUDPPacket::decode(const Bytes& bytes) {
    const Measure measured = measure(bytes);
    if (std::holds_alternative<NeedsMore>(measured)) throw TrojanError::malformedPacket("cut short");
    if (const auto* malformed = std::get_if<Malformed>(&measured)) throw TrojanError::malformedPacket(malformed->detail);
    const std::size_t total = std::get<std::size_t>(measured);
    if (total != bytes.size())
        throw TrojanError::malformedPacket(std::to_string(bytes.size()) + " bytes where the header says " +
                                           std::to_string(total));
    std::optional<DecodedProxyAddress> address = decodeProxyAddress(bytes, 0, ProxyAddressStyle::socks);
    if (!address) throw TrojanError::malformedPacket("cut short");
    const std::size_t at = address->size;
    Decoded decoded;
    decoded.host = std::move(address->host);
    decoded.port = static_cast<std::uint16_t>((unsigned(bytes[at]) << 8) | bytes[at + 1]);
    decoded.payload.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at + 6), bytes.end());
    return decoded;
}

} // namespace muvelo
