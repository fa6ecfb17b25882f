/*
 * Pins the bytes that the reachability probes put on the wire and accept from it, and the labels
 * and tags that describe a probed proxy. Expected values are literal byte lists, so a changed
 * encoder fails here even if a decoder changed along with it. Input that breaks the format ends as
 * a WireError in the SOCKS functions and as no value in the DNS reply one. The tests share no
 * state and need no server.
 */
#include "app/reachability/ProbeRecords.h"
#include "app/reachability/ProbeWire.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using namespace reachability;

Bytes wireText(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(ProbeWire, EgressRequestIsTheBareGet) {
    ReachabilityEndpoints endpoints;
    endpoints.egressHost = "check.example";
    EXPECT_EQ(egressRequest(endpoints),
              wireText("GET /generate_204 HTTP/1.1\r\nHost: check.example\r\nConnection: close\r\n\r\n"));
}

TEST(ProbeWire, DNSQuestionBytes) {
    // The identifier 0x1234 goes out high byte first, and the name is written as labels behind
    // their lengths: 3 and "dns", 6 and "google", then 0 to end it.
    const Bytes expected{0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 3,   'd', 'n',
                         's',  6,    'g',  'o',  'o',  'g',  'l',  'e',  0,    0x00, 0x01, 0x00, 0x01};
    EXPECT_EQ(dnsQuery("dns.google", 0x1234), expected);
    // A trailing or doubled dot makes an empty label. It has to be dropped, because its zero
    // length would end the name early.
    EXPECT_EQ(dnsQuery("dns.google.", 0x1234), expected);
    EXPECT_EQ(dnsQuery("dns..google", 0x1234), expected);
}

TEST(ProbeWire, ReplyIdentifier) {
    EXPECT_EQ(dnsReplyID({0xab, 0xcd, 0x81}), 0xabcd);
    // The identifier takes two bytes, so a single byte gives no value rather than a half-read one.
    EXPECT_EQ(dnsReplyID({0xab}), std::nullopt);
}

TEST(ProbeWire, SOCKSDatagramHeaders) {
    EXPECT_EQ(socksUDPDatagram({0xee}, "192.0.2.1", 53),
              (Bytes{0x00, 0x00, 0x00, 0x01, 0xC0, 0x00, 0x02, 0x01, 0x00, 0x35, 0xee}));
    const Bytes v6 = socksUDPDatagram({}, "2001:db8::1", 443);
    // An IPv6 header is 4 bytes, 16 of address and 2 of port, 22 in all; port 443 is 0x01BB at
    // offsets 20 and 21.
    EXPECT_EQ(v6.size(), 4u + 16 + 2);
    EXPECT_EQ(v6[3], 0x04);
    EXPECT_EQ(v6[4], 0x20);
    EXPECT_EQ(v6[19], 0x01);
    EXPECT_EQ(v6[20], 0x01);
    EXPECT_EQ(v6[21], 0xBB);
    const Bytes named = socksUDPDatagram({}, "a.b", 80);
    EXPECT_EQ(named, (Bytes{0, 0, 0, 0x03, 3, 'a', '.', 'b', 0x00, 0x50}));
    // The length of a name has one byte, so 255 characters are the longest that fit and 256 must
    // throw instead of wrapping to 0.
    EXPECT_EQ(socksUDPDatagram({}, std::string(255, 'x'), 1).size(), 5u + 255 + 2);
    EXPECT_THROW(socksUDPDatagram({}, std::string(256, 'x'), 1), WireError);
}

TEST(ProbeWire, RelayPayloadTable) {
    struct Case {
        Bytes datagram;
        std::optional<Bytes> payload;  // none: malformed
    };
    const Case cases[] = {
        {{0, 0, 0, 1, 127, 0, 0, 1, 0, 53}, Bytes{}},
        {{0, 0, 0, 1, 127, 0, 0, 1, 0}, std::nullopt},
        {{0, 0, 0, 1, 127, 0, 0, 1, 0, 53, 0xaa, 0xbb}, Bytes{0xaa, 0xbb}},
        {{0, 0, 0, 3, 1, 'x', 0, 53, 0xcc}, Bytes{0xcc}},
        {{0, 0, 0, 3}, std::nullopt},
        {{0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
        {{0, 0, 0}, std::nullopt},
        {Bytes(22, 0), std::nullopt},  // type 0
    };
    for (const auto& c : cases) {
        if (c.payload) {
            EXPECT_EQ(socksUDPPayload(c.datagram), *c.payload);
        } else {
            EXPECT_THROW(socksUDPPayload(c.datagram), WireError);
        }
    }
    // The same 22 zero bytes failed in the table; type 4 alone makes them a complete header with
    // an empty payload.
    Bytes v6(22, 0);
    v6[3] = 4;
    EXPECT_EQ(socksUDPPayload(v6), Bytes{});
}

TEST(ProbeRecords, LabelsAndHostTags) {
    ProxyProbeTarget target;
    target.type = ProxyType::trustTunnel;
    EXPECT_EQ(typeLabel(target), "trusttunnel");
    target.http2 = HTTP2ProxyOptions{};
    target.http2->usesHTTP3 = true;
    EXPECT_EQ(typeLabel(target), "trusttunnel-h3");
    // The HTTP/3 option stays set from above, yet these types get no "-h3" suffix.
    target.type = ProxyType::socks5TLS;
    EXPECT_EQ(typeLabel(target), "socks5-tls");
    target.type = ProxyType::h2Connect;
    EXPECT_EQ(typeLabel(target), "h2-connect");
    for (auto [host, tag] : std::initializer_list<std::pair<const char*, const char*>>{
             {"localhost", "local"}, {"127.0.0.1", "local"}, {"10.1.2.3", "LAN"}, {"172.16.0.1", "LAN"},
             {"172.31.9.9", "LAN"}, {"172.32.0.1", "remote"}, {"172.1.0.1", "remote"}, {"FD00::1", "LAN"},
             {"fe80::1", "LAN"}, {"proxy.example", "remote"}})
        EXPECT_EQ(hostTag(host), tag) << host;
}

TEST(ProbeRecords, EndpointCarriesNoCredentials) {
    ProxyProbeTarget target;
    target.type = ProxyType::socks5;
    target.host = "h";
    target.port = 1080;
    target.username = "u";
    target.password = "p";
    const ProxyTransportEndpoint endpoint = target.transportEndpoint();
    EXPECT_EQ(endpoint.host, "h");
    EXPECT_EQ(endpoint.port, 1080);
    EXPECT_FALSE(endpoint.front.has_value());
}

} // namespace
} // namespace muvelo
