#pragma once

// The wire work of answering an app's DNS query on the device: reading its single question, the
// three local responses, type names for logs, and the A query the extension sends itself.

#include "extension/dns/DNSNames.h"
#include "platform/foundation/Bytes.h"
#include "shared/model/ConnectionLogDTO.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace muvelo {

struct DNSQueryResponder {
    struct Question {
        std::string qname;  // lower-cased, no final dot; "" for the root
        std::uint16_t qtype = 0;
        std::uint16_t qclass = 0;
        int end = 0;  // offset just after the question's class
        friend bool operator==(const Question&, const Question&) = default;
    };

    // The question of a plain one-question standard query; none for anything else.
    static std::optional<Question> question(std::span<const std::uint8_t> query);

    // Header and question of the query turned into a response (QR and RA set, AA and TC clear),
    // everything after the question dropped.
    static Bytes emptyResponse(std::span<const std::uint8_t> query, int questionEnd);
    static Bytes noSuchNameResponse(std::span<const std::uint8_t> query, int questionEnd);
    // One A record with a TTL of one second.
    static Bytes addressResponse(std::span<const std::uint8_t> query, int questionEnd, IPv4Address address);

    static std::string typeName(std::uint16_t qtype);
    static DNSLookupRecord::Answer lookupAnswer(std::string_view qname, std::uint16_t qtype,
                                                std::optional<IPv4Address> address);
    // An A query with recursion desired; none when the name cannot be encoded.
    static std::optional<Bytes> aQuery(std::string_view name, std::uint16_t id);

    // The canary name whose answer switches a browser's own DNS-over-HTTPS off.
    static constexpr std::string_view applicationDNSCanary = "use-application-dns.net";
};

} // namespace muvelo
