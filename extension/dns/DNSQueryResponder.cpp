#include "extension/dns/DNSQueryResponder.h"

namespace muvelo {

namespace {
Bytes queryResponderLocalResponse(std::span<const std::uint8_t> query, int questionEnd, std::uint8_t flagsLow) {
    std::size_t end = questionEnd < 12 ? 12 : std::size_t(questionEnd);
    if (end > query.size()) end = query.size();
    Bytes out(query.begin(), query.begin() + std::ptrdiff_t(end));
    if (out.size() < 12) out.resize(12, 0);
    // A local answer is neither authoritative nor cut short, whatever the query's bits said.
    out[2] = static_cast<std::uint8_t>((out[2] | 0x80) & ~0x06);
    out[3] = flagsLow;
    for (std::size_t i = 6; i < 12; ++i) out[i] = 0;
    return out;
}
} // namespace

std::optional<DNSQueryResponder::Question> DNSQueryResponder::question(std::span<const std::uint8_t> query) {
    if (query.size() < 12) return std::nullopt;
    if (query[2] > 7) return std::nullopt;
    if (query[4] != 0 || query[5] != 1) return std::nullopt;
    std::string name;
    std::size_t position = 12;
    while (true) {
        if (position >= query.size()) return std::nullopt;
        std::uint8_t length = query[position];
        if (length == 0) {
            if (position + 5 > query.size()) return std::nullopt;
            Question q;
            q.qname = std::move(name);
            q.qtype = static_cast<std::uint16_t>((query[position + 1] << 8) | query[position + 2]);
            q.qclass = static_cast<std::uint16_t>((query[position + 3] << 8) | query[position + 4]);
            q.end = static_cast<int>(position + 5);
            return q;
        }
        if (length >= 64) return std::nullopt;
        std::size_t start = position + 1;
        if (start + length >= query.size()) return std::nullopt;
        if (!name.empty()) name += '.';
        for (std::size_t i = start; i < start + length; ++i) {
            std::uint8_t c = query[i];
            if (c > 127) return std::nullopt;
            name += (c >= 'A' && c <= 'Z') ? char(c + 32) : char(c);
        }
        position = start + length;
    }
}

Bytes DNSQueryResponder::emptyResponse(std::span<const std::uint8_t> query, int questionEnd) {
    return queryResponderLocalResponse(query, questionEnd, 0x80);
}

Bytes DNSQueryResponder::noSuchNameResponse(std::span<const std::uint8_t> query, int questionEnd) {
    return queryResponderLocalResponse(query, questionEnd, 0x83);
}

Bytes DNSQueryResponder::addressResponse(std::span<const std::uint8_t> query, int questionEnd, IPv4Address address) {
    Bytes out = queryResponderLocalResponse(query, questionEnd, 0x80);
    out[7] = 1;
    const std::uint8_t record[] = {0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x04};
    out.insert(out.end(), std::begin(record), std::end(record));
    out.insert(out.end(), address.bytes.begin(), address.bytes.end());
    return out;
}

std::string DNSQueryResponder::typeName(std::uint16_t qtype) {
    switch (qtype) {
    case 1: return "A";
    case 2: return "NS";
    case 5: return "CNAME";
    case 6: return "SOA";
    case 12: return "PTR";
    case 15: return "MX";
    case 16: return "TXT";
    case 28: return "AAAA";
    case 33: return "SRV";
    case 64: return "SVCB";
    case 65: return "HTTPS";
    default: return "TYPE" + std::to_string(qtype);
    }
}

DNSLookupRecord::Answer DNSQueryResponder::lookupAnswer(std::string_view qname, std::uint16_t qtype,
                                                        std::optional<IPv4Address> address) {
    if (qname == applicationDNSCanary) return DNSLookupRecord::Answer::noSuchName();
    if (qtype == 1 && address) return DNSLookupRecord::Answer::fakeAddress(address->text());
    return DNSLookupRecord::Answer::noData();
}

std::optional<Bytes> DNSQueryResponder::aQuery(std::string_view name, std::uint16_t id) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return std::nullopt;
    Bytes out = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00, 0x00, 0x01,
                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    std::size_t start = 0;
    while (true) {
        std::size_t dot = name.find('.', start);
        std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(label.size()));
        for (char c : label) {
            if (static_cast<unsigned char>(c) >= 128) return std::nullopt;
            out.push_back(static_cast<std::uint8_t>(c));
        }
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    const std::uint8_t tail[] = {0x00, 0x00, 0x01, 0x00, 0x01};
    out.insert(out.end(), std::begin(tail), std::end(tail));
    return out;
}

} // namespace muvelo
