// Stored proxy or direct entry -> draft -> stored entry: every kind comes back with the same records.
#include "app/proxies/ProxyDraftStorage.h"
#include "tests/support/ConfigurationTestSupport.h"

namespace muvelo {
namespace {

using namespace configtest;
using T = ProxyStreamOptions::Transport;

// Each round trip reads a stored entry with proxyDraft, writes the draft into a second entry and
// compares the two. A setting lost in either direction shows up as a difference, though the test
// does not tell which direction lost it.
struct ProxyDraftStorage : StoreFixture {
    // The records a stored proxy's draft decides.
    static void expectSameRecords(const ProxyServerProfile& a, const ProxyServerProfile& b) {
        // Each record has its own EXPECT, so a failing round trip lists everything that differs.
        // The name is not compared, because the copies are created under another name. A new
        // record on the profile needs a line here to be covered.
        EXPECT_EQ(a.type(), b.type());
        EXPECT_EQ(a.host(), b.host());
        EXPECT_EQ(a.port(), b.port());
        EXPECT_EQ(a.username(), b.username());
        // An unset behavior means block, so both sides are resolved first. An entry that never
        // stored one then equals a copy with an explicit block. The private network switch is
        // treated the same way, with unset as false.
        EXPECT_EQ(a.failureBehavior().value_or(ProxyFailureBehavior::block),
                  b.failureBehavior().value_or(ProxyFailureBehavior::block));
        EXPECT_EQ(a.canReachPrivateNetwork().value_or(false), b.canReachPrivateNetwork().value_or(false));
        EXPECT_EQ(a.privateNetworkRoutes(), b.privateNetworkRoutes());
        EXPECT_EQ(a.outboundInterface(), b.outboundInterface());
        // Compares the protocols in effect rather than the stored field, so an unset value and an
        // explicit one of the same meaning count as equal.
        EXPECT_EQ(a.effectiveSupportedProtocols(), b.effectiveSupportedProtocols());
        EXPECT_EQ(a.tlsOptions(), b.tlsOptions());
        EXPECT_EQ(a.shadowsocksOptions(), b.shadowsocksOptions());
        EXPECT_EQ(a.vmessOptions(), b.vmessOptions());
        EXPECT_EQ(a.vlessOptions(), b.vlessOptions());
        EXPECT_EQ(a.streamOptions(), b.streamOptions());
        EXPECT_EQ(a.packetEncodingOption(), b.packetEncodingOption());
        EXPECT_EQ(a.hysteria2Options(), b.hysteria2Options());
        EXPECT_EQ(a.tuicOptions(), b.tuicOptions());
        EXPECT_EQ(a.anytlsOptions(), b.anytlsOptions());
        EXPECT_EQ(a.http2Options(), b.http2Options());
        EXPECT_EQ(a.masqueOptions(), b.masqueOptions());
        EXPECT_EQ(a.sshOptions(), b.sshOptions());
        EXPECT_EQ(a.frontProxyID(), b.frontProxyID());
    }
};

TEST_F(ProxyDraftStorage, EveryKindComesBackTheSame) {
    // The fill functions change a profile through a const reference, which works because its
    // setters are const. Several capture the option records below by reference; those are locals
    // of the test and outlive the loop that calls the functions.
    struct Case {
        ProxyType type;
        std::function<void(const ProxyServerProfile&)> fill;
    };
    ProxyTLSOptions tls;
    tls.serverName = "sni.example";
    tls.alpn = {"h2"};
    tls.certificateSHA256 = std::string(64, 'a');
    // Sets each WebSocket field to something other than empty, so that a field dropped on the way
    // through the draft cannot pass as equal.
    ProxyStreamOptions ws;
    ws.security = StreamSecurity::tls();
    ws.transport = T::webSocket;
    ws.path = "/chat";
    ws.host = "cdn.example";
    ws.headers = {{"X-A", "1"}};
    ws.maxEarlyData = 2048;
    ProxyStreamOptions reality;
    reality.security = StreamSecurity::reality(RealityOptions{"www.example", Bytes(32, 7), Bytes{1, 2}, {}, false});
    reality.transport = T::grpc;
    reality.path = "GunService";
    const Case cases[] = {
        {ProxyType::socks5, [](const ProxyServerProfile& p) { p.setUsername("u");
                                                                 // TCP only is the informative choice for SOCKS5,
                                                                 // which relays UDP when nothing is stored. If the
                                                                 // draft lost the setting, the effective protocols
                                                                 // would differ.
                                                                 p.setSupportedProtocols(SupportedProtocols::tcpOnly); }},
        {ProxyType::socks5TLS, [&](const ProxyServerProfile& p) { p.setTLSOptions(tls); }},
        {ProxyType::http, [](const ProxyServerProfile& p) { p.setFailureBehavior(ProxyFailureBehavior::direct); }},
        {ProxyType::https, [&](const ProxyServerProfile& p) { p.setTLSOptions(tls);
                                                               p.setCanReachPrivateNetwork(true);
                                                               p.setPrivateNetworkRoutes("10.0.0.0/8"); }},
        {ProxyType::trojan, [&](const ProxyServerProfile& p) { p.setStreamOptions(ws); p.setTLSOptions(tls); }},
        {ProxyType::shadowsocks, [](const ProxyServerProfile& p) {
             p.setShadowsocksOptions(ShadowsocksOptions{ShadowsocksMethod::chacha20IETFPoly1305, std::nullopt, 8443,
                                                        SimpleObfsOptions{SimpleObfsOptions::Mode::http, "h.example", "/x"}});
             p.setSupportedProtocols(SupportedProtocols::both); }},
        {ProxyType::vmess, [&](const ProxyServerProfile& p) { p.setVMessOptions(VMessOptions{VMessSecurity::aes128GCM});
                                                               p.setStreamOptions(reality);
                                                               p.setPacketEncodingOption(V2RayPacketEncoding::xudp); }},
        {ProxyType::vless, [](const ProxyServerProfile& p) {
             ProxyStreamOptions s;
             s.security = StreamSecurity::tls();
             p.setStreamOptions(s);
             p.setVLESSOptions(VLESSOptions{VLESSFlow::vision, std::nullopt}); }},
        {ProxyType::hysteria2, [](const ProxyServerProfile& p) {
             Hysteria2Options h;
             // The draft holds ports and interval as text, so the parsed sets are turned into text
             // and parsed again. The list joins the single port 443 with a range of 101 ports, and
             // the interval is a range as well, which exercises the richer forms.
             h.ports = HopPortSet::parse("443,20000-20100");
             h.hopInterval = HopInterval::parse("15-30");
             h.obfuscation = Hysteria2Obfuscation{Hysteria2Obfuscation::Kind::gecko, "secret", 100, 1400};
             h.downloadMbps = 200;
             p.setHysteria2Options(h); }},
        {ProxyType::tuic, [](const ProxyServerProfile& p) {
             p.setUsername("9a3b1c2d-4e5f-4a6b-8c9d-0e1f2a3b4c5d");
             p.setTUICOptions(TUICOptions{TUICOptions::UDPRelayMode::quic, HopPortSet::parse("1000-1010"),
                                          HopInterval::parse("40")}); }},
        {ProxyType::anytls, [](const ProxyServerProfile& p) { p.setAnytlsClient("client/1"); }},
        {ProxyType::h2Connect, [](const ProxyServerProfile& p) {
             // Two headers are used because the draft keeps them as one text: they have to be
             // separated again and come back in the same order.
             p.setHTTP2Options(HTTP2ProxyOptions::make(8, std::vector<WebSocketHeader>{{"X-A", "1"}, {"X-B", "2"}},
                                                       std::nullopt)); }},
        {ProxyType::trustTunnel, [](const ProxyServerProfile& p) { p.setUsername("u");
                                                                      p.setHTTP2Options(HTTP2ProxyOptions::make(
                                                                          std::nullopt, std::nullopt, true)); }},
        {ProxyType::masque, [](const ProxyServerProfile& p) {
             p.setMASQUEOptions(MASQUEOptions::make(HopPortSet::parse("443,8443"), HopInterval::parse("60"))); }},
        {ProxyType::ssh, [](const ProxyServerProfile& p) {
             p.setUsername("root");
             // Pins as they are stored: a key line and an unpadded fingerprint.
             p.setSSHOptions(SSHOptions{{"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAICAqOJ+1vmMUzTWVAGUwNvG6codIt4GZ1q3vrMzmArY4",
                                         "SHA256:Ph+bALpWHkX9FrPf6dLR73jiAWGHPN0TzGQE/twy974"},
                                        true, std::nullopt});
             // The SSH case is the one that carries an outbound interface and a front proxy.
             // Removing these two setters would leave both records untested in this round trip.
             p.setOutboundInterface(OutboundInterface{"en0", "Ethernet", true});
             p.setFrontProxyID(uuid(9)); }},
    };
    // Ties the table to the number of proxy types, so adding a type stops the test here until it
    // gets a case.
    ASSERT_EQ(std::size(cases), proxyTypeAllCases().size());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.type)));
        auto stored = proxy("a", c.type, "server.example", 443);
        c.fill(stored);
        auto draft = proxyDraft(stored);
        EXPECT_EQ(draft.type, c.type);
        // The target starts as a SOCKS5 entry with an empty host and port 0. Whatever matches
        // afterwards, the type included, was put there by writeProxyDraft and not by the setup.
        auto again = proxy("b", ProxyType::socks5, "", 0);
        writeProxyDraft(draft, again);
        expectSameRecords(stored, again);
        // And once more from the saved copy (whose name is the caller's): the saved form is stable.
        auto reread = proxyDraft(again);
        reread.name = draft.name;
        // Both drafts are compared after normalized(), so the check is on that form and not on the
        // raw text of the fields.
        EXPECT_EQ(reread.normalized(), draft.normalized());
    }
}

