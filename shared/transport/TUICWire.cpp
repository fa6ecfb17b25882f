#include "shared/transport/TUICWire.h"

#include "shared/transport/ProxyAddressCodec.h"
#include "shared/transport/TUICError.h"

#include <algorithm>

namespace muvelo {

namespace {

constexpr uint8_t version = 0x05;

void appendU16(Bytes& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

uint16_t readU16(std::span<const uint8_t> bytes, std::size_t at) {
    return static_cast<uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

} // namespace

std::optional<Bytes> TUICEndpoint::encode(const std::string& host, uint16_t port) {
    auto address = encodeProxyAddress(host, ProxyAddressStyle::tuic);
    if (!address) return std::nullopt;
    appendU16(*address, port);
    return address;
}

std::optional<Bytes> TUICPacket::encode() const {
    if (payload.size() > 65535) return std::nullopt;
    Bytes out{version, 0x02};
    out.reserve(headerSize + 1 + 2 + 256 + payload.size());
    appendU16(out, associationID);
    appendU16(out, packetID);
    out.push_back(fragmentCount);
    out.push_back(fragmentIndex);
    appendU16(out, static_cast<uint16_t>(payload.size()));
    if (endpoint) {
        const auto address = TUICEndpoint::encode(endpoint->host, endpoint->port);
        if (!address) return std::nullopt;
        out.insert(out.end(), address->begin(), address->end());
    } else {
        out.push_back(0xFF);
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

TUICPacket TUICPacket::parse(std::span<const uint8_t> received) {
    if (received.size() < 11) throw TUICError::malformedPacket(std::to_string(received.size()) + " bytes");
    if (received[0] != version) throw TUICError::malformedPacket("version " + std::to_string(received[0]));
    if (received[1] != 0x02) throw TUICError::malformedPacket("command " + std::to_string(received[1]));
    TUICPacket packet;
    packet.fragmentCount = received[6];
    packet.fragmentIndex = received[7];
    if (packet.fragmentCount == 0 || packet.fragmentIndex >= packet.fragmentCount)
        throw TUICError::malformedPacket("fragment " + std::to_string(packet.fragmentIndex) + " of " +
                                         std::to_string(packet.fragmentCount));
    packet.associationID = readU16(received, 2);
    packet.packetID = readU16(received, 4);
    const std::size_t size = readU16(received, 8);
    std::size_t at = headerSize;
    if (received[at] == 0xFF) {
        at += 1;
    } else {
        const auto address = decodeProxyAddress(received, static_cast<std::ptrdiff_t>(at), ProxyAddressStyle::tuic);
        if (!address || received.size() - at - address->size < 2)
            throw TUICError::malformedPacket("the address is cut short or of an unknown kind");
        at += address->size;
        packet.endpoint = TUICEndpoint{address->host, readU16(received, at)};
        at += 2;
    }
    const std::size_t left = received.size() - at;
    if (left < size)
        throw TUICError::malformedPacket("SIZE " + std::to_string(size) + " with " + std::to_string(left) + " bytes left");
    packet.payload.assign(received.begin() + static_cast<std::ptrdiff_t>(at),
                          received.begin() + static_cast<std::ptrdiff_t>(at + size));
    return packet;
}

std::vector<TUICPacket> makeTUICPackets(std::span<const uint8_t> payload, const std::string& host, uint16_t port,
                                        uint16_t associationID, uint16_t packetID, int64_t maxDatagramSize,
                                        TUICOptions::UDPRelayMode mode) {
    const auto address = TUICEndpoint::encode(host, port);
    if (!address) throw TUICError::destinationNameTooLong();
    const auto length = static_cast<int64_t>(payload.size());
    TUICPacket whole{associationID, packetID, 1, 0, TUICEndpoint{host, port}, Bytes(payload.begin(), payload.end())};
    if (mode == TUICOptions::UDPRelayMode::quic) {
        if (length > 65535) throw TUICError::datagramTooLarge(length);
        return {std::move(whole)};
    }
    const int64_t first = maxDatagramSize - static_cast<int64_t>(TUICPacket::headerSize) - static_cast<int64_t>(address->size());
    if (length <= first) return {std::move(whole)};
    const int64_t later = maxDatagramSize - static_cast<int64_t>(TUICPacket::headerSize) - 1;
    if (first <= 0 || maxDatagramSize <= 11) throw TUICError::datagramTooLarge(length);
    const int64_t extra = (length - first + later - 1) / later;
    if (extra > 254) throw TUICError::datagramTooLarge(length);
    std::vector<TUICPacket> packets;
    packets.reserve(static_cast<std::size_t>(extra + 1));
    const auto count = static_cast<uint8_t>(extra + 1);
    int64_t at = 0;
    for (int64_t k = 0; k <= extra; ++k) {
        const int64_t room = k == 0 ? first : later;
        const int64_t end = std::min(length, at + room);
        TUICPacket packet{associationID, packetID, count, static_cast<uint8_t>(k),
                          k == 0 ? std::optional(TUICEndpoint{host, port}) : std::nullopt,
                          Bytes(payload.begin() + at, payload.begin() + end)};
        packets.push_back(std::move(packet));
        at = end;
    }
    return packets;
}

std::optional<TUICDefragmenter::Datagram> TUICDefragmenter::push(TUICPacket packet) {
    if (packet.fragmentCount < 2) {
        if (!packet.endpoint) return std::nullopt;
        return Datagram{std::move(packet.payload), std::move(*packet.endpoint)};
    }
    if (packet.fragmentIndex >= packet.fragmentCount) return std::nullopt;
    if (packet.packetID != packetID_ || packet.fragmentCount != pieces_.size()) {
        packetID_ = packet.packetID;
        pieces_.assign(packet.fragmentCount, std::nullopt);
        received_ = 0;
    }
    auto& slot = pieces_[packet.fragmentIndex];
    if (slot) return std::nullopt;
    slot = std::move(packet);
    if (++received_ < static_cast<int64_t>(pieces_.size())) return std::nullopt;
    if (!pieces_[0]->endpoint) return std::nullopt;
    Datagram datagram{{}, *pieces_[0]->endpoint};
    for (const auto& piece : pieces_) datagram.payload.insert(datagram.payload.end(), piece->payload.begin(), piece->payload.end());
    return datagram;
}

std::size_t TUICDefragmenter::heldBytes() const {
    std::size_t held = 0;
    for (const auto& piece : pieces_)
        if (piece) held += piece->payload.size();
    return held;
}

Bytes encodeTUICAuthenticate(std::span<const uint8_t, 16> userID, std::span<const uint8_t, 32> token) {
    Bytes out{version, 0x00};
    out.reserve(50);
    out.insert(out.end(), userID.begin(), userID.end());
    out.insert(out.end(), token.begin(), token.end());
    return out;
}

std::optional<Bytes> encodeTUICConnect(const std::string& host, uint16_t port) {
    auto address = TUICEndpoint::encode(host, port);
    if (!address) return std::nullopt;
    Bytes out{version, 0x01};
    out.insert(out.end(), address->begin(), address->end());
    return out;
}

Bytes encodeTUICDissociate(uint16_t associationID) {
    Bytes out{version, 0x03};
    appendU16(out, associationID);
    return out;
}

const Bytes& tuicHeartbeatCommand() {
    static const Bytes heartbeat{version, 0x04};
    return heartbeat;
}

} // namespace muvelo
