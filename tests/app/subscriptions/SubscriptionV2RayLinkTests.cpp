// VLESS, Trojan and VMess share links in the forms subscription servers write, each with the exact
// node and secret it gives or the reason it is skipped.
#include "app/subscriptions/SubscriptionShareLinks.h"
#include "tests/app/subscriptions/SubscriptionLinkOutcomes.h"

#include "platform/foundation/Bytes.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using Kind = SubscriptionSkipReason::Kind;
using Transport = ProxyStreamOptions::Transport;

using linkoutcomes::Outcome;

// A link and what it must give. The tests build the expected side with v2rayNode or v2raySkip and
// the small option builders below; expectV2RayRows then sends the link through
// linkoutcomes::linkOutcome and compares the two as whole values.
struct V2RayRow {
    std::string line;
    std::optional<Outcome> outcome;
};

// Compares the complete outcome, so a node with one option too many fails as surely as one with an
// option missing. A mismatch does not stop the loop: the remaining rows still run, and the message
// shows both outcomes in readable form.
void expectV2RayRows(const std::vector<V2RayRow>& rows) {
    for (const V2RayRow& row : rows) {
        const auto outcome = linkoutcomes::linkOutcome(row.line);
        EXPECT_EQ(outcome, row.outcome) << row.line << "\n  gives    " << linkoutcomes::described(outcome) << "\n  expected "
                                        << linkoutcomes::described(row.outcome);
    }
}

// The secret is expected beside the node, not inside it: the user id for VLESS and VMess, the
// password for Trojan.
Outcome v2rayNode(SubscriptionNode value, std::optional<std::string> secret) { return linkoutcomes::node(std::move(value), std::move(secret)); }

// Name, type, kind and text must all match, and the type letter for letter: a link refused while
// it is read has "vless", while the encryption that is carried on to the later check is reported
// under "VLESS".
Outcome v2raySkip(std::optional<std::string> name, std::string type, Kind kind, std::string text) {
    return linkoutcomes::skipped(std::move(name), std::move(type), kind, std::move(text));
}

// The defaults describe a link that says nothing of its transport: plain TCP, path "/", no host.
// For gRPC the path holds the service name, which is why rows pass "svc" there.
ProxyStreamOptions streamOf(StreamSecurity security, Transport transport = Transport::tcp, std::string path = "/",
                            std::optional<std::string> host = std::nullopt) {
    ProxyStreamOptions stream;
    stream.security = std::move(security);
    stream.transport = transport;
    stream.path = std::move(path);
    stream.host = std::move(host);
    return stream;
}

// A node keeps no stream that is its kind's default, as a saved proxy does not.
std::optional<ProxyStreamOptions> stored(ProxyType type, ProxyStreamOptions stream) {
    // The three node builders go through this, so a row can state its full stream even where the
    // node is expected to hold none. The IPv6 row of the VLESS test builds its node directly and
    // sets the stream itself.
    if (stream == ProxyDraft::defaultStream(type)) return std::nullopt;
    return stream;
}

// The name may be absent while verification is skipped, as in the VMess row that has only an
// insecure flag.
ProxyTLSOptions serverNamed(std::optional<std::string> name, bool skips = false) {
    ProxyTLSOptions tls;
    tls.serverName = std::move(name);
    tls.skipsCertificateVerification = skips;
    return tls;
}

// The values the REALITY rows write as text, here as bytes: the public key must stay what `key`
// decodes to, and the short ID what sid=0123abcd gives, two hex digits to a byte. Change one side
// and the other has to follow. The server name is kept here and not in the TLS options.
RealityOptions realityKey(std::string serverName) {
    RealityOptions reality;
    reality.serverName = std::move(serverName);
    for (int i = 0; i < 32; ++i) reality.publicKey.push_back(static_cast<std::uint8_t>(i));
    reality.shortID = {0x01, 0x23, 0xab, 0xcd};
    return reality;
}

// Base64 without padding, as links carry it: 32 bytes take 43 characters once the closing "=" is
// dropped.
const std::string key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
// Serves both as the id inside the links and as the secret expected from them.
const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Wraps the JSON and cipher forms of a VMess link, so that the rows can show their content in
// clear.
std::string encoded(std::string_view text) { return base64Encoded(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()); }

