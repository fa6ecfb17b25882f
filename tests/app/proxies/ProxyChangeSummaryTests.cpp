// The activity line of an edit: what a new entry is, and which settings changed, in their fixed order,
// with secrets named but never shown.
#include "app/proxies/editing/ProxyChangeSummary.h"

#include <gtest/gtest.h>

#include <functional>

namespace muvelo {
namespace {

using T = ProxyStreamOptions::Transport;
using Edit = std::function<void(ProxyDraft&)>;

// The baseline draft behind the expected texts. Its host and port 443 explain why a row with
// nothing to report ends in "proxy.example:443". The stream is chosen from the type passed in, so
// a later edit that sets only d.type keeps the stream of the old type; rows that need the new
// type's stream start from a fresh draft instead.
ProxyDraft summaryDraft(ProxyType type) {
    ProxyDraft d;
    d.name = "P";
    d.type = type;
    d.host = "proxy.example";
    d.port = 443;
    d.stream = ProxyDraft::defaultStream(type);
    // Runs for drafts created as Shadowsocks. The row that turns a SOCKS5 draft into Shadowsocks
    // never passes here, so the aes-256-gcm it expects comes from the draft's own default cipher.
    if (type == ProxyType::shadowsocks) d.shadowsocks.method = ShadowsocksMethod::aes256GCM;
    return d;
}

// The draft is taken by value, so the edit works on a copy and the caller's draft stays as it was.
// That lets one base serve as the "before" of many rows, and lets edits be nested.
ProxyDraft edited(ProxyDraft d, const Edit& edit) {
    edit(d);
    return d;
}

// Two results differ in the key when fill differs, and in the chain when the count differs:
// keyMaterial(1, 1) and keyMaterial(1, 2) hold the same private key but chains of one and two
// entries. With the default count the chain is empty, as the SSH keys here have it.
ProxyKeyMaterial keyMaterial(std::uint8_t fill, std::size_t certificates = 0) {
    ProxyKeyMaterial key;
    key.kind = ProxyKeyMaterial::Kind::ed25519;
    key.privateKey = Bytes(32, fill);
    // The entries are two-byte placeholders that are good for comparing, not for parsing. A
    // changed fill therefore changes the key and each chain entry together.
    for (std::size_t i = 0; i < certificates; ++i) key.certificateChain.push_back(Bytes{0x30, fill});
    return key;
}

// The last field is the fall-back flag, kept off here. Rows that need it on build the
// OutboundInterface themselves. An omitted display name is an empty string.
OutboundInterface interfaceNamed(std::string name, std::string display = {}) {
    return OutboundInterface{std::move(name), std::move(display), false};
}

// One comparison. Direction matters: swapping before and after turns "set" into "removed" or "on"
// into "off", so many settings have a row each way.
struct SummaryRow {
    const char* what;
    ProxyDraft before;
    ProxyDraft after;
    std::string expected;
};

// Uses EXPECT rather than ASSERT, so one wrong row does not hide the rows after it; row.what tells
// them apart in the failure output. The text is compared whole, which pins wording, order and the
// absence of extra items at once.
void expectRows(const std::vector<SummaryRow>& rows) {
    for (const SummaryRow& row : rows) {
        const std::string summary = ProxyChangeSummary::changeSummary(row.before, row.after);
        EXPECT_EQ(summary, row.expected) << row.what;
        // Items are joined with ", ", so a separator left behind after the last item is reported
        // separately from the text mismatch.
        EXPECT_FALSE(summary.ends_with(", ")) << row.what;
    }
}

// entrySummary describes a single draft with no comparison. The same text is what changeSummary
// gives when it finds no item, so a wording change here also breaks the "nothing changed" rows of
// the later tests.
TEST(ProxyChangeSummary, EntrySummaryNamesTheTypeAndAddressOrTheDirectInterface) {
    // The display names are spelled out by hand, since they are user-visible text: H2-Connect and
    // SOCKS5-TLS, for example, cannot be derived from the enumerator names. A new proxy type needs
    // its pair here.
    const std::vector<std::pair<ProxyType, std::string>> names{
        {ProxyType::socks5, "SOCKS5"},       {ProxyType::socks5TLS, "SOCKS5-TLS"}, {ProxyType::http, "HTTP"},
        {ProxyType::https, "HTTPS"},         {ProxyType::trojan, "Trojan"},        {ProxyType::shadowsocks, "Shadowsocks"},
        {ProxyType::vmess, "VMess"},         {ProxyType::vless, "VLESS"},          {ProxyType::hysteria2, "Hysteria2"},
        {ProxyType::tuic, "TUIC"},           {ProxyType::anytls, "AnyTLS"},        {ProxyType::h2Connect, "H2-Connect"},
        {ProxyType::trustTunnel, "TrustTunnel"}, {ProxyType::masque, "MASQUE"},    {ProxyType::ssh, "SSH"},
    };
    for (const auto& [type, name] : names) {
        EXPECT_EQ(ProxyChangeSummary::entrySummary(summaryDraft(type)), name + " proxy.example:443") << name;
    }
    // An IPv6 host is written as it is, without brackets.
    EXPECT_EQ(ProxyChangeSummary::entrySummary(edited(summaryDraft(ProxyType::socks5), [](ProxyDraft& d) {
                  d.host = "2001:db8::1";
                  d.port = 1080;
              })),
              "SOCKS5 2001:db8::1:1080");
    // For a direct entry the kind decides the form, and no host or port appears. Without an
    // interface a question mark stands in its place.
    ProxyDraft direct;
    direct.kind = ProxyDraft::Kind::direct;
    EXPECT_EQ(ProxyChangeSummary::entrySummary(direct), "Direct via ?");
    // Both names are given so that the check can tell them apart: the summary uses the system name
    // enp3s0, not the display name Ethernet.
    direct.outboundInterface = interfaceNamed("enp3s0", "Ethernet");
    EXPECT_EQ(ProxyChangeSummary::entrySummary(direct), "Direct via enp3s0");
}

// An interface change is written as old and new value, with "none" for a missing one on either
// side. Only the interface name counts: a new display name or fall-back flag yields no item, so
// the result is the plain entry summary.
TEST(ProxyChangeSummary, DirectEntries) {
    ProxyDraft direct;
    direct.kind = ProxyDraft::Kind::direct;
    direct.outboundInterface = interfaceNamed("enp3s0");
    expectRows({
        {"nothing changed", direct, direct, "Direct via enp3s0"},
        {"display name and fall-back give no item", direct,
         edited(direct, [](ProxyDraft& d) { d.outboundInterface = OutboundInterface{"enp3s0", "Wired", true}; }),
         "Direct via enp3s0"},
        {"interface removed", direct, edited(direct, [](ProxyDraft& d) { d.outboundInterface.reset(); }),
         "interface: enp3s0 \u2192 none"},
        {"interface chosen", edited(direct, [](ProxyDraft& d) { d.outboundInterface.reset(); }),
         edited(direct, [](ProxyDraft& d) { d.outboundInterface = interfaceNamed("wlan0"); }),
         "interface: none \u2192 wlan0"},
        {"all three, in order", direct,
         edited(direct,
                [](ProxyDraft& d) {
                    // The edits run in the reverse of the expected order, which shows that the
                    // order belongs to the summary and not to the sequence of changes. The two
                    // switches print only their new state, while the interface prints old and new.
                    d.canReachPrivateNetwork = true;
                    d.dnsFollowsInterface = false;
                    d.outboundInterface = interfaceNamed("wlan0");
                }),
         "interface: enp3s0 \u2192 wlan0, DNS through it: off, private addresses through it: on"},
    });
}

// Proxies share the interface item with direct entries, but a missing interface reads "auto" here
// and "none" there. The Shadowsocks row also gets "UDP: off" although no UDP field was edited:
// with supportsUDP unset, SOCKS5 relays UDP and Shadowsocks does not, so the type change alone
// switches it.
TEST(ProxyChangeSummary, AddressTypeAndInterface) {
    const ProxyDraft socks = edited(summaryDraft(ProxyType::socks5), [](ProxyDraft& d) { d.port = 1080; });
    // Differs from socks in the interface alone, so going from bound to socks tests removal
    // without any other item.
    const ProxyDraft bound = edited(socks, [](ProxyDraft& d) { d.outboundInterface = interfaceNamed("enp3s0"); });
    expectRows({
        {"nothing changed", socks, socks, "SOCKS5 proxy.example:1080"},
        {"unsummarised settings only", socks,
         edited(socks,
                [](ProxyDraft& d) {
                    // None of these seven edits may add an item for a SOCKS5 proxy. Two of them
                    // depend on the kind of entry: private addresses and DNS through the interface
                    // are reported for direct entries, as the DirectEntries test expects. The
                    // username depends on the type, since TUIC reports it as its UUID.
                    d.name = "Renamed";
                    d.username = "alice";
                    d.failureBehavior = ProxyFailureBehavior::direct;
                    d.canReachPrivateNetwork = true;
                    d.privateNetworkRoutes = "10.0.0.0/8";
                    d.dnsFollowsInterface = false;
                    d.frontProxyID = UUID::random();
                }),
         "SOCKS5 proxy.example:1080"},
        {"a port alone gives both pairs", socks, edited(socks, [](ProxyDraft& d) { d.port = 1081; }),
         "address: proxy.example:1080 \u2192 proxy.example:1081"},
        {"interface removed reads auto", bound, socks, "interface: enp3s0 \u2192 auto"},
        {"interface display name only", bound,
         edited(bound, [](ProxyDraft& d) { d.outboundInterface->displayName = "Wired"; }), "SOCKS5 proxy.example:1080"},
        {"type, address and interface meet in order", bound,
         edited(socks,
                [](ProxyDraft& d) {
                    // The after draft starts from socks and the before draft is bound, so the old
                    // interface in the expected text comes from bound. Host and port form one
                    // address item even when both change. HTTP has no UDP item, so losing SOCKS5's
                    // UDP relay goes unmentioned.
                    d.type = ProxyType::http;
                    d.host = "10.0.0.2";
                    d.port = 8080;
                    d.outboundInterface = interfaceNamed("wlan0");
                }),
         "type: SOCKS5 \u2192 HTTP, address: proxy.example:1080 \u2192 10.0.0.2:8080, interface: enp3s0 \u2192 wlan0"},
        {"SOCKS5 to Shadowsocks names the new cipher, the old has none", socks,
         edited(socks, [](ProxyDraft& d) { d.type = ProxyType::shadowsocks; }),
         "type: SOCKS5 \u2192 Shadowsocks, cipher: aes-256-gcm, UDP: off"},
    });
}

// Covers each TLS setting on its own, then all together. Pins and client certificates are reported
// by what happened to them, never by content. A pin swapped for another still reads "set", whereas
// a swapped client certificate reads "replaced".
TEST(ProxyChangeSummary, TLSOptions) {
    // The optional fields are filled, except the public-key pin, so that a row can clear one and
    // look for the wording of its fallback: the SNI falls back to the host, the verify name to the
    // SNI.
    const ProxyDraft https = edited(summaryDraft(ProxyType::https), [](ProxyDraft& d) {
        d.tls.serverName = "sni.example";
        d.tls.verifyName = "verify.example";
        d.tls.alpn = {"h2"};
        d.tls.certificateSHA256 = std::string(64, 'a');
        // One key with a one-entry chain. A longer chain or another key kind with the same private
        // key bytes must still count as a replacement, so the comparison has to cover the whole
        // record and not just the key.
        d.tls.clientIdentity = keyMaterial(1, 1);
    });
    // Each call starts again from the untouched https draft, so edits do not build up from row to
    // row.
    const auto with = [&](const Edit& edit) { return edited(https, edit); };
    expectRows({
        {"SNI cleared", https, with([](ProxyDraft& d) { d.tls.serverName.reset(); }), "SNI: the host"},
        {"SNI omitted", https, with([](ProxyDraft& d) { d.tls.omitsServerName = true; }), "SNI: none"},
        {"SNI changed", https, with([](ProxyDraft& d) { d.tls.serverName = "other.example"; }), "SNI: other.example"},
        {"verify name cleared", https, with([](ProxyDraft& d) { d.tls.verifyName.reset(); }), "verify name: the SNI"},
        {"ALPN emptied", https, with([](ProxyDraft& d) { d.tls.alpn.clear(); }), "ALPN: none"},
        {"ALPN of two, no space", https, with([](ProxyDraft& d) { d.tls.alpn = {"h2", "http/1.1"}; }),
         "ALPN: h2,http/1.1"},
        {"ALPN order counts", with([](ProxyDraft& d) { d.tls.alpn = {"http/1.1", "h2"}; }),
         with([](ProxyDraft& d) { d.tls.alpn = {"h2", "http/1.1"}; }), "ALPN: h2,http/1.1"},
        {"certificate pin replaced is only set", https,
         with([](ProxyDraft& d) { d.tls.certificateSHA256 = std::string(64, 'b'); }), "certificate pin: set"},
        {"certificate pin removed", https, with([](ProxyDraft& d) { d.tls.certificateSHA256.reset(); }),
         "certificate pin: removed"},
        {"public-key pin set", https, with([](ProxyDraft& d) { d.tls.publicKeySHA256 = std::string(64, 'c'); }),
         "public-key pin: set"},
        {"verification skipped", https, with([](ProxyDraft& d) { d.tls.skipsCertificateVerification = true; }),
         "certificate verification: skipped"},
        {"verification back on", with([](ProxyDraft& d) { d.tls.skipsCertificateVerification = true; }), https,
         "certificate verification: on"},
        {"client certificate set", with([](ProxyDraft& d) { d.tls.clientIdentity.reset(); }), https,
         "client certificate: set"},
        {"client certificate removed", https, with([](ProxyDraft& d) { d.tls.clientIdentity.reset(); }),
         "client certificate: removed"},
        {"client certificate with another chain is replaced", https,
         with([](ProxyDraft& d) { d.tls.clientIdentity = keyMaterial(1, 2); }), "client certificate: replaced"},
        {"client certificate with another key kind is replaced", https,
         with([](ProxyDraft& d) { d.tls.clientIdentity->kind = ProxyKeyMaterial::Kind::p256; }),
         "client certificate: replaced"},
        {"every TLS item, in order", https, with([](ProxyDraft& d) {
             // Changes every TLS item in exactly the reverse of the expected order, from client
             // certificate back to SNI, so the fixed output order cannot come from the edits.
             d.tls.clientIdentity.reset();
             d.tls.skipsCertificateVerification = true;
             d.tls.publicKeySHA256 = std::string(64, 'c');
             d.tls.certificateSHA256.reset();
             d.tls.alpn.clear();
             d.tls.verifyName = "v2.example";
             // The server name is still sni.example at this point. The omit switch takes
             // precedence over it, giving "SNI: none" rather than the name; "SNI: the host" is
             // kept for a cleared name without the switch.
             d.tls.omitsServerName = true;
         }),
         "SNI: none, verify name: v2.example, ALPN: none, certificate pin: removed, public-key pin: set, "
         "certificate verification: skipped, client certificate: removed"},
    });
}

// ShadowTLS and simple-obfs follow one pattern. Turning the option on or changing its version or
// mode prints that value, removing it prints "off", and a change to its other fields prints only
// "settings: changed". This is how a new ShadowTLS password is noticed without being shown.
TEST(ProxyChangeSummary, ShadowsocksCipherAndExtras) {
    const ProxyDraft ss = summaryDraft(ProxyType::shadowsocks);
    const ShadowTLSOptions shadowTLS{ShadowTLSVersion::v3, "cover.example", "shadow-secret-1"};
    // The lambda captures by reference because it reads the local shadowTLS. The edit runs at once
    // inside edited, so the reference does not outlive the local.
    const ProxyDraft withShadowTLS = edited(ss, [&](ProxyDraft& d) { d.shadowsocks.shadowTLS = shadowTLS; });
    const ProxyDraft withObfs = edited(ss, [](ProxyDraft& d) {
        d.shadowsocks.obfs = SimpleObfsOptions{SimpleObfsOptions::Mode::http, "obfs.example", "/"};
    });
    expectRows({
        {"cipher changed", ss,
         edited(ss, [](ProxyDraft& d) { d.shadowsocks.method = ShadowsocksMethod::blake3ChaCha20Poly1305; }),
         "cipher: 2022-blake3-chacha20-poly1305"},
        {"ShadowTLS on", ss, withShadowTLS, "ShadowTLS: v3"},
        {"ShadowTLS to another version", withShadowTLS,
         edited(withShadowTLS, [](ProxyDraft& d) { d.shadowsocks.shadowTLS->version = ShadowTLSVersion::v2; }),
         "ShadowTLS: v2"},
        {"ShadowTLS password changed: named, not shown", withShadowTLS,
         edited(withShadowTLS, [](ProxyDraft& d) { d.shadowsocks.shadowTLS->password = "shadow-secret-2"; }),
         "ShadowTLS settings: changed"},
        {"ShadowTLS off", withShadowTLS, ss, "ShadowTLS: off"},
        {"simple-obfs on", ss, withObfs, "simple-obfs: http"},
        {"simple-obfs to tls", withObfs,
         edited(withObfs, [](ProxyDraft& d) { d.shadowsocks.obfs->mode = SimpleObfsOptions::Mode::tls; }),
         "simple-obfs: tls"},
        {"simple-obfs host changed", withObfs,
         edited(withObfs, [](ProxyDraft& d) { d.shadowsocks.obfs->host = "other.example"; }),
         "simple-obfs settings: changed"},
        {"simple-obfs off", withObfs, ss, "simple-obfs: off"},
        {"UDP port set", ss, edited(ss, [](ProxyDraft& d) { d.shadowsocks.udpPort = 8443; }), "UDP port: 8443"},
        {"UDP port cleared", edited(ss, [](ProxyDraft& d) { d.shadowsocks.udpPort = 8443; }), ss,
         "UDP port: the proxy's"},
        {"cipher, ShadowTLS, simple-obfs and UDP port meet in order", withObfs, edited(withShadowTLS, [](ProxyDraft& d) {
             // The before draft has simple-obfs and no ShadowTLS, and the after draft the
             // opposite, so one row sees one option switched on and the other off. Cipher and UDP
             // port are added around them to fix the order of all four.
             d.shadowsocks.method = ShadowsocksMethod::none;
             d.shadowsocks.udpPort = 9000;
         }),
         "cipher: none, ShadowTLS: v3, simple-obfs: off, UDP port: 9000"},
        {"leaving Shadowsocks drops its items", withShadowTLS,
         edited(withShadowTLS, [](ProxyDraft& d) { d.type = ProxyType::http; }), "type: Shadowsocks \u2192 HTTP"},
    });
}

// Stream items appear when both types carry a stream. Trojan to VMess is compared and gives "TLS:
// off", because Trojan starts with TLS and VMess without. HTTPS to Trojan has no old stream to
// compare with, so only the type is named.
TEST(ProxyChangeSummary, StreamsOfTrojanVMessAndVLESS) {
    const ProxyDraft trojan = summaryDraft(ProxyType::trojan);
    // A fresh VLESS draft has no stream security and no flow. Editing its encryption string alone
    // is expected to print "flow: none": the change is signalled through the flow item, and the
    // string itself does not appear.
    const ProxyDraft vless = summaryDraft(ProxyType::vless);
    const ProxyDraft vmess = summaryDraft(ProxyType::vmess);
    // A draft holds REALITY in two places: the options inside stream.security, which are compared,
    // and the text fields in d.reality, which are not. A test that edits only the text fields
    // therefore expects the plain entry summary. Within the options, the post-quantum switch is
    // left out of the comparison too.
    RealityOptions reality;
    reality.serverName = "cover.example";
    reality.publicKey = Bytes(32, 7);
    reality.shortID = Bytes{0x01, 0x02};
    // Works on its own copy of the draft, so it can be applied to Trojan and VLESS alike and
    // called again inside a row for both sides.
    const auto realityOf = [&](ProxyDraft d) {
        d.stream.security = StreamSecurity::reality(reality);
        return d;
    };
    // Sets the transport and leaves the stream's other fields alone. What those fields mean to the
    // summary depends on it: early data counts for WebSocket but not for HTTP upgrade, and fast
    // open the other way round.
    const auto transportOf = [](ProxyDraft d, T transport) {
        d.stream.transport = transport;
        return d;
    };
    const ProxyDraft ws = transportOf(vless, T::webSocket);
    const ProxyDraft grpc = transportOf(vless, T::grpc);
    expectRows({
        {"Trojan TLS settings changed, still TLS: no security item", trojan,
         edited(trojan, [](ProxyDraft& d) { d.tls.serverName = "sni.example"; }), "SNI: sni.example"},
        {"Trojan to REALITY", trojan, realityOf(trojan), "security: REALITY"},
        {"Trojan from a type without a stream: no security item", summaryDraft(ProxyType::https), trojan,
         "type: HTTPS \u2192 Trojan"},
        {"VLESS security none to TLS", vless,
         edited(vless, [](ProxyDraft& d) { d.stream.security = StreamSecurity::tls(); }), "TLS: on"},
        {"VLESS TLS to none", edited(vless, [](ProxyDraft& d) { d.stream.security = StreamSecurity::tls(); }), vless,
         "TLS: off"},
        {"REALITY short id changed", realityOf(vless),
         edited(realityOf(vless), [](ProxyDraft& d) { d.stream.security.realityOptions()->shortID = Bytes{0x03}; }),
         "REALITY settings: changed"},
        {"REALITY post-quantum switch alone is not compared", realityOf(vless),
         edited(realityOf(vless), [](ProxyDraft& d) { d.stream.security.realityOptions()->postQuantum = false; }),
         "VLESS proxy.example:443"},
        {"separate REALITY text fields are not compared", vless,
         edited(vless, [](ProxyDraft& d) { d.reality.shortID = "0a0b"; }), "VLESS proxy.example:443"},
        {"transport to WebSocket", vless, ws, "transport: ws"},
        {"WebSocket path, Host, headers and early data in order", ws, edited(ws, [](ProxyDraft& d) {
             // Set in reverse of the expected order. Path and Host are mentioned without their
             // values, and headers by their number, here 2. The number is not what is compared:
             // another row changes one header's value and still gets "headers: 1".
             d.stream.maxEarlyData = 2048;
             d.stream.headers = {{"X-A", "1"}, {"X-B", "2"}};
             d.stream.host = "cdn.example";
             d.stream.path = "/ws";
         }),
         "path: changed, Host: set, headers: 2, early data: 2048"},
        {"Host cleared", edited(ws, [](ProxyDraft& d) { d.stream.host = "cdn.example"; }), ws, "Host: the server's"},
        {"header value counts", edited(ws, [](ProxyDraft& d) { d.stream.headers = {{"X-A", "1"}}; }),
         edited(ws, [](ProxyDraft& d) { d.stream.headers = {{"X-A", "2"}}; }), "headers: 1"},
        {"fast open of WebSocket gives no item", ws, edited(ws, [](ProxyDraft& d) { d.stream.fastOpen = true; }),
         "VLESS proxy.example:443"},
        {"fast open of HTTP upgrade", transportOf(vless, T::httpUpgrade),
         edited(transportOf(vless, T::httpUpgrade), [](ProxyDraft& d) { d.stream.fastOpen = true; }), "fast open: on"},
        {"early data of HTTP upgrade gives no item", transportOf(vless, T::httpUpgrade),
         edited(transportOf(vless, T::httpUpgrade), [](ProxyDraft& d) { d.stream.maxEarlyData = 10; }),
         "VLESS proxy.example:443"},
        {"XHTTP mode and extra give no item", transportOf(vless, T::xhttp),
         edited(transportOf(vless, T::xhttp), [](ProxyDraft& d) {
             // Both fields belong to XHTTP and both change, yet the result is the plain entry
             // summary. They are knowingly outside what the activity line covers.
             d.stream.xhttpMode = XHTTPMode::packetUp;
             d.stream.xhttpExtra = "{}";
         }),
         "VLESS proxy.example:443"},
        {"gRPC blank and \"/\" service names are the same", edited(grpc, [](ProxyDraft& d) { d.stream.path = " / "; }),
         edited(grpc, [](ProxyDraft& d) { d.stream.path = ""; }), "VLESS proxy.example:443"},
        {"gRPC to a service name, authority and multi mode, in order", vless, edited(grpc, [](ProxyDraft& d) {
             // gRPC reuses the stream's path as service name and its host as authority, so the
             // same fields that read "path" and "Host" for WebSocket get other labels here. A
             // blank path and " / " count as the same service name, so moving between them gives
             // no item.
             d.stream.grpcMultiMode = true;
             d.stream.host = "authority.example";
             d.stream.path = "GunService";
         }),
         "transport: grpc, service name: changed, authority: set, mode: multi"},
        {"gRPC authority cleared and gun mode", edited(grpc, [](ProxyDraft& d) {
             // Here the edited draft is the before side and plain gRPC the after side, which tests
             // the wording for going back: the authority returns to the server's and the mode to
             // gun.
             d.stream.host = "a.example";
             d.stream.grpcMultiMode = true;
         }),
         grpc, "authority: the server's, mode: gun"},
        {"VMess from Trojan: cipher, then the stream", trojan, edited(vmess, [](ProxyDraft& d) { d.vmess.security = VMessSecurity::aes128GCM; }),
         "type: Trojan \u2192 VMess, cipher: aes-128-gcm, TLS: off"},
        {"VMess zero cipher turns UDP off", edited(vmess, [](ProxyDraft& d) { d.supportsUDP = true; }),
         edited(vmess, [](ProxyDraft& d) {
             // UDP is allowed on both sides, so the stored switch does not change. The zero cipher
             // makes the effective relay off, and since the effective value is compared, one edit
             // yields two items.
             d.supportsUDP = true;
             d.vmess.security = VMessSecurity::zero;
         }),
         "cipher: zero, UDP: off"},
        {"VLESS encryption alone names the unchanged flow", vless,
         edited(vless, [](ProxyDraft& d) { d.vless.encryption = "mlkem768x25519plus.native.0rtt.key"; }),
         "flow: none"},
        {"VLESS flow to Vision", vless, edited(vless, [](ProxyDraft& d) { d.vless.flow = VLESSFlow::vision; }),
         "flow: xtls-rprx-vision"},
        {"VLESS from Trojan: stream, flow, then UDP encoding", trojan, edited(vless, [](ProxyDraft& d) {
             // Gives VLESS the TLS security a Trojan draft already has, so no security item
             // appears in the expected text. Without this line the row would also report TLS going
             // off, as the VMess row does.
             d.stream.security = StreamSecurity::tls();
             d.vless.flow = VLESSFlow::vision;
             d.packetEncoding = V2RayPacketEncoding::xudp;
             d.supportsUDP = true;
         }),
         "type: Trojan \u2192 VLESS, flow: xtls-rprx-vision, UDP: on, UDP encoding: xudp"},
    });
}

// The UDP item compares what a draft effectively relays, not the stored field. SOCKS5 with the
// field unset already relays UDP, so setting it to true changes nothing visible, while VMess
// starts off and does report it. HTTP and SSH have no UDP item, not even when the old type relayed
// UDP.
TEST(ProxyChangeSummary, UDPAndPacketEncoding) {
    const ProxyDraft socks = summaryDraft(ProxyType::socks5);
    const ProxyDraft vmess = summaryDraft(ProxyType::vmess);
    // Used on both sides: as a change from plain VMess, and as a starting point that keeps its
    // encoding on the way to VLESS, where the unchanged encoding must not be listed.
    const ProxyDraft xudpVMess = edited(vmess, [](ProxyDraft& d) { d.packetEncoding = V2RayPacketEncoding::xudp; });
    expectRows({
        {"SOCKS5 UDP off", socks, edited(socks, [](ProxyDraft& d) { d.supportsUDP = false; }), "UDP: off"},
        {"the same effective relay gives no item", socks, edited(socks, [](ProxyDraft& d) { d.supportsUDP = true; }),
         "SOCKS5 proxy.example:443"},
        {"HTTP never has a UDP item", summaryDraft(ProxyType::http),
         edited(summaryDraft(ProxyType::http), [](ProxyDraft& d) { d.supportsUDP = true; }), "HTTP proxy.example:443"},
        {"SSH never has a UDP item", edited(socks, [](ProxyDraft& d) { d.username = "u"; }),
         edited(summaryDraft(ProxyType::ssh), [](ProxyDraft& d) { d.username = "u"; }), "type: SOCKS5 \u2192 SSH"},
        {"encoding to XUDP", vmess, xudpVMess, "UDP encoding: xudp"},
        {"XUDP kept from VMess to VLESS", xudpVMess,
         edited(summaryDraft(ProxyType::vless), [](ProxyDraft& d) { d.packetEncoding = V2RayPacketEncoding::xudp; }),
         "type: VMess \u2192 VLESS"},
        {"UDP relay and encoding meet", vmess, edited(xudpVMess, [](ProxyDraft& d) { d.supportsUDP = true; }),
         "UDP: on, UDP encoding: xudp"},
    });
}

// The hop interval matters only when there is more than one port to hop between. So clearing the
// ports also silences the interval: going from hopping to hy2 drops the interval of 20 as well,
// but only "ports: the proxy's port" is expected.
TEST(ProxyChangeSummary, Hysteria2AndTUICHopping) {
    const ProxyDraft hy2 = summaryDraft(ProxyType::hysteria2);
    const auto hy2With = [&](const Edit& edit) { return edited(hy2, edit); };
    // The range includes both ends, 20000 to 20010, so there is something to hop between. If the
    // interval is then cleared, the summary names the 30 seconds that apply in its absence.
    const ProxyDraft hopping = hy2With([](ProxyDraft& d) {
        d.hysteria2.ports = "20000-20010";  // eleven ports
        d.hysteria2.hopInterval = "20";
    });
    const ProxyDraft salamander = hy2With([](ProxyDraft& d) {
        d.hysteria2.obfuscation = Hysteria2Obfuscation::Kind::salamander;
        d.hysteria2.obfuscationPassword = "obfs-secret-1";
    });
    // TUIC keeps its user id in the username field. A change is announced as "UUID: changed"
    // without the value, and only when both sides are TUIC.
    const ProxyDraft tuic = edited(summaryDraft(ProxyType::tuic),
                                   [](ProxyDraft& d) { d.username = "9a3b1c2d-4e5f-4a6b-8c9d-0e1f2a3b4c5d"; });
    expectRows({
        {"a single port: no hop interval item", hy2With([](ProxyDraft& d) { d.hysteria2.ports = "443"; }),
         hy2With([](ProxyDraft& d) {
             // One port on both sides leaves nothing to hop between, so the interval going from
             // unset to 40 is not worth an item.
             d.hysteria2.ports = "443";
             d.hysteria2.hopInterval = "40";
         }),
         "Hysteria2 proxy.example:443"},
        {"eleven ports, interval cleared: 30 s", hopping,
         edited(hopping, [](ProxyDraft& d) { d.hysteria2.hopInterval.clear(); }), "hop interval: 30s"},
        {"an interval range", hopping, edited(hopping, [](ProxyDraft& d) { d.hysteria2.hopInterval = "15-30"; }),
         "hop interval: 15-30s"},
        {"ports in their text form", hy2, hy2With([](ProxyDraft& d) { d.hysteria2.ports = "443, 20000-20100"; }),
         "ports: 443,20000-20100"},
        {"ports cleared", hopping, hy2, "ports: the proxy's port"},
        {"obfuscation on", hy2, salamander, "obfuscation: salamander"},
        {"obfuscation to gecko", salamander,
         edited(salamander, [](ProxyDraft& d) { d.hysteria2.obfuscation = Hysteria2Obfuscation::Kind::gecko; }),
         "obfuscation: gecko"},
        {"obfuscation password changed: named, not shown", salamander,
         edited(salamander, [](ProxyDraft& d) { d.hysteria2.obfuscationPassword = "obfs-secret-2"; }),
         "obfuscation: changed"},
        {"obfuscation off", salamander, hy2, "obfuscation: none"},
        {"download set", hy2, hy2With([](ProxyDraft& d) { d.hysteria2.downloadMbps = 100; }), "download: 100 Mbps"},
        {"download cleared", hy2With([](ProxyDraft& d) { d.hysteria2.downloadMbps = 100; }), hy2, "download: unset"},
        {"ports, interval, obfuscation and download meet in order", salamander, edited(hopping, [](ProxyDraft& d) {
             d.hysteria2.downloadMbps = 50;
         }),
         "ports: 20000-20010, hop interval: 20s, obfuscation: none, download: 50 Mbps"},
        {"TUIC user id changed: named, not shown", tuic,
         edited(tuic, [](ProxyDraft& d) { d.username = "0e1f2a3b-4c5d-4a6b-8c9d-9a3b1c2d4e5f"; }), "UUID: changed"},
        {"to TUIC from another type: no UUID item", edited(summaryDraft(ProxyType::socks5), [](ProxyDraft& d) {
             // The username differs from the TUIC id on the other side, but in a SOCKS5 draft it
             // is an ordinary user name. Comparing the two would report a UUID change that never
             // took place.
             d.username = "someone";
         }),
         tuic, "type: SOCKS5 \u2192 TUIC"},
        {"TUIC relay mode, ports and interval in order", tuic, edited(tuic, [](ProxyDraft& d) {
             // The range 1000-1001 is the smallest that hops, with two ports, so it is enough to
             // make the interval item appear next to the ports.
             d.tuic.udpRelayMode = TUICOptions::UDPRelayMode::quic;
             d.tuic.ports = "1000-1001";
             d.tuic.hopInterval = "10";
         }),
         "UDP relay mode: quic, ports: 1000-1001, hop interval: 10s"},
        {"MASQUE ports give no item", summaryDraft(ProxyType::masque),
         edited(summaryDraft(ProxyType::masque), [](ProxyDraft& d) { d.masque.ports = "1000-2000"; }),
         "MASQUE proxy.example:443"},
    });
}

// For SSH a private key can be set, removed or replaced, and host keys are reported by how many
// are pinned. An AnyTLS client name is described as "own" or "none" and never quoted; a name of
// spaces counts as none.
TEST(ProxyChangeSummary, SSHAndAnyTLS) {
    const ProxyDraft ssh = edited(summaryDraft(ProxyType::ssh), [](ProxyDraft& d) {
        d.username = "u";
        d.ssh.privateKey = keyMaterial(1);
        // One pinned key line. Another row appends a newline and a fingerprint to it, giving two
        // entries and "host keys pinned: 2", so key lines and fingerprints count alike.
        d.ssh.hostKeys = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAICAqOJ+1vmMUzTWVAGUwNvG6codIt4GZ1q3vrMzmArY4";
    });
    const ProxyDraft anytls = summaryDraft(ProxyType::anytls);
    expectRows({
        {"private key set", edited(ssh, [](ProxyDraft& d) { d.ssh.privateKey.reset(); }), ssh, "private key: set"},
        {"private key removed", ssh, edited(ssh, [](ProxyDraft& d) { d.ssh.privateKey.reset(); }),
         "private key: removed"},
        {"private key replaced", ssh, edited(ssh, [](ProxyDraft& d) { d.ssh.privateKey = keyMaterial(2); }),
         "private key: replaced"},
        {"host keys pinned", ssh,
         edited(ssh, [](ProxyDraft& d) { d.ssh.hostKeys += "\nSHA256:Ph+bALpWHkX9FrPf6dLR73jiAWGHPN0TzGQE/twy974"; }),
         "host keys pinned: 2"},
        {"any host key, with the pins removed", ssh, edited(ssh, [](ProxyDraft& d) {
             // Two separate edits, two separate items: removing the pins gives a count of 0, and
             // accepting any key turns verification off. An empty pin list alone does not produce
             // the second item.
             d.ssh.hostKeys.clear();
             d.ssh.acceptsAnyHostKey = true;
         }),
         "host keys pinned: 0, host key verification: off"},
        {"from SOCKS5 to SSH every option is new", edited(summaryDraft(ProxyType::socks5), [](ProxyDraft& d) {
             // Both sides have the same username. The SSH options are compared as if the SOCKS5
             // side had none, so a key and a pin that were there from the start read as "set" and
             // "1".
             d.username = "u";
         }),
         ssh, "type: SOCKS5 \u2192 SSH, private key: set, host keys pinned: 1"},
        {"AnyTLS client name set", anytls, edited(anytls, [](ProxyDraft& d) { d.anytlsClient = "my-client"; }),
         "client name: own"},
        {"AnyTLS client name cleared", edited(anytls, [](ProxyDraft& d) { d.anytlsClient = "my-client"; }), anytls,
         "client name: none"},
        {"AnyTLS blank client name is none", anytls, edited(anytls, [](ProxyDraft& d) { d.anytlsClient = "  "; }),
         "AnyTLS proxy.example:443"},
        {"H2-Connect settings give no item", summaryDraft(ProxyType::h2Connect),
         edited(summaryDraft(ProxyType::h2Connect), [](ProxyDraft& d) {
             // These settings of an H2-Connect proxy stay outside the activity line, so changing
             // them leaves the plain entry summary.
             d.http2MaxStreams = "50";
             d.http2Headers = "X-A: 1";
         }),
         "H2-Connect proxy.example:443"},
    });
}

// The rows above fix exact texts; this test states the rule behind them, so it still holds if the
// wording is changed one day.
TEST(ProxyChangeSummary, NoSecretIsEverShown) {
    ProxyDraft before = summaryDraft(ProxyType::shadowsocks);
    before.shadowsocks.shadowTLS = ShadowTLSOptions{ShadowTLSVersion::v3, "cover.example", "shadow-secret-1"};
    ProxyDraft after = before;
    // Old and new password differ only in the last character. Both are at risk of being printed,
    // since a summary may quote the old value as well as the new.
    after.shadowsocks.shadowTLS->password = "shadow-secret-2";
    after.tls.certificateSHA256 = std::string(64, 'e');
    const std::string summary = ProxyChangeSummary::changeSummary(before, after);
    // The shared prefix covers both passwords with one search. A run of four e's would betray any
    // part of the pin of that length or more, and does not occur in the summary's own words.
    for (const std::string_view secret : {"shadow-secret", "eeee"}) {
        EXPECT_EQ(summary.find(secret), std::string::npos) << summary;
    }
}

} // namespace
} // namespace muvelo
