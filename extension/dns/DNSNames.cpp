#include "extension/dns/DNSNames.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace muvelo {

std::string IPv4Address::text() const {
    std::string out;
    for (std::size_t i = 0; i < 4; ++i) {
        if (i) out += '.';
        out += std::to_string(bytes[i]);
    }
    return out;
}

std::optional<IPv4Address> parseDottedIPv4(std::string_view text) {
    if (text.empty() || text.size() > 15) return std::nullopt;
    std::string copy(text);
    in_addr addr{};
    if (inet_pton(AF_INET, copy.c_str(), &addr) != 1) return std::nullopt;
    IPv4Address out;
    std::memcpy(out.bytes.data(), &addr.s_addr, 4);
    return out;
}

std::optional<std::string> normalizedDNSName(std::string_view name) {
    std::string out(name);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (!out.empty() && out.back() == '.') out.pop_back();
    if (out.empty()) return std::nullopt;
    return out;
}

bool isFakeRangeAddress(std::string_view text) {
    auto address = parseDottedIPv4(text);
    return address && address->bytes[0] == 198 && address->bytes[1] == 19;
}

} // namespace muvelo
