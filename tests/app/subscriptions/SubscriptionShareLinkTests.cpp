// Share links of every supported kind, shaped as subscription servers write them, each with the exact
// node and secret it gives or the reason it is skipped; the scheme dispatch; the links' TLS and
// REALITY options.
#include "app/subscriptions/SubscriptionLinkParts.h"
#include "app/subscriptions/SubscriptionLinkTLS.h"
#include "app/subscriptions/SubscriptionShareLinks.h"
#include "tests/app/subscriptions/SubscriptionLinkOutcomes.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using Kind = SubscriptionSkipReason::Kind;
using linkoutcomes::node;
using linkoutcomes::Outcome;
using linkoutcomes::skipped;

struct Row {
    std::string line;
    std::optional<Outcome> outcome;
};

void expectRows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        const auto outcome = linkoutcomes::linkOutcome(row.line);
        EXPECT_EQ(outcome, row.outcome) << row.line << "\n  gives    " << linkoutcomes::described(outcome) << "\n  expected "
                                        << linkoutcomes::described(row.outcome);
    }
}

SubscriptionNode shadowsocks(std::string name, std::string host, std::int64_t port, ShadowsocksMethod method, bool udp = true,
                             std::optional<SimpleObfsOptions> obfs = std::nullopt) {
    return SubscriptionNode{.name = std::move(name), .type = ProxyType::shadowsocks, .host = std::move(host), .port = port, .statedUDP = udp,
                            .shadowsocks = ShadowsocksOptions{method, std::nullopt, std::nullopt, std::move(obfs)}};
}

ProxyTLSOptions tlsWith(std::optional<std::string> serverName = std::nullopt, bool skips = false) {
    ProxyTLSOptions tls;
    tls.serverName = std::move(serverName);
    tls.skipsCertificateVerification = skips;
    return tls;
}

