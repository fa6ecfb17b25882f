#include "app/reachability/ProbeWire.h"

#include "app/reachability/ProbeRecords.h"
#include "shared/network/AddressClasses.h"

#include <string>

namespace muvelo::reachability {

namespace {
void appendText(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
void appendBigEndian16(Bytes& out, uint16_t value) {
    out.push_back(uint8_t(value >> 8));
    out.push_back(uint8_t(value & 0xff));
}
} // namespace

Bytes egressRequest(const ReachabilityEndpoints& endpoints) {
    Bytes out;
    appendText(out, "GET " + endpoints.egressPath + " HTTP/1.1\r\nHost: " + endpoints.egressHost +
                        "\r\nConnection: close\r\n\r\n");
    return out;
}

Bytes dnsQuery(std::string_view name, uint16_t id) {
    Bytes out;
    appendBigEndian16(out, id);
    appendBigEndian16(out, 0x0100);
    appendBigEndian16(out, 1);
    appendBigEndian16(out, 0);
    appendBigEndian16(out, 0);
    appendBigEndian16(out, 0);
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t dot = std::min(name.find('.', start), name.size());
        std::string_view label = name.substr(start, dot - start);
        if (!label.empty()) {
            if (label.size() > 63) label = label.substr(0, 63);
            out.push_back(uint8_t(label.size()));
            appendText(out, label);
        }
        start = dot + 1;
    }
    out.push_back(0);
    appendBigEndian16(out, 1);
    appendBigEndian16(out, 1);
    return out;
}

std::optional<uint16_t> dnsReplyID(const Bytes& reply) {
    if (reply.size() < 2) return std::nullopt;
    return uint16_t((uint16_t(reply[0]) << 8) | reply[1]);
}

Bytes socksUDPDatagram(const Bytes& payload, std::string_view host, uint16_t port) {
    Bytes out{0x00, 0x00, 0x00};
    if (auto v4 = ipv4AddressValue(host)) {
        out.push_back(0x01);
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t((*v4 >> shift) & 0xff));
    } else if (auto v6 = ipv6AddressBytes(host)) {
        out.push_back(0x04);
        out.insert(out.end(), v6->begin(), v6->end());
    } else {
        if (host.size() > 255) throw WireError();
        out.push_back(0x03);
        out.push_back(uint8_t(host.size()));
        appendText(out, host);
    }
    appendBigEndian16(out, port);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes socksUDPPayload(const Bytes& datagram) {
    if (datagram.size() < 4) throw WireError();
    std::size_t addressLength = 0;
    switch (datagram[3]) {
    case 0x01: addressLength = 4; break;
    case 0x04: addressLength = 16; break;
    case 0x03:
        if (datagram.size() < 5) throw WireError();
        addressLength = std::size_t(datagram[4]) + 1;
        break;
    default: throw WireError();
    }
    const std::size_t headerLength = 4 + addressLength + 2;
    if (datagram.size() < headerLength) throw WireError();
    return Bytes(datagram.begin() + std::ptrdiff_t(headerLength), datagram.end());
}

} // namespace muvelo::reachability
