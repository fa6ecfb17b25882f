// Proxy entries of YAML and JSON lists: the candidate each kind gives, with its exact draft, and the
// entries refused with their reasons.
#include "app/subscriptions/SubscriptionImport.h"
#include "app/subscriptions/SubscriptionListEntries.h"

#include "tests/app/subscriptions/SubscriptionEntryFixtures.h"

#include <gtest/gtest.h>

#include <functional>

namespace muvelo {
namespace listentries_tests {
namespace {

using entryfixtures::listEntry;

using SubscriptionImport::ListEntryCandidate;
using K = SubscriptionSkipReason::Kind;
using Transport = ProxyStreamOptions::Transport;

// Forty-three characters carry 258 bits, which covers 32 bytes with two bits to spare, so the text
// decodes without padding to the key length REALITY needs.
const std::string realityKey(43, 'A');  // 32 zero bytes in URL-safe Base64

// Builds an expected candidate from the same blank draft the reader starts with. Whatever a row's
// change leaves alone must therefore still be blank in the result, so a reader that fills a field
// too many fails the row as well. The change runs last and can replace anything set here.
ListEntryCandidate candidate(const std::string& name, const std::string& host, std::int64_t port, bool udp,
                             const std::function<void(ListEntryCandidate&)>& change) {
    ListEntryCandidate c;
    c.name = name;
    c.draft = ProxyDraft::blank();
    c.draft.name = name;
    c.draft.host = host;
    c.draft.port = port;
    c.statedUDP = udp;
    change(c);
    return c;
}

// A missing server name is kept apart from an empty one. The defaults match an entry that says
// nothing about certificates or ALPN.
ProxyTLSOptions tls(std::optional<std::string> serverName, bool skips = false, std::vector<std::string> alpn = {}) {
    ProxyTLSOptions t;
    t.serverName = std::move(serverName);
    t.skipsCertificateVerification = skips;
    t.alpn = std::move(alpn);
    return t;
}

ProxyStreamOptions streamWith(StreamSecurity security, const std::function<void(ProxyStreamOptions&)>& change = {}) {
    ProxyStreamOptions s;
    s.security = std::move(security);
    // The default argument is an empty std::function, and calling one throws
    // std::bad_function_call, hence the test first.
    if (change) change(s);
    return s;
}

struct CandidateRow {
    std::string entry;
    ListEntryCandidate expected;
};

// Compares the reader's whole result, before SubscriptionImport::check sees it. Entries without a
// usable name are named after host and port, with an IPv6 host in brackets: "[2001:db8::1]:1080"
// as the name, but "2001:db8::1" as the host.
TEST(SubscriptionListEntriesTest, CandidatesOfEveryKind) {
    const std::vector<CandidateRow> rows{
        {"{name: HK, type: SS, server: hk.example, port: '8388', cipher: AEAD_AES_128_GCM, password: pw, udp: true, fancy-key: x}",
         candidate("HK", "hk.example", 8388, true, [](auto& c) {
             // Type and cipher are matched ignoring case, the quoted port is read as a number, and
             // the unknown fancy-key does not get the entry refused. The password goes to the
             // candidate's secret, not into the draft.
             c.draft.type = ProxyType::shadowsocks;
             c.draft.shadowsocks = ShadowsocksOptions{ShadowsocksMethod::aes128GCM, {}, {}, {}};
             c.secret = "pw";
         })},
        {"{name: O, type: shadowsocks, server: o.example, port: 1, cipher: chacha20-poly1305, password: p, plugin: obfs,"
         " plugin-opts: {mode: TLS, host: bing.com}, udp: true, udp-over-tcp: true}",
         candidate("O", "o.example", 1, false, [](auto& c) {
             // The entry says udp: true, yet the expected value is false, because udp-over-tcp:
             // true takes the statement back.
             c.draft.type = ProxyType::shadowsocks;
             c.draft.shadowsocks = ShadowsocksOptions{ShadowsocksMethod::chacha20IETFPoly1305, {}, {},
                                                      SimpleObfsOptions{SimpleObfsOptions::Mode::tls, "bing.com", {}}};
             c.secret = "p";
         })},
        {"{name: N, type: ss, server: n.example, port: 2, cipher: plain, plugin: None}",
         candidate("N", "n.example", 2, false, [](auto& c) {
             // A plugin called "None", in whatever case, means no plugin. The missing password is
             // no reason for refusal here, so the secret stays unset.
             c.draft.type = ProxyType::shadowsocks;
             c.draft.shadowsocks = ShadowsocksOptions{ShadowsocksMethod::none, {}, {}, {}};
         })},
        {"{name: S2, type: ss, server: s.example, port: 3, cipher: aes-256-gcm, password: p, plugin: shadow-tls}",
         candidate("S2", "s.example", 3, false, [](auto& c) {
             c.draft.type = ProxyType::shadowsocks;
             // With no plugin-opts at all the version falls back to 2, and host and password stay
             // empty instead of causing a refusal.
             c.draft.shadowsocks.shadowTLS = ShadowTLSOptions{ShadowTLSVersion::v2, "", ""};
             c.secret = "p";
         })},
        {"{name: S3, type: ss, server: s.example, port: 3, cipher: aes-256-gcm, plugin: Shadow-TLS,"
         " plugin-opts: {version: 3, host: cloud.example, password: stp}}",
         candidate("S3", "s.example", 3, false, [](auto& c) {
             c.draft.type = ProxyType::shadowsocks;
             // The ShadowTLS password is part of the draft's options. It must not land in the
             // secret, which belongs to the Shadowsocks password this entry lacks.
             c.draft.shadowsocks.shadowTLS = ShadowTLSOptions{ShadowTLSVersion::v3, "cloud.example", "stp"};
         })},
        {"{name: T, type: trojan, server: t.example, port: 443, password: p, sni: s.example, skip-cert-verify: true,"
         " alpn: [h2, http/1.1], network: ws, ws-opts: {path: /t}}",
         candidate("T", "t.example", 443, false, [](auto& c) {
             // Trojan gets TLS security without a tls key in the entry. The ALPN names keep their
             // order.
             c.draft.type = ProxyType::trojan;
             c.draft.tls = tls("s.example", true, {"h2", "http/1.1"});
             c.draft.stream = streamWith(StreamSecurity::tls(), [](auto& s) { s.transport = Transport::webSocket; s.path = "/t"; });
             c.secret = "p";
         })},
        {"{name: TR, type: trojan, server: t.example, port: 443, password: p, servername: r.example, skip-cert-verify: true,"
         " reality-opts: {public-key: " + realityKey + ", short-id: ab, support-x25519mlkem768: true}}",
         candidate("TR", "t.example", 443, false, [](auto& c) {
             // REALITY values are held twice: as the entry's text in draft.reality, and decoded in
             // the stream's security, where "ab" becomes the byte 0xab. The server name goes to
             // both of these and the TLS options stay blank, so skip-cert-verify leaves no mark on
             // the draft.
             c.draft.type = ProxyType::trojan;
             c.draft.reality.serverName = "r.example";
             c.draft.reality.publicKey = realityKey;
             c.draft.reality.shortID = "ab";
             c.draft.reality.postQuantum = true;
             c.draft.stream = streamWith(StreamSecurity::reality(RealityOptions{"r.example", Bytes(32, 0), Bytes{0xab},
                                                                                RealityFingerprint::chrome, true}));
             c.secret = "p";
         })},
        {"{name: VM, type: VMess, server: v.example, port: 80, uuid: u-1, alterId: 0, network: grpc, grpc-opts: {grpc-service-name: g}}",
         candidate("VM", "v.example", 80, false, [](auto& c) {
             // A VMess entry without a cipher gets the automatic one, and alterId: 0 is accepted.
             // The gRPC service name is kept in the stream's path, which WebSocket uses for its
             // URL path.
             c.draft.type = ProxyType::vmess;
             c.draft.vmess.security = VMessSecurity::auto_;
             c.draft.stream = streamWith(StreamSecurity::none(), [](auto& s) { s.transport = Transport::grpc; s.path = "g"; });
             c.secret = "u-1";
         })},
        {"{name: VT, type: vmess, server: v.example, port: 443, uuid: u, cipher: chacha20-ietf-poly1305, tls: true, servername: v.cdn,"
         " xudp: true}",
         candidate("VT", "v.example", 443, false, [](auto& c) {
             c.draft.type = ProxyType::vmess;
             c.draft.vmess.security = VMessSecurity::chacha20Poly1305;
             // The servername key fills the same field as sni does in the Trojan row.
             c.draft.tls = tls("v.cdn");
             c.draft.stream = streamWith(StreamSecurity::tls());
             // The flag xudp: true selects the same encoding that the VL row reaches by
             // packet-encoding, there written in capitals.
             c.draft.packetEncoding = V2RayPacketEncoding::xudp;
             c.secret = "u";
         })},
        {"{name: VL, type: vless, server: l.example, port: 443, uuid: u, flow: xtls-rprx-vision-udp443, encryption: none, tls: false,"
         " packet-encoding: XUDP, sni: ignored}",
         candidate("VL", "l.example", 443, false, [](auto& c) {
             c.draft.type = ProxyType::vless;
             // The "-udp443" ending is dropped, leaving the plain vision flow. With tls: false the
             // sni is not read, so the TLS options must stay blank, and encryption: none equals
             // the default VLESS options.
             c.draft.vless.flow = VLESSFlow::vision;
             c.draft.stream = streamWith(StreamSecurity::none());
             c.draft.packetEncoding = V2RayPacketEncoding::xudp;
             c.secret = "u";
         })},
        {"{name: VR, type: vless, server: l.example, port: 443, uuid: u, encryption: mlkem768x25519plus.native.0rtt.k, tls: true,"
         " reality-opts: {public-key: not-a-key, short-id: zz}}",
         candidate("VR", "l.example", 443, false, [](auto& c) {
             c.draft.type = ProxyType::vless;
             c.draft.vless.encryption = "mlkem768x25519plus.native.0rtt.k";
             // A malformed key and short ID do not stop the reader. Their text is kept as written
             // for the draft, while the decoded forms in the security below are empty. The VLESS
             // encryption string is likewise kept whole.
             c.draft.reality.publicKey = "not-a-key";
             c.draft.reality.shortID = "zz";
             // Has to be set by hand: a blank draft starts with true, and REALITY options without
             // support-x25519mlkem768 turn it off.
             c.draft.reality.postQuantum = false;
             c.draft.stream = streamWith(StreamSecurity::reality(RealityOptions{"", {}, {}, RealityFingerprint::chrome, false}));
             c.secret = "u";
         })},
        {"{name: SK, type: socks5, server: k.example, port: 1080, username: us, password: pw, tls: true, skip-cert-verify: '1'}",
         candidate("SK", "k.example", 1080, false, [](auto& c) {
             // The tls flag picks the type: true gives SOCKS5 over TLS, and the SP row below,
             // which has none, gives plain SOCKS5 and leaves sni and network unread. The quoted
             // '1' counts as true.
             c.draft.type = ProxyType::socks5TLS;
             c.draft.username = "us";
             c.draft.tls = tls(std::nullopt, true);
             c.secret = "pw";
         })},
        {"{name: SP, type: socks, server: k.example, port: 1080, sni: unread, network: ws, udp: 0}",
         candidate("SP", "k.example", 1080, false, [](auto& c) { c.draft.type = ProxyType::socks5; })},
        {"{name: HT, type: http, server: h.example, port: 443, username: us, password: pw, tls: true, headers: {}, fingerprint: ab}",
         candidate("HT", "h.example", 443, false, [](auto& c) {
             // HTTP with tls: true becomes HTTPS. An empty headers mapping asks for nothing and
             // passes, while one with a header in it is refused, as the table of refused entries
             // shows.
             c.draft.type = ProxyType::https;
             c.draft.username = "us";
             c.draft.tls.certificateSHA256 = "ab";
             c.secret = "pw";
         })},
        {"{name: HY, type: hysteria2, server: y.example, ports: '30000-40000,443', auth: a, obfs: Salamander, obfs-password: op,"
         " obfs-min-packet-size: 10, down: 100 Mbps, up: 50, hop-interval: '30', sni: y.cdn, name-cert-verify: y.name}",
         candidate("HY", "y.example", 443, true, [](auto& c) {
             // There is no port key, so the port comes from the ports text, here 443 and not the
             // range's start, while the whole text is kept for hopping. The kind also states UDP
             // by default, which is why true is expected without a udp key.
             c.draft.type = ProxyType::hysteria2;
             c.draft.hysteria2.ports = "30000-40000,443";
             c.draft.hysteria2.hopInterval = "30";
             c.draft.hysteria2.obfuscation = Hysteria2Obfuscation::Kind::salamander;
             c.draft.hysteria2.obfuscationPassword = "op";
             c.draft.hysteria2.minimumPacketSize = 10;
             // The unit is cut off and the number kept in megabits. The entry's up value leaves no
             // trace in the draft.
             c.draft.hysteria2.downloadMbps = 100;
             c.draft.tls = tls("y.cdn");
             c.draft.tls.verifyName = "y.name";
             // With no password in the entry, auth is used as the secret.
             c.secret = "a";
         })},
        {"{name: H2, type: HY2, server: y.example, port: 8443, password: p, auth: a, obfs: none, ech-opts: {enable: false}, udp: false}",
         candidate("H2", "y.example", 8443, false, [](auto& c) {
             // The password wins over auth when both are given. Options that are present but
             // switched off, obfs: none and ECH with enable: false, are accepted and change
             // nothing. The explicit udp: false beats the default of true.
             c.draft.type = ProxyType::hysteria2;
             c.secret = "p";
         })},
        {"{name: TU, type: tuic, server: u.example, port: 443, uuid: id, password: pw, token: old, version: 5, udp-relay-mode: QUIC,"
         " alpn: h3, ports: '443,8443'}",
         candidate("TU", "u.example", 443, true, [](auto& c) {
             c.draft.type = ProxyType::tuic;
             // The UUID is stored as the user name and the password as the secret. An old token
             // next to a UUID is ignored, whereas a token alone marks the entry as TUIC v4 and
             // gets it refused.
             c.draft.username = "id";
             c.draft.tuic.udpRelayMode = TUICOptions::UDPRelayMode::quic;
             c.draft.tuic.ports = "443,8443";
             // A single ALPN value outside a list is read as a list of one.
             c.draft.tls = tls(std::nullopt, false, {"h3"});
             c.secret = "pw";
         })},
        {"{name: AT, type: anytls, server: a.example, port: 443, client-metadata: cm, udp: maybe}",
         candidate("AT", "a.example", 443, true, [](auto& c) {
             // The text "maybe" is no Boolean, so udp falls back to the default of this kind,
             // which is true. The missing password leaves the secret unset.
             c.draft.type = ProxyType::anytls;
             c.draft.anytlsClient = "cm";
         })},
        {"{type: socks5, server: '[2001:db8::1]', port: 1080, dialer-proxy: ' ', shadow-tls-opts: null, certificate: ' '}",
         candidate("[2001:db8::1]:1080", "2001:db8::1", 1080, false, [](auto& c) { c.draft.type = ProxyType::socks5; })},
        {"{name: '  ', Type: http, server: b.example, port: 8080, headers: [x]}",
         candidate("b.example:8080", "b.example", 8080, false, [](auto& c) { c.draft.type = ProxyType::http; })},
        // JSON lists reach the reader as the same values: quoted keys, numbers and Booleans as their text.
        {R"({"name":"J1","type":"vmess","server":"j.example","port":443,"uuid":"u","alterId":0,"cipher":"auto","tls":true,)"
         R"("skip-cert-verify":false,"network":"ws","ws-opts":{"path":"/j","headers":{"Host":"cdn.example"}},"udp":true})",
         candidate("J1", "j.example", 443, true, [](auto& c) {
             c.draft.type = ProxyType::vmess;
             c.draft.tls = tls(std::nullopt);
             c.draft.stream = streamWith(StreamSecurity::tls(), [](auto& s) {
                 // The host comes from the Host entry in the nested headers mapping, not from the
                 // server or a TLS name.
                 s.transport = Transport::webSocket; s.path = "/j"; s.host = "cdn.example";
             });
             c.secret = "u";
         })},
        {R"({"name":"J2","type":"hysteria2","server":"2001:db8::5","port":"8443","password":"p","sni":"y.example","insecure":1,)"
         R"("skip-cert-verify":true,"up":"30 Mbps","down":"1 Gbps"})",
         candidate("J2", "2001:db8::5", 8443, true, [](auto& c) {
             c.draft.type = ProxyType::hysteria2;
             // Gigabits are converted: "1 Gbps" gives 1000, in the same unit as the "100 Mbps" of
             // the HY row.
             c.draft.hysteria2.downloadMbps = 1000;
             c.draft.tls = tls("y.example", true);
             c.secret = "p";
         })},
        // Ranges are the import's checks to judge, not the reader's.
        {"{name: Far, type: socks5, server: f.example, port: 70000}",
         candidate("Far", "f.example", 70000, false, [](auto& c) { c.draft.type = ProxyType::socks5; })},
    };
    for (const auto& row : rows) {
        const auto read = SubscriptionImport::parseListEntry(listEntry(row.entry));
        if (const auto* skipped = std::get_if<SubscriptionSkippedNode>(&read)) {
            ADD_FAILURE() << row.entry << "\n  skipped: " << skipped->reason.value;
            // Going on to std::get would throw for a skipped entry and end the test, so the
            // failure is recorded and the remaining rows still run.
            continue;
        }
        const auto& got = std::get<ListEntryCandidate>(read);
        // The full comparison below includes these two parts. Checking them first shows whether a
        // mismatch lies in the TLS options or the stream, which a failure on the whole candidate
        // would not tell.
        EXPECT_EQ(got.draft.tls, row.expected.draft.tls) << row.entry;
        EXPECT_EQ(got.draft.stream, row.expected.draft.stream) << row.entry;
        EXPECT_EQ(got, row.expected) << row.entry;
    }
}

// The draft a candidate starts from, field by field, before its kind fills it.
TEST(SubscriptionListEntriesTest, BlankDraftOfACandidate) {
    // The table above builds its expectations from ProxyDraft::blank() too, so a changed default
    // would alter both sides and go unnoticed there. The values are spelled out here for that
    // reason. Plain SOCKS5 serves as the kind because it fills little beyond name, host, port and
    // type.
    const auto read = SubscriptionImport::parseListEntry(listEntry("{name: B, type: socks5, server: b.example, port: 1}"));
    ASSERT_TRUE(std::holds_alternative<ListEntryCandidate>(read));
    // The reference points into read, which has to stay alive for the checks that follow.
    const ProxyDraft& d = std::get<ListEntryCandidate>(read).draft;
    EXPECT_EQ(d.kind, ProxyDraft::Kind::proxy);
    EXPECT_EQ(d.name, "B");
    EXPECT_EQ(d.failureBehavior, ProxyFailureBehavior::block);
    EXPECT_FALSE(d.canReachPrivateNetwork);
    EXPECT_EQ(d.privateNetworkRoutes, std::nullopt);
    EXPECT_EQ(d.outboundInterface, std::nullopt);
    EXPECT_TRUE(d.dnsFollowsInterface);
    EXPECT_EQ(d.tls, ProxyTLSOptions{});
    EXPECT_EQ(d.shadowsocks, (ShadowsocksOptions{ShadowsocksMethod::aes256GCM, {}, {}, {}}));
    // What an entry says about UDP is kept in the candidate's statedUDP, so the draft's own field
    // remains unset.
    EXPECT_EQ(d.supportsUDP, std::nullopt);
    EXPECT_EQ(d.vmess.security, VMessSecurity::auto_);
    EXPECT_EQ(d.stream, ProxyStreamOptions{});
    EXPECT_EQ(d.packetEncoding, V2RayPacketEncoding::plain);
    EXPECT_EQ(d.hysteria2, ProxyDraft::Hysteria2Fields{});
    EXPECT_EQ(d.tuic, ProxyDraft::TUICFields{});
    EXPECT_EQ(d.reality.fingerprint, RealityFingerprint::chrome);
    // True is the starting value for a draft; the VR row above shows an entry with REALITY options
    // lowering it to false.
    EXPECT_TRUE(d.reality.postQuantum);
    EXPECT_EQ(d.vless, VLESSOptions{});
    EXPECT_TRUE(d.anytlsClient.empty());
    EXPECT_EQ(d.frontProxyID, std::nullopt);
}

struct SkipRow {
    std::string entry;
    SubscriptionSkippedNode expected;
};

// Passing {} for name or type means the reader could not tell it, which is different from an empty
// text.
SubscriptionSkippedNode skip(std::optional<std::string> name, std::optional<std::string> type, K kind, std::string text) {
    return {std::move(name), std::move(type), {kind, std::move(text)}};
}

TEST(SubscriptionListEntriesTest, RefusedEntries) {
    // The first problem found decides the reason, so a row also fixes the order of checks: a
    // missing cipher is reported ahead of the unknown plugin "bogus". Name and type are given as
    // far as they are known, so a nameless entry appears as "a:1", and the type keeps its spelling
    // ("hy2", "HTTPS"). A blank type is not rescued by a second key "Type". Option keys are
    // reported in one form, Shadow_TLS_Opts as shadow-tls-opts, and even an empty mapping there is
    // refused, though null is not.
    const std::vector<SkipRow> rows{
        {"just text", skip({}, {}, K::unreadable, "an entry that is not a mapping")},
        {"[a, b]", skip({}, {}, K::unreadable, "an entry that is not a mapping")},
        {"{name: X, server: a, port: 1}", skip("X", {}, K::invalid, "no type")},
        {"{type: ' ', Type: ss, server: a, port: 1}", skip("a:1", {}, K::invalid, "no type")},
        {"{name: W, type: wireguard, server: w.example, port: 51820}", skip("W", "wireguard", K::unsupportedType, "wireguard")},
        {"{name: H, type: HTTPS}", skip("H", "HTTPS", K::unsupportedType, "HTTPS")},
        {"{name: N, type: ss, port: 1}", skip("N", "ss", K::invalid, "no server")},
        {"{type: ss, server: '[]', port: 1}", skip({}, "ss", K::invalid, "no server")},
        {"{name: P, type: socks5, server: a, port: 1.5}", skip("P", "socks5", K::invalid, "no port")},
        {"{name: Y, type: hysteria2, server: a, ports: 'x-y'}", skip("Y", "hysteria2", K::invalid, "no port")},
        {"{name: A, type: anytls, server: a, ports: '443'}", skip("A", "anytls", K::invalid, "no port")},
        {"{name: D, type: ss, server: a, port: 1, dialer-proxy: other}", skip("D", "ss", K::unsupportedOption, "dialer-proxy")},
        {"{name: D, type: ss, server: a, port: 1, Shadow_TLS_Opts: {}}", skip("D", "ss", K::unsupportedOption, "shadow-tls-opts")},
        {"{name: D, type: vless, server: a, port: 1, restls-opts: x}", skip("D", "vless", K::unsupportedOption, "restls-opts")},
        {"{name: D, type: ss, server: a, port: 1, JLS-opts: []}", skip("D", "ss", K::unsupportedOption, "jls-opts")},
        {"{name: D, type: trojan, server: a, port: 1, tlsmirror-opts: {a: 1}}", skip("D", "trojan", K::unsupportedOption, "tlsmirror-opts")},
        {"{name: R, type: ss, server: a, port: 1, reality-opts: {}}", skip("R", "ss", K::unsupportedOption, "REALITY")},
        {"{name: C, type: http, server: a, port: 1, private-key: k}", skip("C", "http", K::unsupportedOption, "client certificate")},
        {"{name: S, type: ss, server: a, port: 1, password: p, plugin: bogus}", skip("S", "ss", K::invalid, "no cipher")},
        {"{name: S, type: ss, server: a, port: 1, cipher: RC4-MD5}", skip("S", "ss", K::unsupportedOption, "cipher RC4-MD5")},
        {"{name: S, type: ss, server: a, port: 1, cipher: aes-192-gcm, plugin: v2ray-plugin}",
         skip("S", "ss", K::unsupportedOption, "plugin v2ray-plugin")},
        {"{name: S, type: ss, server: a, port: 1, cipher: aes-192-gcm, plugin: obfs}", skip("S", "ss", K::invalid, "simple-obfs without a mode")},
        {"{name: S, type: ss, server: a, port: 1, cipher: aes-192-gcm, plugin: obfs-local, plugin-opts: mode}",
         skip("S", "ss", K::invalid, "simple-obfs without a mode")},
        {"{name: S, type: ss, server: a, port: 1, cipher: aes-192-gcm, plugin: simple-obfs, plugin-opts: {mode: WebSocket}}",
         skip("S", "ss", K::unsupportedOption, "obfs mode WebSocket")},
        {"{name: S, type: ss, server: a, port: 1, cipher: aes-192-gcm, plugin: shadow-tls, plugin-opts: {version: 1}}",
         skip("S", "ss", K::unsupportedOption, "ShadowTLS v1")},
        {"{name: T, type: trojan, server: a, port: 1, ss-opts: {enabled: true}}", skip("T", "trojan", K::unsupportedOption, "ss-opts")},
        {"{name: T, type: trojan, server: a, port: 1, network: http}",
         skip("T", "trojan", K::unsupportedOption, "HTTP header obfuscation on Trojan")},
        {"{name: V, type: vmess, server: a, port: 1, cipher: bogus}", skip("V", "vmess", K::unsupportedOption, "cipher bogus")},
        {"{name: V, type: vless, server: a, port: 1, flow: xtls-rprx-direct}", skip("V", "vless", K::unsupportedOption, "flow xtls-rprx-direct")},
        {"{name: V, type: vless, server: a, port: 1, network: kcp}", skip("V", "vless", K::unsupportedOption, "kcp transport")},
        {"{name: H, type: http, server: a, port: 1, headers: {X-Token: t}}", skip("H", "http", K::unsupportedOption, "CONNECT headers")},
        {"{name: Y, type: hy2, server: a, port: 1, realm-opts: {id: r}}", skip("Y", "hy2", K::unsupportedOption, "realm")},
        {"{name: Y, type: hy2, server: a, port: 1, ech-opts: {enable: true}}", skip("Y", "hy2", K::unsupportedOption, "ECH")},
        {"{name: Y, type: hy2, server: a, port: 1, ech-opts: [x]}", skip("Y", "hy2", K::unsupportedOption, "ECH")},
        {"{name: Y, type: hy2, server: a, port: 1, obfs: Brutal}", skip("Y", "hy2", K::unsupportedOption, "obfs brutal")},
        {"{name: U, type: tuic, server: a, port: 1, token: t}", skip("U", "tuic", K::unsupportedOption, "TUIC v4 (token)")},
        {"{name: U, type: tuic, server: a, port: 1, uuid: u, version: 4}", skip("U", "tuic", K::unsupportedOption, "TUIC v4")},
        {"{name: U, type: tuic, server: a, port: 1, uuid: u, udp-relay-mode: Fast}",
         skip("U", "tuic", K::unsupportedOption, "udp-relay-mode fast")},
    };
    for (const auto& row : rows) {
        const auto read = SubscriptionImport::parseListEntry(listEntry(row.entry));
        // An accepted entry ends the test here, since the std::get below would throw on a
        // candidate. The streamed text names the entry at fault.
        ASSERT_TRUE(std::holds_alternative<SubscriptionSkippedNode>(read)) << row.entry;
        EXPECT_EQ(std::get<SubscriptionSkippedNode>(read), row.expected) << row.entry;
    }
}

// An entry that turns certificate checks off must bring that onto its node, whatever its kind.
TEST(SubscriptionListEntriesTest, SwitchedOffCertificateChecksReachTheNode) {
    // The flag is written in several ways on purpose: with underscores, as 'True' and as '1'. A
    // spelling that went unrecognised would leave verification on and fail the last check.
    for (const std::string entry : {
             "{name: a, type: http, server: h, port: 443, tls: true, skip-cert-verify: true}",
             "{name: a, type: socks5, server: h, port: 443, tls: true, skip-cert-verify: true}",
             "{name: a, type: trojan, server: h, port: 443, password: p, skip_cert_verify: 'True'}",
             "{name: a, type: vmess, server: h, port: 443, uuid: u, tls: true, skip-cert-verify: true}",
             "{name: a, type: vless, server: h, port: 443, uuid: u, tls: true, skip-cert-verify: '1'}",
             "{name: a, type: hysteria2, server: h, port: 443, password: p, skip-cert-verify: true}",
             "{name: a, type: tuic, server: h, port: 443, uuid: 0f8c1d2e-3a4b-5c6d-7e8f-90a1b2c3d4e5, password: p, skip-cert-verify: true}",
             "{name: a, type: anytls, server: h, port: 443, password: p, skip-cert-verify: true}",
         }) {
        const auto read = SubscriptionImport::parseListEntry(listEntry(entry));
        const auto* candidate = std::get_if<SubscriptionImport::Candidate>(&read);
        ASSERT_TRUE(candidate) << entry;
        // The reader's candidate alone would not prove the point, because check builds the node
        // that is finally kept and could lose the flag on the way.
        const auto checked = SubscriptionImport::check(*candidate);
        const auto* node = std::get_if<SubscriptionNode>(&checked);
        // The streamed part is evaluated just when the assertion fails. That matters because
        // std::get for the skipped node would throw whenever checked holds a node.
        ASSERT_TRUE(node) << entry << ": " << std::get<SubscriptionSkippedNode>(checked).reason.value;
        EXPECT_TRUE(node->tls.skipsCertificateVerification) << entry;
    }
}

TEST(SubscriptionListEntriesTest, NodeOfACandidateKeepsTheSecretApart) {
    const auto read = SubscriptionImport::parseListEntry(listEntry(
        "{name: VT, type: vless, server: v.example, port: 443, uuid: u, tls: true, servername: s, network: ws, ws-opts: {path: /w}, udp: true}"));
    const auto* candidate = std::get_if<SubscriptionImport::Candidate>(&read);
    ASSERT_TRUE(candidate);
    // For VLESS the UUID is the secret. It is read from the candidate because the node made by
    // check is handed on without it, and the caller has to keep the two together.
    EXPECT_EQ(candidate->secret, "u");
    const auto checked = SubscriptionImport::check(*candidate);
    ASSERT_TRUE(std::holds_alternative<SubscriptionNode>(checked));
    const SubscriptionNode& node = std::get<SubscriptionNode>(checked);
    EXPECT_EQ(node.name, "VT");
    EXPECT_EQ(node.type, ProxyType::vless);
    EXPECT_EQ(node.host, "v.example");
    EXPECT_EQ(node.port, 443);
    // The entry's udp: true is carried over as a statement by the subscription, separate from what
    // the proxy type itself can do.
    EXPECT_EQ(node.statedUDP, true);
    EXPECT_EQ(node.tls, tls("s"));
    EXPECT_EQ(node.stream, streamWith(StreamSecurity::tls(), [](auto& s) { s.transport = Transport::webSocket; s.path = "/w"; }));
    EXPECT_EQ(node.vless, std::nullopt);  // default VLESS options are not stored, as for a saved proxy
    // The draft holds Shadowsocks and Hysteria2 fields for whatever kind it describes, with
    // aes-256-gcm as the starting cipher. The node must not inherit them, or a VLESS node would
    // seem to carry options of other protocols.
    EXPECT_EQ(node.shadowsocks, std::nullopt);
    EXPECT_EQ(node.hysteria2, std::nullopt);
}

} // namespace
} // namespace listentries_tests
} // namespace muvelo
