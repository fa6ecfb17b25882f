#include "extension/dns/DNSResponseParser.h"

#include <cstdio>

namespace muvelo {

namespace {
std::uint16_t responseParserU16(std::span<const std::uint8_t> m, std::size_t at) {
    return static_cast<std::uint16_t>((m[at] << 8) | m[at + 1]);
}
} // namespace

std::optional<std::pair<std::string, std::size_t>> DNSResponseParser::readName(std::span<const std::uint8_t> message,
                                                                               std::size_t offset) {
    constexpr int maxPointers = 10;
    std::string name;
    std::size_t position = offset;
    std::optional<std::size_t> afterFirstPointer;
    int pointers = 0;
    while (true) {
        if (position >= message.size()) return std::nullopt;
        std::uint8_t length = message[position];
        if (length == 0) {
            std::size_t next = afterFirstPointer ? *afterFirstPointer : position + 1;
            return std::make_pair(std::move(name), next);
        }
        if (length >= 0xC0) {
            if (position + 1 >= message.size()) return std::nullopt;
            if (++pointers > maxPointers) return std::nullopt;
            if (!afterFirstPointer) afterFirstPointer = position + 2;
            position = (std::size_t(length & 0x3F) << 8) | message[position + 1];
            continue;
        }
        std::size_t start = position + 1;
        if (start + length > message.size()) return std::nullopt;
        if (!name.empty()) name += '.';
        for (std::size_t i = start; i < start + length; ++i) {
            if (message[i] > 127) return std::nullopt;
            name += static_cast<char>(message[i]);
        }
        position = start + length;
    }
}

std::string DNSResponseParser::ipv6Text(std::span<const std::uint8_t, 16> bytes) {
    std::string out;
    char group[8];
    for (std::size_t i = 0; i < 16; i += 2) {
        if (i) out += ':';
        std::snprintf(group, sizeof group, "%x", unsigned((bytes[i] << 8) | bytes[i + 1]));
        out += group;
    }
    return out;
}

std::vector<DNSResponseParser::ParsedRecord> DNSResponseParser::parse(std::span<const std::uint8_t> message) {
    std::vector<ParsedRecord> records;
    if (message.size() < 12 || !(message[2] & 0x80) || (message[3] & 0x0F) != 0) return records;
    std::uint16_t questions = responseParserU16(message, 4);
    std::uint16_t answers = responseParserU16(message, 6);
    if (questions == 0) return records;

    auto first = readName(message, 12);
    if (!first) return records;
    std::string hostname = std::move(first->first);
    std::size_t position = first->second + 4;
    if (position > message.size()) return records;
    for (std::uint16_t q = 1; q < questions; ++q) {
        auto name = readName(message, position);
        if (!name) return {};
        position = name->second + 4;
        if (position > message.size()) return {};
    }

    for (std::uint16_t a = 0; a < answers; ++a) {
        auto name = readName(message, position);
        if (!name) break;
        position = name->second;
        if (position + 10 > message.size()) break;
        std::uint16_t type = responseParserU16(message, position);
        std::uint32_t ttl = (std::uint32_t(message[position + 4]) << 24) | (std::uint32_t(message[position + 5]) << 16) |
                            (std::uint32_t(message[position + 6]) << 8) | std::uint32_t(message[position + 7]);
        std::size_t length = responseParserU16(message, position + 8);
        std::size_t data = position + 10;
        if (data + length > message.size()) break;
        if (type == 28 && length == 16) {
            records.push_back({ipv6Text(message.subspan(data).first<16>()), hostname, ttl, AttributionSource::dnsAAAA});
        } else if (type == 1 && length == 4) {
            std::string ip = std::to_string(message[data]) + "." + std::to_string(message[data + 1]) + "." +
                             std::to_string(message[data + 2]) + "." + std::to_string(message[data + 3]);
            records.push_back({std::move(ip), hostname, ttl, AttributionSource::dnsA});
        }
        position = data + length;
    }
    return records;
}

} // namespace muvelo
