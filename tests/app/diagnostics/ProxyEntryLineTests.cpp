// The secret-free one-line summaries of proxies, groups and subscriptions.
#include "app/diagnostics/GroupSummaries.h"
#include "app/diagnostics/ProxyEntryLines.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

// Sets just the fields a line cannot do without and leaves the rest at their defaults, so tests
// built on it show what a default proxy prints.
SnapshotProxy plainProxy(std::string type, std::string host) {
    SnapshotProxy proxy;
    proxy.name = "P";
    proxy.type = std::move(type);
    proxy.host = std::move(host);
    proxy.isEnabled = true;
    return proxy;
}

// The line for a plainProxy of type vless. The host itself is absent and only its locality is
// printed; two spaces part the fields.
constexpr const char* plainHead = "  \u2022 \"P\"  vless  [remote]  UDP: off  enabled  on-fail: block  private nets: bypassed  interface: auto";

TEST(ProxyEntryLines, DefaultOptionsEndAfterTheInterface) {
    EXPECT_EQ(renderProxyLine(plainProxy("vless", "proxy.example")), plainHead);
}

TEST(ProxyEntryLines, HostLocality) {
    const std::pair<const char*, const char*> cases[] = {
        {"172.31.0.9", "LAN"}, {"172.32.0.1", "remote"}, {"fd12::1", "LAN"},          {"localhost", "local"},
        {"127.0.0.1", "local"}, {"10.1.2.3", "LAN"},    {"proxy.example", "remote"}, {"192.168.0.1", "LAN"},
    };
    for (const auto& [host, locality] : cases) EXPECT_EQ(hostLocality(host), locality) << host;
}

TEST(ProxyEntryLines, OptionParts) {
    ProxyStreamOptions tlsTCP;
    // The same TLS options give no text for trojan but "TLS" for vless. In the rows below, the
    // summary mentions TLS or its absence for vless and leaves it out for trojan.
    tlsTCP.security = StreamSecurity::tls();
    ProxyStreamOptions ws;
    ws.transport = ProxyStreamOptions::Transport::webSocket;
    // The ed value in the path's query is reported as early data, and the path counts as custom.
    ws.path = "/ws?ed=4096";
    ProxyStreamOptions wsLarge = ws;
    // Early data is capped: 100000 is reported as 8192.
    wsLarge.path = "/ws?ed=100000";
    ProxyStreamOptions wsNone = ws;
    // A bare "/" is the default path and adds nothing to the summary.
    wsNone.path = "/";
    ProxyStreamOptions grpc;
    grpc.transport = ProxyStreamOptions::Transport::grpc;
    // Spaces around a lone slash are ignored, so this path is not reported either.
    grpc.path = "  / ";
    ProxyStreamOptions reality;
    // The empty server name is reported as taken from the address, the empty Bytes as no short id,
    // and the key merely as set.
    reality.security = StreamSecurity::reality(RealityOptions{"", Bytes(32, 1), Bytes(), RealityFingerprint::chrome, false});

    struct Case {
        std::optional<ProxyStreamOptions> stream;
        const char* type;
        // nullopt means there is nothing worth saying, which is different from an empty text.
        std::optional<std::string> summary;
    };
    const Case cases[] = {
        {tlsTCP, "trojan", std::nullopt},
        {tlsTCP, "vless", "TLS"},
        {ws, "vless", "no TLS, WebSocket, custom path, early data 4096"},
        {wsLarge, "vless", "no TLS, WebSocket, custom path, early data 8192"},
        {wsNone, "trojan", "WebSocket"},
        {grpc, "trojan", "gRPC, gun"},
        {reality, "vless",
         "REALITY (server name from the address, public key set, no short id, fingerprint chrome, post-quantum off)"},
    };
    // The stream is dereferenced without a check, so every row has to supply one.
    for (const Case& c : cases) EXPECT_EQ(streamSummary(*c.stream, c.type), c.summary) << c.type;

    Hysteria2Obfuscation gecko{Hysteria2Obfuscation::Kind::gecko, "pw", std::nullopt, std::nullopt};
    Hysteria2Options h2;
    h2.obfuscation = gecko;
    EXPECT_EQ(hysteria2Summary(h2), "gecko (password set)");
    // With just a maximum given, the range starts at 512.
    h2.obfuscation->maximumPacketSize = 1000;
    EXPECT_EQ(hysteria2Summary(h2), "gecko (password set), packets 512-1000");
    // The maximum is taken away again so that the minimum stands alone. A minimum of 1500 is then
    // reported as invalid instead of being printed as a range.
    h2.obfuscation->maximumPacketSize.reset();
    h2.obfuscation->minimumPacketSize = 1500;
    EXPECT_EQ(hysteria2Summary(h2), "gecko (password set), packets invalid");
    EXPECT_EQ(hysteria2Summary(Hysteria2Options{}), std::nullopt);

    MASQUEOptions single;
    // One range holding one port leaves nothing to hop between, so there is no summary.
    single.ports = HopPortSet{{{443, 443}}};
    EXPECT_EQ(masqueSummary(single), std::nullopt);
    MASQUEOptions hopping;
    // Both ends of a range count: 1000 to 1009 is 10 ports, and 2000 adds one, which makes 11.
    hopping.ports = HopPortSet{{{1000, 1009}, {2000, 2000}}};
    hopping.hopInterval = HopInterval{{10, 20}};
    EXPECT_EQ(masqueSummary(hopping), "hopping over 11 ports every 10-20s");

    // With pins present, the switch that accepts any host key is mentioned but does not decide.
    // Without pins, as in the next case, the same switch means the host key is not verified.
    EXPECT_EQ(sshSummary({std::nullopt, 2, true}), "no private key, 2 host key(s) pinned (any-host-key switch on, the pins decide)");
    EXPECT_EQ(sshSummary({ProxyKeyMaterial::Kind::p256, 0, true}), "private key set (p256), host key not verified");

    ProxyKeyMaterial identity;
    identity.certificateChain.push_back(Bytes{0x30, 0x00});
    EXPECT_EQ(clientCertificateText(identity), "client certificate set");
    // Key material without a chain yields the same words as the one above: the text tells that a
    // certificate is set, nothing about its content.
    EXPECT_EQ(clientCertificateText(ProxyKeyMaterial{}), "client certificate set");
}

