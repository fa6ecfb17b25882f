#include "shared/traffic/FakeRangeAddress.h"

#include "platform/socks5/SOCKS5Wire.h"

namespace muvelo {

std::optional<std::uint32_t> parseIPv4HostOrder(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\v\f";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of(blanks) - first + 1);
    // The parser reads up to a NUL: "198.18.0.1\0x" is no address.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    const auto address = platform::socks5::Address::ofHost(text);
    if (!address || address->kind != platform::socks5::Address::Kind::ipv4) return std::nullopt;
    return (std::uint32_t(address->ip[0]) << 24) | (std::uint32_t(address->ip[1]) << 16) |
           (std::uint32_t(address->ip[2]) << 8) | std::uint32_t(address->ip[3]);
}

bool isForeignFakeIPAddress(std::string_view destination, std::string_view virtualDNSAddress, bool ownPoolInUse) {
    constexpr std::uint32_t fakeRange = 0xC6120000;  // 198.18.0.0/15
    constexpr std::uint32_t ownPool = 0xC6130000;    // 198.19.0.0/16
    const auto address = parseIPv4HostOrder(destination);
    if (!address || (*address & 0xFFFE0000) != fakeRange) return false;
    if (parseIPv4HostOrder(virtualDNSAddress) == address) return false;
    if (!ownPoolInUse) return true;
    return (*address & 0xFFFF0000) != ownPool;
}

} // namespace muvelo