TEST(V2RayLinkTest, VLESSLinks) {
    // Holds what the VLESS rows share, so that each row states only what its link changes. Without
    // a flow the node has no VLESS options at all, which is also what flow=none must give.
    const auto vless = [](std::string name, ProxyStreamOptions stream, std::optional<VLESSOptions> options = std::nullopt,
                          ProxyTLSOptions tls = {}) {
        return SubscriptionNode{.name = std::move(name), .type = ProxyType::vless, .host = "v.example", .port = 443, .statedUDP = true,
                                .tls = std::move(tls), .stream = stored(ProxyType::vless, std::move(stream)), .vless = std::move(options)};
    };
    const VLESSOptions vision{VLESSFlow::vision, std::nullopt};
    SubscriptionNode xudp = vless("X", streamOf(StreamSecurity::none()));
    // Set on the node itself, not in its VLESS options. The link writes XUDP in capitals, so the
    // value is matched without regard to case.
    xudp.packetEncoding = V2RayPacketEncoding::xudp;
    // The -udp443 form of the vision flow gives plain vision, and any other flow is refused by
    // name. A WebSocket link without sni takes its server name from host. With no name after "#"
    // the node is called by its address: the IPv6 brackets stay in "[2001:db8::5]:443" but not in
    // the host. A VLESS link without a port is unreadable, as there is no default for it. A
    // REALITY key or short ID that cannot be decoded is invalid, whereas an option that is merely
    // not supported is named as such.
    expectV2RayRows({
        {"vless://" + uuid + "@v.example:443?encryption=none&flow=xtls-rprx-vision&security=reality&sni=www.example.com&fp=chrome&pbk=" + key +
             "&sid=0123abcd&headerType=none#R%20%F0%9F%87%AF%F0%9F%87%B5",
         v2rayNode(vless("R \xF0\x9F\x87\xAF\xF0\x9F\x87\xB5", streamOf(StreamSecurity::reality(realityKey("www.example.com"))), vision), uuid)},
        {"vless://" + uuid + "@v.example:443?flow=xtls-rprx-vision-udp443&security=tls#F", v2rayNode(vless("F", streamOf(StreamSecurity::tls()), vision, ProxyTLSOptions{}), uuid)},
        {"vless://" + uuid + "@v.example:443?flow=xtls-rprx-direct&security=tls#F", v2raySkip("F", "vless", Kind::unsupportedOption, "flow xtls-rprx-direct")},
        {"vless://" + uuid + "@v.example:443?flow=none#F", v2rayNode(vless("F", streamOf(StreamSecurity::none())), uuid)},
        // The setting is carried for the check to judge.
        {"vless://" + uuid + "@v.example:443?encryption=mlkem768x25519plus.native.0rtt.k#E",
         v2raySkip("E", "VLESS", Kind::invalid, "VLESS encryption is neither none nor an mlkem768x25519plus setting")},
        // Security is judged before the flow.
        {"vless://" + uuid + "@v.example:443?security=xtls&flow=bad#S", v2raySkip("S", "vless", Kind::unsupportedOption, "xtls")},
        {"vless://" + uuid + "@v.example:443?security=TLS&sni=s.example&alpn=h2#S",
         v2rayNode(vless("S", streamOf(StreamSecurity::tls()), std::nullopt, [] { auto t = serverNamed("s.example"); t.alpn = {"h2"}; return t; }()), uuid)},
        {"vless://" + uuid + "@v.example:443?packetEncoding=XUDP#X", v2rayNode(xudp, uuid)},
        {"vless://" + uuid + "@v.example:443?type=ws&path=%2Fws&host=cdn.example&security=tls#W",
         v2rayNode(vless("W", streamOf(StreamSecurity::tls(), Transport::webSocket, "/ws", "cdn.example"), std::nullopt, serverNamed("cdn.example")), uuid)},
        {"vless://" + uuid + "@v.example:443?type=kcp#K", v2raySkip("K", "vless", Kind::unsupportedOption, "kcp transport")},
        {"vless://" + uuid + "@[2001:db8::5]:443?security=tls",
         v2rayNode(SubscriptionNode{.name = "[2001:db8::5]:443", .type = ProxyType::vless, .host = "2001:db8::5", .port = 443, .statedUDP = true,
                                    .tls = ProxyTLSOptions{}, .stream = streamOf(StreamSecurity::tls())}, uuid)},
        {"vless://" + uuid + "@v.example#N", v2raySkip("N", "vless", Kind::unreadable, "the link")},
        {"vless://" + uuid + "@v.example:443?security=reality&pbk=" + key + "&pqv=abc#Q",
         v2raySkip("Q", "vless", Kind::unsupportedOption, "REALITY ML-DSA-65 verification")},
        {"vless://" + uuid + "@v.example:443?security=reality&pbk=short#Q", v2raySkip("Q", "vless", Kind::invalid, "REALITY public key is not 32 bytes")},
        {"vless://" + uuid + "@v.example:443?security=reality&pbk=" + key + "&sid=xyz#Q", v2raySkip("Q", "vless", Kind::invalid, "REALITY short ID is not hex")},
    });
}

