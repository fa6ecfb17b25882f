#pragma once

// DNS queries as an app sends them, for the tests of the DNS paths. Header-only; include as
// "tests/support/DNSQueries.h".

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace muvelo::testsupport {

// A one-question query: the id, flags 0x0100 (recursion desired), the name's labels, type and class;
// with `edns`, an OPT record (4096-byte payload) after the question.
inline std::vector<std::uint8_t> dnsQuery(std::uint16_t id, const std::string& name, std::uint16_t type,
                                          std::uint16_t qclass = 1, bool edns = false) {
    std::vector<std::uint8_t> q = {std::uint8_t(id >> 8), std::uint8_t(id), 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                                   0x00, 0x00, std::uint8_t(edns ? 1 : 0)};
    std::size_t start = 0;
    while (start < name.size()) {
        const std::size_t dot = std::min(name.find('.', start), name.size());
        q.push_back(std::uint8_t(dot - start));
        q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(start), name.begin() + static_cast<std::ptrdiff_t>(dot));
        start = dot + 1;
    }
    q.push_back(0);
    for (std::uint16_t v : {type, qclass}) {
        q.push_back(std::uint8_t(v >> 8));
        q.push_back(std::uint8_t(v));
    }
    if (edns) q.insert(q.end(), {0x00, 0x00, 0x29, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    return q;
}

} // namespace muvelo::testsupport
