#include "extension/dns/DNSMessageBookkeeping.h"

namespace muvelo {

std::vector<Bytes> DNSOverTCPDeframer::append(std::span<const std::uint8_t> bytes) {
    std::vector<Bytes> messages;
    if (isCorrupt) return messages;
    buffer.insert(buffer.end(), bytes.begin(), bytes.end());
    std::size_t consumed = 0;
    while (buffer.size() - consumed >= 2) {
        std::size_t length = (std::size_t(buffer[consumed]) << 8) | buffer[consumed + 1];
        if (length == 0) {
            isCorrupt = true;
            buffer.clear();
            return messages;
        }
        if (buffer.size() - consumed < length + 2) break;
        auto start = buffer.begin() + std::ptrdiff_t(consumed + 2);
        messages.emplace_back(start, start + std::ptrdiff_t(length));
        consumed += length + 2;
    }
    buffer.erase(buffer.begin(), buffer.begin() + std::ptrdiff_t(consumed));
    return messages;
}

std::optional<std::uint16_t> dnsMessageID(std::span<const std::uint8_t> message) {
    if (message.size() < 12) return std::nullopt;
    return static_cast<std::uint16_t>((message[0] << 8) | message[1]);
}

Bytes replacingDNSMessageID(std::span<const std::uint8_t> message, std::uint16_t id) {
    Bytes out(message.begin(), message.end());
    if (out.size() < 2) return out;
    out[0] = static_cast<std::uint8_t>(id >> 8);
    out[1] = static_cast<std::uint8_t>(id);
    return out;
}

Bytes tcpFramed(std::span<const std::uint8_t> message) {
    Bytes out;
    out.reserve(message.size() + 2);
    out.push_back(static_cast<std::uint8_t>(message.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(message.size()));
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

} // namespace muvelo