// The table's row for this link sees only the final skip. This looks one step earlier, at the
// candidate parseShareLink returns, where the draft must still hold the text unchanged for the
// check to judge.
TEST(V2RayLinkTest, VLESSEncryptionIsCarriedAsWritten) {
    const auto entry = SubscriptionImport::parseShareLink("vless://" + uuid + "@v.example:443?encryption=mlkem768x25519plus.native.0rtt.k#E");
    // std::get throws when the entry holds another alternative, so the test stops here if the link
    // gave no candidate.
    ASSERT_TRUE(entry && std::holds_alternative<SubscriptionImport::Candidate>(*entry));
    EXPECT_EQ(std::get<SubscriptionImport::Candidate>(*entry).draft.vless.encryption, "mlkem768x25519plus.native.0rtt.k");
}

TEST(V2RayLinkTest, TrojanLinks) {
    // The Trojan counterpart of the VLESS builder: host, port and UDP are fixed, and the stream is
    // dropped when it is the default.
    const auto trojan = [](std::string name, ProxyStreamOptions stream, ProxyTLSOptions tls = {}) {
        return SubscriptionNode{.name = std::move(name), .type = ProxyType::trojan, .host = "t.example", .port = 443, .statedUDP = true,
                                .tls = std::move(tls), .stream = stored(ProxyType::trojan, std::move(stream))};
    };
    // TLS is assumed when the link names no security, and security=none is refused. Only the
    // trojan-go scheme may leave out the port, which then becomes 443. Its plugin value decodes to
    // obfs-local;obfs=websocket;obfs-host=front-a;obfs-uri=/t and becomes a WebSocket stream with
    // path /t, where front-a is both the host and the server name. The password is
    // percent-decoded, so pa%40ss gives pa@ss, and the gRPC service name lands in the stream's
    // path.
    expectV2RayRows({
        {"trojan://pa%40ss@t.example:443?sni=s.example&allowInsecure=1#T", v2rayNode(trojan("T", streamOf(StreamSecurity::tls()), serverNamed("s.example", true)), "pa@ss")},
        {"trojan://pw@t.example:443?security=none#T", v2raySkip("T", "trojan", Kind::unsupportedOption, "Trojan without TLS")},
        {"trojan://pw@t.example:443?security=xtls#T", v2raySkip("T", "trojan", Kind::unsupportedOption, "xtls")},
        {"trojan-go://pw@t.example#G", v2rayNode(trojan("G", streamOf(StreamSecurity::tls())), "pw")},
        {"trojan://pw@t.example#G", v2raySkip("G", "trojan", Kind::unreadable, "the link")},
        {"trojan-go://pw@t.example:443?plugin=obfs-local%3Bobfs%3Dwebsocket%3Bobfs-host%3Dfront-a%3Bobfs-uri%3D%2Ft#P",
         v2rayNode(trojan("P", streamOf(StreamSecurity::tls(), Transport::webSocket, "/t", "front-a"), serverNamed("front-a")), "pw")},
        {"trojan-go://pw@t.example:443?plugin=obfs-local%3Bobfs%3Dhttp#P", v2raySkip("P", "trojan", Kind::unsupportedOption, "HTTP/2 transport")},
        {"trojan-go://pw@t.example:443?type=original#O", v2rayNode(trojan("O", streamOf(StreamSecurity::tls())), "pw")},
        {"trojan-go://pw@t.example:443?encryption=ss%3Baes-128-gcm%3Bsecret#E", v2raySkip("E", "trojan", Kind::unsupportedOption, "encryption ss")},
        {"trojan://pw@t.example:443?flow=xtls-rprx-vision#F", v2raySkip("F", "trojan", Kind::unsupportedOption, "flow xtls-rprx-vision")},
        {"trojan://pw@t.example:443?type=grpc&serviceName=svc#G", v2rayNode(trojan("G", streamOf(StreamSecurity::tls(), Transport::grpc, "svc")), "pw")},
        {"trojan://pw@t.example:443?headerType=http#H", v2raySkip("H", "trojan", Kind::unsupportedOption, "HTTP header obfuscation on Trojan")},
        {"trojan://pw@t.example:443?security=reality&pbk=" + key + "&sid=0123abcd&sni=r.example#R",
         v2rayNode(trojan("R", streamOf(StreamSecurity::reality(realityKey("r.example")))), "pw")},
    });
}

