#pragma once

// Name and address texts shared by the DNS handling: normalised DNS names and dotted IPv4 addresses.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace muvelo {

// An IPv4 address as its four bytes in network order.
struct IPv4Address {
    std::array<std::uint8_t, 4> bytes{};

    static IPv4Address fromHostOrder(std::uint32_t value) {
        return {{static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                 static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)}};
    }
    std::uint32_t hostOrder() const {
        return (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) | (std::uint32_t(bytes[2]) << 8) |
               std::uint32_t(bytes[3]);
    }
    // Four decimal numbers joined by ".".
    std::string text() const;
    friend bool operator==(const IPv4Address&, const IPv4Address&) = default;
};

// A dotted IPv4 address exactly as inet_pton(AF_INET) reads it (no blanks, no zone); else none.
std::optional<IPv4Address> parseDottedIPv4(std::string_view text);

// Lower-cased, one final "." removed; none when nothing remains.
std::optional<std::string> normalizedDNSName(std::string_view name);

// Whether a dotted IPv4 text lies in the fake range 198.19.0.0/16.
bool isFakeRangeAddress(std::string_view text);

} // namespace muvelo