TEST(ShareLinkTest, ShadowsocksLinks) {
    const auto hk = shadowsocks("HK \xE9\xA6\x99\xE6\xB8\xAF", "ss.example", 8388, ShadowsocksMethod::aes256GCM);
    const auto plain = [](std::string name, ShadowsocksMethod method, bool udp = true) {
        return shadowsocks(std::move(name), "h.example", 1, method, udp);
    };
    expectRows({
        // Method and password in Base64 or written plainly give the same node.
        {"ss://YWVzLTI1Ni1nY206c2VjcmV0@ss.example:8388#HK%20%E9%A6%99%E6%B8%AF", node(hk, "secret")},
        {"ss://aes-256-gcm:secret@ss.example:8388#HK%20%E9%A6%99%E6%B8%AF", node(hk, "secret")},
        {"ss://YWVzLTI1Ni1nY206c2VjcmV0@ss.example:8388/?unknown=1#HK%20%E9%A6%99%E6%B8%AF", node(hk, "secret")},
        {"SS://aes-256-gcm:secret@ss.example:8388", node(shadowsocks("ss.example:8388", "ss.example", 8388, ShadowsocksMethod::aes256GCM), "secret")},
        {"ss://aes-128-gcm:pw@[2001:db8::2]:8388", node(shadowsocks("[2001:db8::2]:8388", "2001:db8::2", 8388, ShadowsocksMethod::aes128GCM), "pw")},
        {"ss://aes-256-gcm%3Asec%40r:et@ss.example:8388#P", node(shadowsocks("P", "ss.example", 8388, ShadowsocksMethod::aes256GCM), "sec@r:et")},
        {"ss://none:@h.example:1#E", node(plain("E", ShadowsocksMethod::none), "")},
        {"ss://YWVzLTI1Ni1nY206c2VjcmV0@ss.example#NoPort", skipped("NoPort", "ss", Kind::unreadable, "the link")},
        {"ss://bm9jb2xvbg@ss.example:8388#N", skipped("N", "ss", Kind::unreadable, "the link")},
        {"ss://aes-256-gcm:pw@:1#N", skipped("N", "ss", Kind::unreadable, "the link")},
        // UDP over TCP means the server carries no UDP of its own.
        {"ss://aes-256-gcm:pw@h.example:1?uot=1#U", node(plain("U", ShadowsocksMethod::aes256GCM, false), "pw")},
        {"ss://aes-256-gcm:pw@h.example:1?udp-over-tcp=TRUE#U", node(plain("U", ShadowsocksMethod::aes256GCM, false), "pw")},
        {"ss://aes-256-gcm:pw@h.example:1?uot=0&udp-over-tcp=true#U", node(plain("U", ShadowsocksMethod::aes256GCM, false), "pw")},
        {"ss://aes-256-gcm:pw@h.example:1?uot=2#U", node(plain("U", ShadowsocksMethod::aes256GCM), "pw")},
        // Methods by name or alias, any case.
        {"ss://AEAD_AES_128_GCM:pw@h.example:1#A", node(plain("A", ShadowsocksMethod::aes128GCM), "pw")},
        {"ss://rc4-md5:pw@h.example:1#R", skipped("R", "ss", Kind::unsupportedOption, "cipher rc4-md5")},
        // Plugins.
        {"ss://aes-256-gcm:pw@h.example:1/?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dcdn.example#O",
         node(shadowsocks("O", "h.example", 1, ShadowsocksMethod::aes256GCM, true, SimpleObfsOptions{SimpleObfsOptions::Mode::http, "cdn.example", std::nullopt}), "pw")},
        {"ss://aes-256-gcm:pw@h.example:1?plugin=simple-obfs;obfs=TLS;obfs-uri=/x#O",
         node(shadowsocks("O", "h.example", 1, ShadowsocksMethod::aes256GCM, true, SimpleObfsOptions{SimpleObfsOptions::Mode::tls, std::nullopt, std::nullopt}), "pw")},  // a URI only goes with http
        {"ss://aes-256-gcm:pw@h.example:1?plugin=obfs-local#O", skipped("O", "ss", Kind::unsupportedOption, "obfs ")},
        {"ss://aes-256-gcm:pw@h.example:1?plugin=obfs-local%3Bobfs%3DWebsocket#O", skipped("O", "ss", Kind::unsupportedOption, "obfs Websocket")},
        {"ss://aes-256-gcm:pw@h.example:1?plugin=V2Ray-Plugin%3Bmode%3Dwebsocket#O", skipped("O", "ss", Kind::unsupportedOption, "plugin V2Ray-Plugin")},
        {"ss://aes-256-gcm:pw@h.example:1?plugin=NONE#O", node(plain("O", ShadowsocksMethod::aes256GCM), "pw")},
        // The whole link in Base64; what follows a "?" is ignored.
        {"ss://YWVzLTI1Ni1nY206c2VjcmV0QHNzLmV4YW1wbGU6ODM4OA==?plugin=x#Legacy",
         node(shadowsocks("Legacy", "ss.example", 8388, ShadowsocksMethod::aes256GCM), "secret")},
        {"ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwQHNzOndAWzIwMDE6ZGI4OjoxXTo0NDM",
         node(shadowsocks("[2001:db8::1]:443", "2001:db8::1", 443, ShadowsocksMethod::chacha20IETFPoly1305), "p@ss:w")},
        {"ss://!!!#Bad%20one", skipped("Bad one", "ss", Kind::unreadable, "the link")},
        {"ss://bm9jb2xvbg#X", skipped("X", "ss", Kind::unreadable, "the link")},
        {"ss://bm9jb2xvbg", skipped(std::nullopt, "ss", Kind::unreadable, "the link")},
    });
}

