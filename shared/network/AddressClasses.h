#pragma once

// Address classes on the path of every new flow, and the networks the tunnel never claims.
// The classifiers take the text as it is: no trimming, no brackets removed, no zone cut, so
// "fe80::1%en0" and "[::1]" count as names and give false. Only isLocalhostName prepares its text.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo {

struct NonProxyableNetworks {
    struct Exclusion {
        enum class Transport { any, tcp };
        std::string address;
        int prefix = 0;
        bool isIPv6 = false;
        Transport transport = Transport::any;

        friend bool operator==(const Exclusion&, const Exclusion&) = default;
    };

    // IPv4 link-local, IPv4 multicast, limited broadcast, IPv6 link-local (TCP only), IPv6 multicast.
    static const std::vector<Exclusion>& exclusions();
    // "fe80::": the address of the IPv6 link-local row.
    static const std::string& ipv6LinkLocalExclusionText();

    // This machine by name ("localhost", "*.localhost") or by a loopback or unspecified literal;
    // blanks, letter case, brackets, a zone and trailing dots do not matter.
    static bool isLocalhostName(std::string_view host);
};

// IPv4 0.0.0.0 and 127.0.0.0/8; IPv6 ::, ::1, and mapped forms of 127.x and 0.0.0.0.
bool isLoopbackAddressLiteral(std::string_view text);
// 127.0.0.0/8, 169.254.0.0/16, 0.0.0.0, fe80::/10, ::, ::1, and IPv4-mapped forms of the IPv4 ones.
bool isLoopbackOrLinkLocalAddress(std::string_view host);
// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, fc00::/7, and IPv4-mapped forms of the IPv4 ones.
bool isPrivateNetworkAddress(std::string_view host);

std::optional<std::array<std::uint8_t, 16>> ipv6AddressBytes(std::string_view text);
std::optional<std::uint32_t> ipv4AddressValue(std::string_view text);
// The embedded IPv4 address of ::ffff:a.b.c.d in host order; none for any other address.
std::optional<std::uint32_t> ipv6MappedIPv4(const std::array<std::uint8_t, 16>& bytes);
// fe80::/10, :: or ::1.
bool ipv6IsLinkLocalOrLoopback(const std::array<std::uint8_t, 16>& bytes);

} // namespace muvelo

namespace muvelo {
// The canonical text of an fe80::/10 literal (the zone after "%" ignored); none for anything else.
std::optional<std::string> canonicalLinkLocalIPv6(std::string_view host);
// The host with "%" and the zone appended when it is an fe80::/10 literal without a zone of its own;
// otherwise (or with no zone given) the host unchanged.
std::string scopedLinkLocalHost(std::string_view host, const std::optional<std::string>& zone);
} // namespace muvelo