TEST(ProxyEntryLines, SecretsAreOnlySaidToBeSet) {
    SnapshotProxy proxy = plainProxy("shadowsocks", "10.0.0.2");
    ShadowsocksOptions ss;
    ss.method = ShadowsocksMethod::blake3AES256GCM;
    ss.shadowTLS = ShadowTLSOptions{ShadowTLSVersion::v3, "cover.example", "shadow-secret"};
    // A Host of blanks is treated as not given and printed as "default Host", while the path is
    // only said to be set.
    ss.obfs = SimpleObfsOptions{SimpleObfsOptions::Mode::http, std::string(" "), std::string("/p")};
    // The separate UDP port is printed behind both the shadow-tls and the obfs part.
    ss.udpPort = 8443;
    proxy.shadowsocks = ss;
    proxy.tls.serverName = "sni.example";
    proxy.tls.alpn = {"h2", "http/1.1"};
    proxy.tls.publicKeySHA256 = std::string(64, 'a');
    // Skipping verification together with a public-key pin is printed as "pin decides", so a
    // reader does not take the connection for unchecked.
    proxy.tls.skipsCertificateVerification = true;
    proxy.frontProxyName = "Front";
    proxy.supportsUDP = true;
    proxy.canReachPrivateNetwork = true;
    proxy.privateNetworkRoutes = "10.0.0.0/8";
    // The line prints the device name wlp2s0 and "falls back" for the true flag; the readable name
    // "Wi-Fi" does not appear.
    proxy.outboundInterface = OutboundInterface{"wlp2s0", "Wi-Fi", true};
    const std::string line = renderProxyLine(proxy);
    EXPECT_EQ(line, "  \u2022 \"P\"  shadowsocks  [LAN]  UDP: on  enabled  on-fail: block  private nets: reachable (only "
                    "10.0.0.0/8)  interface: wlp2s0, falls back  tls: custom SNI, ALPN h2,http/1.1, public-key pin, skip "
                    "verification (pin decides)  cipher: 2022-blake3-aes-256-gcm  shadow-tls: v3, server name set, "
                    "password set, UDP port 8443  obfs: http, default Host, path set, UDP port 8443  front proxy: \"Front\"");
    // The exact comparison above covers this already. The two searches state the rule by itself,
    // so it still holds when the expected line is edited.
    EXPECT_EQ(line.find("shadow-secret"), std::string::npos);
    EXPECT_EQ(line.find("sni.example"), std::string::npos);
}