TEST(ShareLinkTest, SOCKSAndHTTPLinks) {
    const SubscriptionNode socks{.name = "S", .type = ProxyType::socks5, .host = "s.example", .port = 1080, .username = "user", .statedUDP = true};
    SubscriptionNode bare = socks;
    bare.name = "s.example:1080";
    bare.username.reset();
    const auto http = [](std::string name, ProxyType type, std::int64_t port, std::optional<std::string> user,
                         ProxyTLSOptions tls) {
        return SubscriptionNode{.name = std::move(name), .type = type, .host = "h.example", .port = port, .username = std::move(user), .tls = std::move(tls)};
    };
    expectRows({
        {"socks5://user:pass@s.example:1080#S", node(socks, "pass")},
        {"socks://dXNlcjpwYXNzQHMuZXhhbXBsZToxMDgw#S", node(socks, "pass")},  // the whole link in Base64
        {"socks5://dXNlcjpwYXNz@s.example:1080#S", node(socks, "pass")},      // the user information in Base64
        {"socks5h://s.example:1080", node(bare, std::nullopt)},
        {"socks://s.example#Name", skipped("Name", "socks", Kind::unreadable, "the link")},
        {"socks5://[2001:db8::3]:1080", node(SubscriptionNode{.name = "[2001:db8::3]:1080", .type = ProxyType::socks5, .host = "2001:db8::3",
                                                             .port = 1080, .statedUDP = true}, std::nullopt)},
        {"http://u:p@h.example:8080#H", node(http("H", ProxyType::http, 8080, "u", {}), "p")},
        {"http://h.example#H", node(http("H", ProxyType::http, 80, std::nullopt, {}), std::nullopt)},
        {"https://h.example", node(http("h.example:443", ProxyType::https, 443, std::nullopt, tlsWith()), std::nullopt)},
        {"https://h.example:8443/?sni=s.example&foo=bar", node(http("h.example:8443", ProxyType::https, 8443, std::nullopt, tlsWith("s.example")), std::nullopt)},
        // "security" TLS turns an http link into an HTTPS proxy that keeps port 80.
        {"http://h.example?security=TLS&sni=s.example", node(http("h.example:80", ProxyType::https, 80, std::nullopt, tlsWith("s.example")), std::nullopt)},
        {"https://sub.example/api/v1/client/subscribe?token=x", skipped("sub.example:443", "http", Kind::unsupportedOption, "a link to another subscription")},
        {"http://:80#H", skipped(std::nullopt, "http", Kind::unreadable, "the link")},
    });
}

const std::string tuicUser = "0f8c1d2e-3a4b-5c6d-7e8f-90a1b2c3d4e5";

