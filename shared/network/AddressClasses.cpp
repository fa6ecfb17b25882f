/*
 * Classifies host texts as loopback, link-local or private, and lists the networks kept away from
 * the proxy. A text is first parsed as IPv4, then as IPv6, and an IPv4-mapped IPv6 address is
 * judged by the IPv4 rules. No name is resolved: apart from the localhost names, a host name
 * belongs to no class. The last two functions normalise link-local IPv6 hosts and attach a zone to
 * them.
 */
#include "shared/network/AddressClasses.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace muvelo {

namespace {

bool addressClassIsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string addressClassTrimmed(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && addressClassIsSpace(text[begin])) ++begin;
    while (end > begin && addressClassIsSpace(text[end - 1])) --end;
    return std::string(text.substr(begin, end - begin));
}

bool ipv4IsLoopbackOrLinkLocal(std::uint32_t a) {
    return (a >> 24) == 127 || (a >> 16) == 0xA9FE || a == 0;
}

bool ipv4IsPrivate(std::uint32_t a) {
    return (a >> 24) == 10 || (a >> 20) == 0xAC1 || (a >> 16) == 0xC0A8;
}

} // namespace

std::optional<std::uint32_t> ipv4AddressValue(std::string_view text) {
    // inet_pton needs a terminated string; a literal never holds a NUL.
    if (text.size() > 64 || text.find('\0') != std::string_view::npos) return std::nullopt;
    std::string terminated(text);
    in_addr address{};
    if (inet_pton(AF_INET, terminated.c_str(), &address) != 1) return std::nullopt;
    return ntohl(address.s_addr);
}

std::optional<std::array<std::uint8_t, 16>> ipv6AddressBytes(std::string_view text) {
    if (text.size() > 64 || text.find('\0') != std::string_view::npos) return std::nullopt;
    std::string terminated(text);
    in6_addr address{};
    if (inet_pton(AF_INET6, terminated.c_str(), &address) != 1) return std::nullopt;
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), address.s6_addr, 16);
    return bytes;
}

std::optional<std::uint32_t> ipv6MappedIPv4(const std::array<std::uint8_t, 16>& bytes) {
    for (int i = 0; i < 10; ++i)
        if (bytes[i] != 0) return std::nullopt;
    if (bytes[10] != 0xFF || bytes[11] != 0xFF) return std::nullopt;
    return (std::uint32_t{bytes[12]} << 24) | (std::uint32_t{bytes[13]} << 16) | (std::uint32_t{bytes[14]} << 8) |
           std::uint32_t{bytes[15]};
}

// The first test is fe80::/10, whose second byte runs from 0x80 to 0xBF; the rest accepts :: and
// ::1.
bool ipv6IsLinkLocalOrLoopback(const std::array<std::uint8_t, 16>& bytes) {
    if (bytes[0] == 0xFE && bytes[1] >= 0x80 && bytes[1] <= 0xBF) return true;
    for (int i = 0; i < 15; ++i)
        if (bytes[i] != 0) return false;
    return bytes[15] == 0 || bytes[15] == 1;
}

// Narrower than isLoopbackOrLinkLocalAddress, since link-local addresses do not count.
bool isLoopbackAddressLiteral(std::string_view text) {
    if (auto v4 = ipv4AddressValue(text)) return *v4 == 0 || (*v4 >> 24) == 127;
    auto v6 = ipv6AddressBytes(text);
    if (!v6) return false;
    if (auto mapped = ipv6MappedIPv4(*v6)) return (*mapped >> 24) == 127 || *mapped == 0;
    for (int i = 0; i < 15; ++i)
        if ((*v6)[i] != 0) return false;
    return (*v6)[15] == 0 || (*v6)[15] == 1;
}

bool isLoopbackOrLinkLocalAddress(std::string_view host) {
    if (auto v4 = ipv4AddressValue(host)) return ipv4IsLoopbackOrLinkLocal(*v4);
    auto v6 = ipv6AddressBytes(host);
    if (!v6) return false;
    if (auto mapped = ipv6MappedIPv4(*v6)) return ipv4IsLoopbackOrLinkLocal(*mapped);
    return ipv6IsLinkLocalOrLoopback(*v6);
}

bool isPrivateNetworkAddress(std::string_view host) {
    if (auto v4 = ipv4AddressValue(host)) return ipv4IsPrivate(*v4);
    auto v6 = ipv6AddressBytes(host);
    if (!v6) return false;
    if (auto mapped = ipv6MappedIPv4(*v6)) return ipv4IsPrivate(*mapped);
    // The mask drops the lowest bit, so both fc and fd match, which is fc00::/7.
    return ((*v6)[0] & 0xFE) == 0xFC;
}

// Yields "fe80::". The string is never freed, so the reference stays valid even during static
// destruction.
const std::string& NonProxyableNetworks::ipv6LinkLocalExclusionText() {
    static const std::string* text = [] {
        char digits[8];
        std::snprintf(digits, sizeof digits, "%x", 0xFE80u);
        return new std::string(std::string(digits) + "::");
    }();
    return *text;
}

const std::vector<NonProxyableNetworks::Exclusion>& NonProxyableNetworks::exclusions() {
    using T = Exclusion::Transport;
    // The IPv6 link-local row covers TCP alone; the other rows cover any transport. Like the text
    // above, the list is never freed.
    static const std::vector<Exclusion>* rows = new std::vector<Exclusion>{
        {"169.254.0.0", 16, false, T::any},
        {"224.0.0.0", 4, false, T::any},
        {"255.255.255.255", 32, false, T::any},
        {ipv6LinkLocalExclusionText(), 10, true, T::tcp},
        {"ff00::", 8, true, T::any},
    };
    return *rows;
}

bool NonProxyableNetworks::isLocalhostName(std::string_view host) {
    std::string text = addressClassTrimmed(host);
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Brackets go before the zone, because cutting at the percent sign first would lose the
    // closing bracket: "[::1%lo0]" becomes "::1%lo0", then "::1".
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    if (auto zone = text.find('%'); zone != std::string::npos) text.resize(zone);
    while (!text.empty() && text.back() == '.') text.pop_back();
    // Input made only of spaces or dots ends up empty here and is not localhost.
    if (text.empty()) return false;
    static constexpr std::string_view suffix = ".localhost";
    // The suffix includes its dot, so "app.localhost" matches and "mylocalhost" does not.
    if (text == "localhost" || text.ends_with(suffix)) return true;
    return isLoopbackAddressLiteral(text);
}

} // namespace muvelo

namespace muvelo {

// The zone is cut off before parsing and is not put back: "FE80:0::1%en0" gives "fe80::1".
// Anything outside fe80::/10 gives nothing.
std::optional<std::string> canonicalLinkLocalIPv6(std::string_view host) {
    auto bytes = ipv6AddressBytes(host.substr(0, host.find('%')));
    if (!bytes || (*bytes)[0] != 0xFE || ((*bytes)[1] & 0xC0) != 0x80) return std::nullopt;
    in6_addr address{};
    std::memcpy(address.s6_addr, bytes->data(), 16);
    char text[INET6_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET6, &address, text, sizeof text)) return std::nullopt;
    return std::string(text);
}

// Appends the zone to the host as spelled, not to its canonical form: "fe80::1" with "en0" gives
// "fe80::1%en0". A host that already has a zone keeps it.
std::string scopedLinkLocalHost(std::string_view host, const std::optional<std::string>& zone) {
    if (!zone || zone->empty() || host.find('%') != std::string_view::npos || !canonicalLinkLocalIPv6(host))
        return std::string(host);
    return std::string(host) + "%" + *zone;
}

} // namespace muvelo