// Two rules of writing back: a default shown in the draft must not turn into a stored record, and
// records of a former type must not stay behind.
TEST_F(ProxyDraftStorage, TrojanWithoutStreamStaysWithoutAndTypeChangeClearsTheOldRecords) {
    auto trojan = proxy("t", ProxyType::trojan, "h", 443);
    auto draft = proxyDraft(trojan);
    EXPECT_TRUE(draft.stream.security.isTLS());
    writeProxyDraft(draft, trojan);
    // The draft had to show TLS although nothing was stored. Saving it unedited must leave the
    // stream unset, or merely opening and saving an entry would change it.
    EXPECT_EQ(trojan.streamOptions(), std::nullopt);

    auto h = proxy("h", ProxyType::hysteria2, "h", 443);
    h.setHysteria2Options(Hysteria2Options{HopPortSet::parse("1-2"), std::nullopt, std::nullopt, 10});
    auto d = proxyDraft(h);
    // Only the type is changed; the draft still carries the Hysteria2 ports and download rate. The
    // write has to follow the new type and clear the old record, not copy over whatever the draft
    // still holds.
    d.type = ProxyType::socks5;
    writeProxyDraft(d, h);
    EXPECT_EQ(h.type(), ProxyType::socks5);
    EXPECT_EQ(h.hysteria2Options(), std::nullopt);
}