TEST(ShareLinkTest, Hysteria2TUICAndAnyTLSLinks) {
    const auto hy2 = [](std::string name, std::int64_t port, Hysteria2Options options, ProxyTLSOptions tls = {}) {
        return SubscriptionNode{.name = std::move(name), .type = ProxyType::hysteria2, .host = "h.example", .port = port, .statedUDP = true,
                                .tls = std::move(tls), .hysteria2 = std::move(options)};
    };
    const auto ports = [](std::string text) { return *HopPortSet::parse(text); };
    Hysteria2Options salamander;
    salamander.obfuscation = Hysteria2Obfuscation{Hysteria2Obfuscation::Kind::salamander, "op-word", std::nullopt, std::nullopt};
    salamander.downloadMbps = 100;
    Hysteria2Options hopping;
    hopping.ports = ports("20000-30000");
    hopping.hopInterval = HopInterval::parse("30");
    ProxyTLSOptions pinned;
    pinned.certificateSHA256 = std::string(64, 'b');
    const auto tuic = [](std::string name, std::optional<TUICOptions> options, ProxyTLSOptions tls = {}) {
        return SubscriptionNode{.name = std::move(name), .type = ProxyType::tuic, .host = "t.example", .port = 443, .username = tuicUser,
                                .statedUDP = true, .tls = std::move(tls), .tuic = std::move(options)};
    };
    ProxyTLSOptions h3 = tlsWith("t.example");
    h3.alpn = {"h3"};
    const auto anytls = [](std::int64_t port, ProxyTLSOptions tls, std::string host = "a.example") {
        return SubscriptionNode{.name = "A", .type = ProxyType::anytls, .host = std::move(host), .port = port, .statedUDP = true, .tls = std::move(tls)};
    };
    ProxyTLSOptions noName = tlsWith(std::nullopt, true);
    noName.omitsServerName = true;
    ProxyTLSOptions named = tlsWith("cdn.example");
    named.alpn = {"h2", "http/1.1"};
    expectRows({
        {"hysteria2://pass@h.example:443?sni=s.example&obfs=Salamander&obfs-password=op-word&down=100%20Mbps&up=50#Hy",
         node(hy2("Hy", 443, salamander, tlsWith("s.example")), "pass")},
        {"hy2://pass@h.example:443?sni=s.example&obfs=Salamander&obfs-password=op-word&down=100%20Mbps&up=50#Hy",
         node(hy2("Hy", 443, salamander, tlsWith("s.example")), "pass")},
        // A port list in place of the port: its lowest port, the list kept.
        {"hy2://pass@h.example:443,500-600/?insecure=1#P", node(hy2("P", 443, Hysteria2Options{ports("443,500-600"), {}, {}, {}}, tlsWith(std::nullopt, true)), "pass")},
        {"hy2://pass@h.example:500-600#R", node(hy2("R", 500, Hysteria2Options{ports("500-600"), {}, {}, {}}), "pass")},
        {"hy2://pass@h.example:600-500,443#R", node(hy2("R", 443, Hysteria2Options{ports("600-500,443"), {}, {}, {}}), "pass")},
        {"hy2://pass@h.example:8443?mport=20000-30000&ports=1-2&mportHopInt=30#M", node(hy2("M", 8443, hopping), "pass")},
        // The list does not parse, so the link as written does not split and gives no name.
        {"hy2://pass@h.example:443,70000#Bad", skipped(std::nullopt, "hysteria2", Kind::unreadable, "the link")},
        {"hy2://pass@h.example#NoPort", node(hy2("NoPort", 443, {}), "pass")},
        {"hy2://pass@[2001:db8::4]/#V6", node(SubscriptionNode{.name = "V6", .type = ProxyType::hysteria2, .host = "2001:db8::4", .port = 443,
                                                               .statedUDP = true, .tls = ProxyTLSOptions{}, .hysteria2 = Hysteria2Options{}}, "pass")},
        {"hy2://pass@h.example:443?obfs=bad&ech=AEX#E", skipped("E", "hysteria2", Kind::unsupportedOption, "ECH")},
        {"hy2://h.example:443?obfs=Gecko2#G", skipped("G", "hysteria2", Kind::unsupportedOption, "obfs gecko2")},
        {"hy2://p@h.example:443?obfs=none&obfs-password=x#N", node(hy2("N", 443, {}), "p")},
        {"hy2://h.example:443#N", skipped("N", "Hysteria2", Kind::invalid, "no password")},
        {"hy2://p@h.example:443?pcs=AA&pinSHA256=" + std::string(64, 'b') + "#Pin", node(hy2("Pin", 443, {}, pinned), "p")},
        {"hy2://user:pw@h.example:443#C", node(hy2("C", 443, {}), "user:pw")},
        {"hy2://p@h.example:443?hop-interval=abc#H", skipped("H", "Hysteria2", Kind::invalid, "hop interval abc")},
        {"hy2://p@h.example:443?mport=1-x#H", skipped("H", "Hysteria2", Kind::invalid, "ports 1-x")},
        {"tuic://" + tuicUser + ":pw@t.example:443?congestion_control=bbr&udp_relay_mode=QUIC&alpn=h3&sni=t.example#T",
         node(tuic("T", TUICOptions{TUICOptions::UDPRelayMode::quic, std::nullopt, std::nullopt}, h3), "pw")},
        {"tuic://" + tuicUser + ":@t.example:443?udp-relay-mode=quic&udp_relay_mode=native#T", skipped("T", "TUIC", Kind::invalid, "no password")},
        {"tuic://" + tuicUser + ":pw@t.example:443?udp-relay-mode=quic&udp_relay_mode=native#T", node(tuic("T", TUICOptions{TUICOptions::UDPRelayMode::native, std::nullopt, std::nullopt}), "pw")},
        {"tuic://" + tuicUser + ":p%40w@t.example:443?udp-relay-mode=quic#T", node(tuic("T", TUICOptions{TUICOptions::UDPRelayMode::quic, std::nullopt, std::nullopt}), "p@w")},
        {"tuic://t.example:443#T", skipped("T", "tuic", Kind::invalid, "no UUID")},
        {"tuic://token@t.example:443", skipped("t.example:443", "tuic", Kind::unsupportedOption, "TUIC v4 (token)")},
        {"tuic://" + tuicUser + ":pw@t.example#N", skipped("N", "tuic", Kind::unreadable, "the link")},
        {"tuic://" + tuicUser + ":pw@t.example:443?udp_relay_mode=Native-UDP#T", skipped("T", "tuic", Kind::unsupportedOption, "udp_relay_mode native-udp")},
        {"anytls://pw@1.2.3.4?sni=1.2.3.4&insecure=1#A", node(anytls(443, noName, "1.2.3.4"), "pw")},
        {"anytls://pw@[2001:db8::1]:8443?sni=2001:db8::1&allowInsecure=true#A", node(anytls(8443, noName, "2001:db8::1"), "pw")},
        // A named server with an address for its TLS name sends none, which the editor does not allow.
        {"anytls://pw@a.example:8443?sni=2001:db8::1#A", skipped("A", "AnyTLS", Kind::invalid, "no SNI for a named server")},
        {"anytls://pw@a.example:8443?sni=cdn.example&alpn=h2,%20http/1.1#A", node(anytls(8443, named), "pw")},
        {"anytls://pw@a.example#A", node(anytls(443, ProxyTLSOptions{}), "pw")},
        {"anytls://a.example#A", skipped("A", "AnyTLS", Kind::invalid, "no password")},
        {"anytls://#A", skipped(std::nullopt, "anytls", Kind::unreadable, "the link")},
    });
}

