#pragma once

// The A and AAAA records of a DNS response, attributed to the name that was asked. A pure reader of
// untrusted bytes: whatever it cannot read ends the list.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace muvelo {

// Where a learned name came from.
enum class AttributionSource { dnsA, dnsAAAA, cname };

struct DNSResponseParser {
    struct ParsedRecord {
        std::string ip;        // dotted IPv4, or eight lower-case hex groups never shortened
        std::string hostname;  // the first question's name as spelled in the message
        std::uint32_t ttl = 0;
        AttributionSource source = AttributionSource::dnsA;
        friend bool operator==(const ParsedRecord&, const ParsedRecord&) = default;
    };

    // The answer section's A and AAAA records, in order; empty for anything but a successful response.
    static std::vector<ParsedRecord> parse(std::span<const std::uint8_t> message);
    // The name at `offset` and the offset just after it; compression pointers are followed, at most 10.
    static std::optional<std::pair<std::string, std::size_t>> readName(std::span<const std::uint8_t> message,
                                                                       std::size_t offset);
    static std::string ipv6Text(std::span<const std::uint8_t, 16> bytes);
};

} // namespace muvelo