TEST(GroupSummaries, GroupLines) {
    // The ids are random, and gone is deliberately absent from names to stand for a member that
    // was deleted.
    const UUID tokyo = UUID::random(), osaka = UUID::random(), work = UUID::random(), gone = UUID::random();
    const OutboundNames names = {{tokyo, "Tokyo"}, {osaka, "Osaka"}, {work, "Work"}};
    ProxyGroupSettings fallback;
    fallback.kind = ProxyGroupKind::fallback;
    fallback.members = {OutboundReference::entry(tokyo), OutboundReference::entry(osaka), OutboundReference::direct()};
    // A fallback group words its selection as "pinned to", a select group further down as
    // "selected".
    fallback.selection = OutboundReference::entry(osaka);
    EXPECT_EQ(groupSummary(fallback, names), "fallback: Tokyo, Osaka, DIRECT; pinned to Osaka");
    ProxyGroupSettings balance;
    balance.kind = ProxyGroupKind::loadBalance;
    // A member without a name is shown as "missing" with the first 8 characters of its id, enough
    // to find it again. The block reference prints as REJECT, the direct one above as DIRECT.
    balance.members = {OutboundReference::entry(gone), OutboundReference::block()};
    balance.balanceStrategy = ProxyGroupBalanceStrategy::roundRobin;
    EXPECT_EQ(groupSummary(balance, names), "load-balance: missing " + gone.uuidString().substr(0, 8) + ", REJECT; round-robin");
    ProxyGroupSettings select;
    // This group has no members of its own, so the member list is left out and its nodes come from
    // the subscription, with both filters in brackets.
    select.subscriptionSources = {work};
    select.nodeFilter = "^JP";
    select.nodeExcludeFilter = "test";
    select.selection = OutboundReference::entry(tokyo);
    EXPECT_EQ(groupSummary(select, names), "select; selected Tokyo; nodes of Work (keep ^JP, exclude test)");
    ProxyGroupSettings urlTest;
    urlTest.kind = ProxyGroupKind::urlTest;
    // A filter without a subscription source has nothing to act on and is not printed.
    urlTest.nodeFilter = "x";
    EXPECT_EQ(groupSummary(urlTest, names), "url-test");
    // Sorted by name, not by count or first appearance: vless with 1 comes before vmess with 2.
    EXPECT_EQ(countedList({"vmess", "vless", "vmess"}), "vless 1, vmess 2");
    std::vector<std::string> many(10, "vmess");
    many.push_back("vmess");
    EXPECT_EQ(countedList(many), "vmess 11");
    EXPECT_EQ(countedList({}), "");
}

TEST(GroupSummaries, SubscriptionLines) {
    SubscriptionSummaryInput never;
    // An interval of 0 turns automatic updates off. Without content there is no fetch time, hence
    // "never updated".
    never.settings.intervalHours = 0;
    EXPECT_EQ(subscriptionSummary(never), "0 nodes; never updated; no automatic update");

    SubscriptionSummaryInput fed;
    SubscriptionPool::Member a, b, c;
    a.node.type = ProxyType::vmess;
    b.node.type = ProxyType::vless;
    c.node.type = ProxyType::vmess;
    fed.pool.members = {a, b, c};
    fed.pool.filteredOut = 2;
    SubscriptionContent content;
    // This many seconds after 1970 is 2024-05-01 10:00:00 in UTC, the time printed in the summary.
    content.fetchedAt = Date::fromTimeIntervalSince1970(1714557600);
    // An unsupported type is listed under its own name, wireguard, and a name clash as
    // "duplicate".
    content.skipped = {SubscriptionSkippedNode{std::nullopt, std::nullopt, {SubscriptionSkipReason::Kind::unsupportedType, "wireguard"}},
                       SubscriptionSkippedNode{std::nullopt, std::nullopt, {SubscriptionSkipReason::Kind::duplicateName, ""}}};
    // Added to the two listed above, these make the "5 skipped" of the summary.
    content.skippedNotListed = 3;
    content.nodesNotKept = 4;
    fed.content = content;
    // The 3 is printed as the number of failures in a row; the date of the failure does not appear
    // in the line.
    fed.failure = SubscriptionUpdateFailure{SubscriptionUpdateFailure::Reason::timedOut, std::nullopt, Date{}, 3};
    fed.settings.includeFilter = "JP";
    fed.settings.udp = SubscriptionUDPOverride::off;
    // The summary only tells that a User-Agent of its own is set; the text "agent-secret" must not
    // show up.
    fed.settings.userAgent = "agent-secret";
    EXPECT_EQ(subscriptionSummary(fed),
              "3 nodes (vless 1, vmess 2); 5 skipped (duplicate 1, wireguard 1, 3 not listed); 2 filtered out, 0 over the "
              "limit; 4 not kept; updated 2024-05-01T10:00:00Z; last update failed: timedOut \u00D73; every 24 h; keep JP; "
              "UDP off; own User-Agent");
}

} // namespace
} // namespace muvelo