TEST(ShareLinkTest, Dispatch) {
    const SubscriptionNode socks{.name = "h.example:1", .type = ProxyType::socks5, .host = "h.example", .port = 1, .statedUDP = true};
    expectRows({
        {"no link here", std::nullopt},
        {"://h.example:1", std::nullopt},
        {"s s://h.example:1", std::nullopt},
        {"so_cks://h.example:1", std::nullopt},
        {"  \tSOCKS5://h.example:1\r\n", node(socks, std::nullopt)},
        {"wireguard://key@w.example:51820#home", skipped("home", "wireguard", Kind::unsupportedType, "wireguard")},
        {"Wire.Guard+2://w.example", skipped(std::nullopt, "wire.guard+2", Kind::unsupportedType, "wire.guard+2")},
        {"\xD0\x92\xD0\xB8://w.example:1", skipped(std::nullopt, "\xD0\xB2\xD0\xB8", Kind::unsupportedType, "\xD0\xB2\xD0\xB8")},
        // A client certificate is refused before the scheme is looked at; the key in any case, an empty value not.
        {"hy2://p@h.example:443?TLS_CLIENT_KEY=/k#C", skipped("C", "hy2", Kind::unsupportedOption, "client certificate")},
        {"foo://h.example:1?tls_client_certificate_path=x", skipped("h.example:1", "foo", Kind::unsupportedOption, "client certificate")},
        {"socks5://h.example:1?tls_client_key=", node(socks, std::nullopt)},
    });
}