TEST_F(ProxyDraftStorage, DirectEntriesComeBackTheSame) {
    DirectEntryProfile::Values values;
    values.name = "Wired";
    auto entry = DirectEntryProfile::insert(context, values);
    // The three settings differ from what a bare entry gives, as the end of the test shows for DNS
    // and private addresses. A value that was not carried over would therefore be seen.
    entry.setOutboundInterface(OutboundInterface{"en0", "Ethernet", true});
    entry.setDNSFollowsInterface(false);
    entry.setCanReachPrivateNetwork(true);
    auto draft = proxyDraft(entry);
    EXPECT_EQ(draft.kind, ProxyDraft::Kind::direct);
    EXPECT_EQ(draft.port, 0);
    EXPECT_FALSE(draft.dnsFollowsInterface);
    // No value means no complaint: a direct draft is valid even with port 0, as the port has no
    // use for this kind.
    EXPECT_EQ(draft.validate(), std::nullopt);
    auto other = DirectEntryProfile::insert(context, DirectEntryProfile::Values{});
    writeDirectEntryDraft(draft, other);
    EXPECT_EQ(other.outboundInterface(), entry.outboundInterface());
    EXPECT_EQ(other.dnsFollowsInterface(), false);
    EXPECT_EQ(other.canReachPrivateNetwork(), true);

    // An entry with nothing stored reads as DNS through the interface on and private addresses
    // off. The draft needs plain values, so unset ones are resolved when it is read.
    auto bare = DirectEntryProfile::insert(context, DirectEntryProfile::Values{});
    EXPECT_TRUE(proxyDraft(bare).dnsFollowsInterface);
    EXPECT_FALSE(proxyDraft(bare).canReachPrivateNetwork);
}

} // namespace
} // namespace muvelo