TEST(V2RayLinkTest, VMessLinks) {
    // Host and port are parameters here, unlike in the other two builders, because the JSON rows
    // vary both. The cipher is auto unless a row names one.
    const auto vmess = [](std::string name, std::string host, std::int64_t port, ProxyStreamOptions stream,
                          VMessSecurity security = VMessSecurity::auto_, ProxyTLSOptions tls = {}) {
        return SubscriptionNode{.name = std::move(name), .type = ProxyType::vmess, .host = std::move(host), .port = port, .statedUDP = true,
                                .tls = std::move(tls), .vmess = VMessOptions{security}, .stream = stored(ProxyType::vmess, std::move(stream))};
    };
    // The whole object is encoded and nothing follows it, so the node's name can only come from
    // "ps"; when that is empty, the address and port take its place.
    const auto json = [](std::string text) { return "vmess://" + encoded(text); };
    // What "type":"multi" gives on a gRPC link: the mode flag is set, and "path" is the service
    // name.
    ProxyStreamOptions multi = streamOf(StreamSecurity::tls(), Transport::grpc, "svc");
    multi.grpcMultiMode = true;
    // In JSON a port may be a number or digits in a string: "8443" is read, "abc" counts as no
    // port. A cipher that is not supported is reported even when the id is missing too.
    // "tls":"xtls" gives plain TLS here, although the VLESS and Trojan links refuse it. "insecure"
    // turns certificate verification off, while "allowInsecure" alone does not. Objects nested 40
    // deep are refused with the same reason as JSON that breaks off. In the cipher form the query
    // after the Base64 part names the node and its transport, and an address without a port is
    // unreadable.
    expectV2RayRows({
        // The URI form.
        {"vmess://" + uuid + "@m.example:443?encryption=aes-128-gcm&security=tls&sni=s.example#U",
         v2rayNode(vmess("U", "m.example", 443, streamOf(StreamSecurity::tls()), VMessSecurity::aes128GCM, serverNamed("s.example")), uuid)},
        {"vmess://" + uuid + "@m.example:443?flow=xtls-rprx-vision#U", v2raySkip("U", "vmess", Kind::unsupportedOption, "flow xtls-rprx-vision")},
        {"vmess://" + uuid + "@m.example:443?encryption=rc4#U", v2raySkip("U", "vmess", Kind::unsupportedOption, "cipher rc4")},
        // The JSON form.
        {json(R"({"v":"2","ps":"","add":"[2001:db8::1]","port":443,"id":")" + uuid + R"(","aid":"0"})"),
         v2rayNode(vmess("[2001:db8::1]:443", "2001:db8::1", 443, streamOf(StreamSecurity::none())), uuid)},
        {json(R"({"ps":"J","add":"m.example","port":"8443","id":"i","scy":"CHACHA20-IETF-POLY1305"})"),
         v2rayNode(vmess("J", "m.example", 8443, streamOf(StreamSecurity::none()), VMessSecurity::chacha20Poly1305), "i")},
        {json(R"({"ps":"J","add":"m.example","port":"abc","id":"i"})"), v2raySkip("J", "vmess", Kind::invalid, "no port")},
        {json(R"({"ps":"J","port":443,"id":"i"})"), v2raySkip("J", "vmess", Kind::invalid, "no server")},
        {json(R"({"ps":"J","add":"m.example","port":1,"scy":"rc4-md5"})"), v2raySkip("J", "vmess", Kind::unsupportedOption, "cipher rc4-md5")},
        {json(R"({"ps":"W","add":"m.example","port":1,"id":"i","net":"ws","host":"cdn.example","path":"/ws","tls":"tls","sni":"s.example"})"),
         v2rayNode(vmess("W", "m.example", 1, streamOf(StreamSecurity::tls(), Transport::webSocket, "/ws", "cdn.example"), VMessSecurity::auto_,
                         serverNamed("s.example")), "i")},
        {json(R"({"ps":"G","add":"m.example","port":1,"id":"i","net":"grpc","path":"svc","type":"multi","tls":"tls"})"), v2rayNode(vmess("G", "m.example", 1, multi), "i")},
        {json(R"({"ps":"H","add":"m.example","port":1,"id":"i","net":"tcp","type":"http","host":"h.example","path":"/p"})"),
         v2rayNode(vmess("H", "m.example", 1, streamOf(StreamSecurity::none(), Transport::httpHeader, "/p", "h.example")), "i")},
        {json(R"({"ps":"H","add":"m.example","port":1,"id":"i","net":"h2"})"), v2raySkip("H", "vmess", Kind::unsupportedOption, "HTTP/2 transport")},
        {json(R"({"ps":"K","add":"m.example","port":1,"id":"i","net":"kcp"})"), v2raySkip("K", "vmess", Kind::unsupportedOption, "kcp transport")},
        {json(R"({"ps":"X","add":"m.example","port":1,"id":"i","tls":"xtls","insecure":true,"allowInsecure":false})"),
         v2rayNode(vmess("X", "m.example", 1, streamOf(StreamSecurity::tls()), VMessSecurity::auto_, serverNamed(std::nullopt, true)), "i")},
        {json(R"({"ps":"X","add":"m.example","port":1,"id":"i","tls":"tls","allowInsecure":true})"),
         v2rayNode(vmess("X", "m.example", 1, streamOf(StreamSecurity::tls()), VMessSecurity::auto_, ProxyTLSOptions{}), "i")},
        {json(R"({"ps":"R","add":"m.example","port":1,"id":"i","tls":"reality","sni":"r.example","pbk":")" + key + R"(","sid":"0123abcd"})"),
         v2rayNode(vmess("R", "m.example", 1, streamOf(StreamSecurity::reality(realityKey("r.example")))), "i")},
        {json(R"({"ps":"N","add":"m.example","port":1,"id":"i","tls":"none"})"), v2rayNode(vmess("N", "m.example", 1, streamOf(StreamSecurity::none())), "i")},
        {json(R"({"ps":"bad")"), v2raySkip(std::nullopt, "vmess", Kind::unreadable, "the VMess JSON")},
        {json([] { std::string deep; for (int i = 0; i < 40; ++i) deep += "{\"a\":"; return deep + "1" + std::string(40, '}'); }()), v2raySkip(std::nullopt, "vmess", Kind::unreadable, "the VMess JSON")},
        // The cipher form: Base64 of cipher, id and address, then a query in clear.
        {"vmess://" + encoded("auto:" + uuid + "@c.example:443") + "?remark=Home&obfs=websocket&obfsParam=front-a&path=/ws&tls=1&peer=front-a",
         v2rayNode(vmess("Home", "c.example", 443, streamOf(StreamSecurity::tls(), Transport::webSocket, "/ws", "front-a"), VMessSecurity::auto_,
                         serverNamed("front-a")), uuid)},
        {"vmess://" + encoded("none:" + uuid + "@c.example:443") + "?tls=true&obfs=grpc#C",
         v2raySkip("C", "VMess", Kind::invalid, "gRPC without TLS or REALITY")},  // only "1" turns TLS on
        {"vmess://" + encoded("rc4:" + uuid + "@c.example:443") + "#C", v2raySkip("C", "vmess", Kind::unsupportedOption, "cipher rc4")},
        {"vmess://" + encoded("auto:" + uuid + "@c.example") + "#C", v2raySkip("C", "vmess", Kind::unreadable, "the link")},
        {"vmess://!!!#F", v2raySkip("F", "vmess", Kind::unreadable, "the link")},
        {"vmess://" + encoded("no separators") + "#F", v2raySkip("F", "vmess", Kind::unreadable, "the link")},
    });
}

} // namespace
} // namespace muvelo