TEST(ShareLinkTest, TLSOptionsOfLinks) {
    struct TLSRow {
        std::string query;
        ProxyTLSOptions tls;
    };
    ProxyTLSOptions alpn;
    alpn.alpn = {"h2", "http/1.1"};
    ProxyTLSOptions pins;
    pins.certificateSHA256 = "AA";
    pins.verifyName = "v.example";
    ProxyTLSOptions laterPin;
    laterPin.certificateSHA256 = "BB";
    const std::vector<TLSRow> rows = {
        {"", ProxyTLSOptions{}},
        {"peer=p.example", tlsWith("p.example")},
        {"sni=s.example&peer=p.example", tlsWith("s.example")},
        {"alpn=h2,%20http/1.1", alpn},
        {"alpn=,,,", ProxyTLSOptions{}},
        {"allowInsecure=true", tlsWith(std::nullopt, true)},
        {"insecure=1", tlsWith(std::nullopt, true)},
        {"allow_insecure=TRUE", tlsWith(std::nullopt, true)},
        {"allowInsecure=false&insecure=1", ProxyTLSOptions{}},
        {"insecure=yes", ProxyTLSOptions{}},
        // The form list entries use turns the check off too, so the node shows it.
        {"skip-cert-verify=true", tlsWith(std::nullopt, true)},
        {"allowInsecure=0&skip-cert-verify=1", ProxyTLSOptions{}},
        {"pcs=AA,BB&vcn=v.example,w.example", pins},
        {"pcs=,BB", laterPin},
    };
    for (const TLSRow& row : rows) {
        const auto parts = LinkParts::parse("h.example:443?" + row.query, std::nullopt);
        ASSERT_TRUE(parts) << row.query;
        EXPECT_EQ(SubscriptionImport::linkTLSOptions(*parts), row.tls) << row.query;
    }
}

TEST(ShareLinkTest, InsecureLinksAreMarkedOnTheirNodes) {
    for (const std::string line : {"https://h.example?skip-cert-verify=true", "https://h.example?allowInsecure=1",
                                   "hy2://p@h.example?insecure=1", "anytls://p@h.example?allow_insecure=true"}) {
        const auto entry = SubscriptionImport::parseShareLink(line);
        ASSERT_TRUE(entry && std::holds_alternative<SubscriptionImport::Candidate>(*entry)) << line;
        EXPECT_TRUE(std::get<SubscriptionImport::Candidate>(*entry).draft.tls.skipsCertificateVerification) << line;
    }
}

TEST(ShareLinkTest, RealityOptionsOfLinks) {
    const auto reality = [](std::string query) {
        return SubscriptionImport::linkReality(*LinkParts::parse("h.example:443?" + query, std::nullopt));
    };
    const auto refused = reality("pbk=AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8&pqv=abc&sni=s.example");
    ASSERT_TRUE(std::holds_alternative<SubscriptionSkipReason>(refused));
    EXPECT_EQ(std::get<SubscriptionSkipReason>(refused),
              (SubscriptionSkipReason{Kind::unsupportedOption, "REALITY ML-DSA-65 verification"}));

    const auto good = reality("security=reality&pbk=AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8&sid=0123abcd&peer=%20p.example&fp=firefox");
    ASSERT_TRUE(std::holds_alternative<RealityOptions>(good));
    RealityOptions expected;
    expected.serverName = "p.example";
    for (int i = 0; i < 32; ++i) expected.publicKey.push_back(static_cast<std::uint8_t>(i));
    expected.shortID = {0x01, 0x23, 0xab, 0xcd};
    EXPECT_EQ(std::get<RealityOptions>(good), expected);

    // A key or identifier that does not parse leaves empty bytes for the candidate check to judge.
    const auto unparsed = reality("pbk=not*base64&sid=xyz");
    ASSERT_TRUE(std::holds_alternative<RealityOptions>(unparsed));
    EXPECT_EQ(std::get<RealityOptions>(unparsed), RealityOptions{});
}

} // namespace
} // namespace muvelo
