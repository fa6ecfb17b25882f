/*
 * Writes the request header and the packets that carry datagrams over a stream, and cuts a
 * received stream back into datagrams. The reader gathers chunks in one buffer and marks how far
 * it has read; next() moves that mark only past a complete packet, so a partial one is parsed
 * again from its start once more bytes are in. A bad address ends reading for good, because
 * without a valid length the start of the next packet cannot be found.
 */
#include "shared/traffic/UDPOverTCP.h"

#include "platform/socks5/SOCKS5Wire.h"

namespace muvelo {

namespace wire = platform::socks5;

namespace {

// Listed as IPv4, name, IPv6, which is not numeric order. Packets use these type numbers, while
// the request header keeps the default ones.
constexpr wire::AddressTypes packetTypes{0x00, 0x02, 0x01};

// High byte first: port 443 becomes 0x01, 0xBB.
void appendBigEndian16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

} // namespace

std::optional<Bytes> UDPOverTCP::requestHeader(bool connect, std::string_view host, std::uint16_t port) {
    const std::optional<wire::Address> address = wire::Address::ofHost(host);
    if (!address) return std::nullopt;
    Bytes out;
    out.reserve(1 + address->encodedSize() + 2);
    out.push_back(connect ? 1 : 0);
    address->appendTo(out);
    appendBigEndian16(out, port);
    return out;
}

std::optional<Bytes> UDPOverTCP::encodePacket(std::span<const std::uint8_t> payload, std::string_view host,
                                              std::uint16_t port) {
    if (payload.size() > maxPayloadSize) return std::nullopt;
    const std::optional<wire::Address> address = wire::Address::ofHost(host);
    if (!address) return std::nullopt;
    Bytes out;
    out.reserve(address->encodedSize() + 4 + payload.size());
    address->appendTo(out, packetTypes);
    appendBigEndian16(out, port);
    // The size check above makes this cast lossless.
    appendBigEndian16(out, static_cast<std::uint16_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

void UDPOverTCP::PacketReader::append(std::span<const std::uint8_t> chunk) {
    if (unreadable_) return;
    // Consumed bytes are dropped before the buffer grows, so a long stream never piles up.
    if (consumed_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_));
        consumed_ = 0;
    }
    buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
}

UDPOverTCP::Next UDPOverTCP::PacketReader::next() {
    Next result;
    if (unreadable_) {
        result.status = Next::Status::unreadable;
        return result;
    }
    const std::span<const std::uint8_t> held = std::span<const std::uint8_t>(buffer_).subspan(consumed_);
    if (held.empty()) return result;
    // Refuses an unknown type from its first byte, without waiting for the rest of an address.
    if (held[0] > 2) {
        unreadable_ = true;
        buffer_.clear();
        consumed_ = 0;
        result.status = Next::Status::unreadable;
        return result;
    }
    const wire::Parsed<wire::AddressAndPort> header = wire::parseAddressAndPort(held, packetTypes);
    if (header.malformed()) {
        unreadable_ = true;
        result.status = Next::Status::unreadable;
        return result;
    }
    if (!header.done() || held.size() < header.size + 2) return result;
    const std::size_t length = (std::size_t(held[header.size]) << 8) | held[header.size + 1];
    // An IPv4 packet with 5 payload bytes has a 7-byte header, 2 length bytes and a total of 14. A
    // length of 0 gives a datagram with an empty payload.
    const std::size_t total = header.size + 2 + length;
    if (held.size() < total) return result;
    result.status = Next::Status::datagram;
    result.datagram.payload.assign(held.begin() + static_cast<std::ptrdiff_t>(header.size + 2),
                                   held.begin() + static_cast<std::ptrdiff_t>(total));
    result.datagram.host = header.value.address.text();
    result.datagram.port = header.value.port;
    consumed_ += total;
    if (consumed_ == buffer_.size()) {
        buffer_.clear();
        consumed_ = 0;
    }
    return result;
}

} // namespace muvelo
