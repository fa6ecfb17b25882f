// Stream transports of list entries ("network" with its option maps) and of share links ("type" with
// its companions), including the XHTTP extra text and the refusals.
#include "app/subscriptions/SubscriptionTransports.h"

#include "tests/app/subscriptions/SubscriptionEntryFixtures.h"

#include <gtest/gtest.h>

#include <functional>

namespace muvelo {
namespace {

using Transport = ProxyStreamOptions::Transport;
using Outcome = std::variant<ProxyStreamOptions, std::string>;  // the stream, or the refusal's text

ProxyStreamOptions stream(const std::function<void(ProxyStreamOptions&)>& change) {
    ProxyStreamOptions s;
    s.security = StreamSecurity::tls();
    change(s);
    return s;
}

// The draft's stream is replaced on success and left alone on refusal.
Outcome outcome(std::optional<SubscriptionSkipReason> reason, const ProxyDraft& draft, const ProxyStreamOptions& before) {
    if (reason) {
        EXPECT_EQ(reason->kind, SubscriptionSkipReason::Kind::unsupportedOption);
        EXPECT_EQ(draft.stream, before);
        return reason->value;
    }
    return draft.stream;
}

Outcome entryOutcome(const std::string& flow, ProxyType type) {
    ProxyDraft draft;
    draft.type = type;
    draft.stream.path = "/untouched";
    const auto before = draft.stream;
    return outcome(SubscriptionImport::entryTransport(listEntry(flow), draft, StreamSecurity::tls()), draft, before);
}

LinkParts link(std::vector<LinkParts::QueryItem> query) {
    LinkParts parts;
    parts.host = "h.example";
    parts.port = 443;
    parts.queryItems = std::move(query);
    return parts;
}

Outcome linkOutcome(const LinkParts& parts, ProxyType type) {
    ProxyDraft draft;
    draft.type = type;
    draft.stream.path = "/untouched";
    const auto before = draft.stream;
    return outcome(SubscriptionImport::linkTransport(parts, draft, StreamSecurity::tls()), draft, before);
}

struct EntryRow {
    std::string entry;
    ProxyType type;
    Outcome expected;
};

TEST(SubscriptionTransportsTest, EntryNetworks) {
    const std::vector<EntryRow> rows{
        {"{server: a}", ProxyType::vmess, stream([](auto&) {})},
        {"{network: WS, ws-opts: {v2ray-http-upgrade: true}}", ProxyType::vmess,
         stream([](auto& s) { s.transport = Transport::httpUpgrade; })},
        {"{network: ws, ws_opts: {v2ray_http_upgrade: 1, v2ray-http-upgrade-fast-open: 'true', path: /u}}", ProxyType::vless,
         stream([](auto& s) { s.transport = Transport::httpUpgrade; s.fastOpen = true; s.path = "/u"; })},
        {"{network: ws, ws-opts: {max-early-data: 2048}}", ProxyType::vmess, stream([](auto& s) { s.transport = Transport::webSocket; })},
        {"{network: ws, ws-opts: {max-early-data: 2048, early-data-header-name: X-Ed}}", ProxyType::vmess,
         stream([](auto& s) { s.transport = Transport::webSocket; s.maxEarlyData = 2048; s.earlyDataHeaderName = "X-Ed"; })},
        {"{network: ws, ws-opts: {headers: {host: front-a, Host: front-b, X-Id: '1', X-E: ''}}, ws-headers: {x-id: '2'}, ws-path: /own}",
         ProxyType::trojan,
         stream([](auto& s) {
             s.transport = Transport::webSocket; s.path = "/own"; s.host = "front-a";
             s.headers = {{"X-Id", "1"}, {"X-E", ""}};
         })},
        {"{network: http, http-opts: {path: [/a, /b], headers: {Host: [h1, h2], X-A: [' v '], X-B: [], X-C: ' '}}}", ProxyType::vmess,
         stream([](auto& s) { s.transport = Transport::httpHeader; s.path = "/a"; s.host = "h1"; s.headers = {{"X-A", "v"}}; })},
        {"{network: http, http-opts: {path: [/a, /b]}}", ProxyType::trojan, std::string("HTTP header obfuscation on Trojan")},
        {"{network: grpc}", ProxyType::vless, stream([](auto& s) { s.transport = Transport::grpc; s.path = ""; })},
        {"{network: grpc, grpc-opts: {grpc-service-name: svc}}", ProxyType::trojan,
         stream([](auto& s) { s.transport = Transport::grpc; s.path = "svc"; })},
        {"{network: xhttp, xhttp-opts: {mode: stream-one, no-grpc-header: true, sc-max-each-post-bytes: 1000000}}", ProxyType::vless,
         stream([](auto& s) {
             s.transport = Transport::xhttp; s.xhttpMode = XHTTPMode::streamOne;
             s.xhttpExtra = R"({"noGRPCHeader":true,"scMaxEachPostBytes":"1000000"})";
         })},
        {"{network: xhttp, xhttp-opts: {path: /x, headers: {Host: hx, X-Q: q}, x-padding-obfs-mode: maybe}}", ProxyType::vless,
         stream([](auto& s) {
             s.transport = Transport::xhttp; s.path = "/x"; s.host = "hx"; s.headers = {{"X-Q", "q"}};
             s.xhttpExtra = R"({"xPaddingObfsMode":"maybe"})";
         })},
        {"{network: xhttp, xhttp-opts: {host: given, headers: {host: ignored}}}", ProxyType::vless,
         stream([](auto& s) { s.transport = Transport::xhttp; s.host = "given"; })},
        {"{network: xhttp, xhttp-opts: {reuse-settings: {max-concurrency: 16-32, h-keep-alive-period: 30}}}", ProxyType::vless,
         stream([](auto& s) {
             s.transport = Transport::xhttp;
             s.xhttpExtra = R"({"xmux":{"hKeepAlivePeriod":30,"maxConcurrency":"16-32"}})";
         })},
        {"{network: xhttp, xhttp-opts: {mode: bogus}}", ProxyType::vless, std::string("XHTTP mode bogus")},
        {"{network: xhttp, xhttp-opts: {download-settings: {certificate: c}}}", ProxyType::vless, std::string("XHTTP download-settings")},
        {"{network: xhttp, xhttp-opts: {download-settings: {path: /d}}}", ProxyType::vless, std::string("XHTTP download-settings")},
        {"{network: splithttp}", ProxyType::vless, std::string("splithttp transport")},
        {"{network: H2}", ProxyType::vmess, std::string("h2 transport")},
        {"{network: quic}", ProxyType::vmess, std::string("quic transport")},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(entryOutcome(row.entry, row.type), row.expected) << row.entry;
    }
}

TEST(SubscriptionTransportsTest, EntryDownloadSettingsTakeTheEntrysServerAndTLS) {
    const auto result = entryOutcome(
        "{server: up.example, port: 443, servername: sni.example, alpn: [h2], skip-cert-verify: true,"
        " network: xhttp, xhttp-opts: {path: /up, x-padding-bytes: 100-200,"
        " download-settings: {tls: true, headers: {Host: dh, X-K: a, X-K: b}, reuse-settings: {max-connections: 4}}}}",
        ProxyType::vless);
    ASSERT_TRUE(std::holds_alternative<ProxyStreamOptions>(result)) << std::get<std::string>(result);
    EXPECT_EQ(std::get<ProxyStreamOptions>(result).xhttpExtra,
              R"({"downloadSettings":{"address":"up.example","network":"xhttp","port":443,"security":"tls",)"
              R"("tlsSettings":{"allowInsecure":true,"alpn":["h2"],"serverName":"sni.example"},)"
              R"("xhttpSettings":{"headers":{"X-K":"b"},"host":"dh","path":"/up","xmux":{"maxConnections":"4"}}},)"
              R"("xPaddingBytes":"100-200"})");

    const auto reality = entryOutcome(
        "{server: up.example, port: 443, network: xhttp, xhttp-opts: {download-settings: {server: '[2001:db8::2]', port: 8443,"
        " servername: d.example, reality-opts: {public-key: AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA, short-id: '01'}, path: /d}}}",
        ProxyType::vless);
    ASSERT_TRUE(std::holds_alternative<ProxyStreamOptions>(reality)) << std::get<std::string>(reality);
    EXPECT_EQ(std::get<ProxyStreamOptions>(reality).xhttpExtra,
              R"({"downloadSettings":{"address":"[2001:db8::2]","network":"xhttp","port":8443,"realitySettings":)"
              R"({"publicKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","serverName":"d.example","shortId":"01"},"security":"reality","xhttpSettings":{"path":"/d"}}})");
}

struct LinkRow {
    std::vector<LinkParts::QueryItem> query;
    ProxyType type;
    Outcome expected;
};

TEST(SubscriptionTransportsTest, LinkTypes) {
    const std::vector<LinkRow> rows{
        {{}, ProxyType::vless, stream([](auto&) {})},
        {{{"headerType", "HTTP"}, {"host", "front-a,front-b"}, {"path", " /x ,/y"}}, ProxyType::vmess,
         stream([](auto& s) { s.transport = Transport::httpHeader; s.host = "front-a"; s.path = "/x"; })},
        {{{"type", "raw"}, {"headerType", "http"}}, ProxyType::trojan, std::string("HTTP header obfuscation on Trojan")},
        {{{"type", "tcp"}, {"headerType", "none"}, {"path", "/ignored"}}, ProxyType::trojan, stream([](auto&) {})},
        {{{"type", "ws"}, {"path", "/p?ed=2048"}, {"host", " a ,b"}}, ProxyType::vless,
         stream([](auto& s) { s.transport = Transport::webSocket; s.path = "/p?ed=2048"; s.host = " a "; })},
        {{{"type", "ws"}, {"ed", "100000"}, {"eh", "X"}}, ProxyType::vless,
         stream([](auto& s) { s.transport = Transport::webSocket; s.maxEarlyData = 8192; s.earlyDataHeaderName = "X"; })},
        {{{"type", "ws"}, {"ed", "many"}, {"eh", "X"}}, ProxyType::vless, stream([](auto& s) { s.transport = Transport::webSocket; })},
        {{{"type", "httpupgrade"}, {"path", "/p?ed=1"}}, ProxyType::vless,
         stream([](auto& s) { s.transport = Transport::httpUpgrade; s.path = "/p?ed=1"; s.fastOpen = true; })},
        {{{"type", "HTTPUpgrade"}, {"ed", "5"}}, ProxyType::vless,
         stream([](auto& s) { s.transport = Transport::httpUpgrade; s.fastOpen = true; })},
        {{{"type", "grpc"}, {"mode", "gun"}, {"serviceName", "svc"}, {"authority", "au"}}, ProxyType::trojan,
         stream([](auto& s) { s.transport = Transport::grpc; s.path = "svc"; s.host = "au"; })},
        {{{"type", "grpc"}, {"mode", "Multi"}}, ProxyType::vless,
         stream([](auto& s) { s.transport = Transport::grpc; s.path = ""; s.grpcMultiMode = true; })},
        {{{"type", "grpc"}, {"mode", "Duplex"}}, ProxyType::vless, std::string("gRPC mode duplex")},
        {{{"type", "splithttp"}, {"path", "/s"}, {"host", "hs"}, {"mode", "packet-up"}}, ProxyType::vless,
         stream([](auto& s) { s.transport = Transport::xhttp; s.path = "/s"; s.host = "hs"; s.xhttpMode = XHTTPMode::packetUp; })},
        {{{"type", "xhttp"}, {"mode", "Bogus"}}, ProxyType::vless, std::string("XHTTP mode Bogus")},
        {{{"type", "xhttp"}, {"extra", R"({"xPaddingBytes":"100-200"})"}}, ProxyType::vless,
         stream([](auto& s) { s.transport = Transport::xhttp; s.xhttpExtra = R"({"xPaddingBytes":"100-200"})"; })},
        // A flaw elsewhere in the extra is the draft's validation to name; a bad download part is refused here.
        {{{"type", "xhttp"}, {"extra", "not json"}}, ProxyType::vless,
         stream([](auto& s) { s.transport = Transport::xhttp; s.xhttpExtra = "not json"; })},
        {{{"type", "xhttp"}, {"extra", R"({"downloadSettings":7})"}}, ProxyType::vless, std::string("XHTTP downloadSettings")},
        {{{"type", "xhttp"}, {"fm", "{not a finalmask at all}"}}, ProxyType::vless, std::string("finalmask {not a finalmask")},
        {{{"type", "ws"}, {"fm", R"({"udp":[{"type":"udphop"}]})"}}, ProxyType::vless, std::string("finalmask {\"udp\":[{\"type\":")},
        {{{"type", "kcp"}}, ProxyType::vless, std::string("kcp transport")},
        {{{"type", "h2"}}, ProxyType::vless, std::string("HTTP/2 transport")},
        {{{"type", "http"}}, ProxyType::vmess, std::string("HTTP/2 transport")},
    };
    for (const auto& row : rows) {
        std::string shown;
        for (const auto& item : row.query) shown += item.key + "=" + item.value + "&";
        EXPECT_EQ(linkOutcome(link(row.query), row.type), row.expected) << shown;
    }
}

TEST(SubscriptionTransportsTest, LinkOverridesComeFirstAndFinalmaskMergesIntoTheExtra) {
    auto parts = link({{"type", "tcp"}, {"path", "/q"}});
    parts.overrides = {{"type", "ws"}, {"path", "/o"}};
    EXPECT_EQ(linkOutcome(parts, ProxyType::vmess), Outcome(stream([](auto& s) { s.transport = Transport::webSocket; s.path = "/o"; })));

    const std::string mask = R"({"udp":[{"type":"udphop","settings":{"mode":"intervalRemote","remotePorts":"443,8443","interval":"30"}}]})";
    const auto merged = linkOutcome(link({{"type", "xhttp"}, {"extra", R"({"xPaddingBytes":"1-2"})"}, {"fm", mask}}), ProxyType::vless);
    ASSERT_TRUE(std::holds_alternative<ProxyStreamOptions>(merged)) << std::get<std::string>(merged);
    EXPECT_EQ(std::get<ProxyStreamOptions>(merged).xhttpExtra,
              R"({"finalmask":{"udp":[{"settings":{"interval":"30","mode":"intervalRemote","remotePorts":"443,8443"},"type":"udphop"}]},)"
              R"("xPaddingBytes":"1-2"})");
    // A description the finalmask reader refuses is refused with the option's start.
    const std::string local = R"({"udp":[{"type":"udphop","settings":{"mode":"intervalLocal","remotePorts":"443"}}]})";
    EXPECT_EQ(linkOutcome(link({{"type", "xhttp"}, {"fm", local}}), ProxyType::vless), Outcome("finalmask " + local.substr(0, 16)));
}

TEST(SubscriptionTransportsTest, FirstListItem) {
    EXPECT_EQ(SubscriptionImport::firstListItem(std::nullopt), std::nullopt);
    EXPECT_EQ(SubscriptionImport::firstListItem(std::string(" a ,b")), "a");
    EXPECT_EQ(SubscriptionImport::firstListItem(std::string(" ,b")), std::nullopt);
}

} // namespace
} // namespace muvelo
