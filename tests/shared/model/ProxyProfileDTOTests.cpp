#include "shared/model/ProxyProfileDTO.h"
#include "shared/options/XHTTPDownload.h"

#include "tests/shared/model/ModelTestSupport.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using json::DecodingError;
using testing::decoded;
using testing::encoded;
using testing::expectFailure;
using testing::parsed;
using testing::uuid;

const UUID kID = uuid("11111111-2222-3333-4444-555555555555");

// The ten required members, with `extra` members before "createdAt".
std::string profileText(const std::string& type, const std::string& extra = "") {
    return R"({"id":"11111111-2222-3333-4444-555555555555","name":"Tokyo","type":")" + type +
           R"(","host":"proxy.example","port":443,"isEnabled":true,"supportedProtocols":"TCP+UDP",)"
           R"("failureBehavior":"direct",)" +
           extra + R"("createdAt":1.5,"updatedAt":2.5})";
}

ProxyProfileDTO profile(ProxyType type) {
    ProxyProfileDTO p;
    p.id = kID;
    p.name = "Tokyo";
    p.type = type;
    p.host = "proxy.example";
    p.port = 443;
    p.isEnabled = true;
    p.supportedProtocols = SupportedProtocols::both;
    p.failureBehavior = ProxyFailureBehavior::direct;
    p.createdAt = Date{1.5};
    p.updatedAt = Date{2.5};
    return p;
}

TEST(ProxyProfileDTO, DecodesWithDefaultsAndReencodes) {
    const std::string alwaysWritten = R"("canReachPrivateNetwork":false,"tls":{"omitsServerName":false,"alpn":[],)"
                                      R"("skipsCertificateVerification":false},"storedPasswordUnreadable":false,)";
    struct Row {
        std::string name;
        std::string text;
        std::string reencoded;
        std::function<void(ProxyProfileDTO&)> expect;  // changes to the base profile
    };
    const Row rows[] = {
        {"only required", profileText("SOCKS5"), profileText("SOCKS5", alwaysWritten), [](ProxyProfileDTO&) {}},
        {"nulls and unknown members",
         profileText("SOCKS5", R"("canReachPrivateNetwork":null,"tls":null,"username":null,"front":{"direct":{}},)"
                               R"("newer":{"x":1},"storedPasswordUnreadable":null,)"),
         profileText("SOCKS5", alwaysWritten), [](ProxyProfileDTO&) {}},
        {"credentials and flags",
         profileText("HTTP", R"("username":"u","password":"p","canReachPrivateNetwork":true,)"
                             R"("privateNetworkRoutes":"10.0.0.0/8","storedPasswordUnreadable":true,)"
                             R"("frontProxyID":"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee",)"
                             R"("outboundInterface":{"name":"wg0"},"packetEncoding":"xudp",)"),
         profileText("HTTP", R"("username":"u","password":"p","canReachPrivateNetwork":true,)"
                             R"("privateNetworkRoutes":"10.0.0.0/8","storedPasswordUnreadable":true,)"
                             R"("frontProxyID":"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE",)"
                             R"("outboundInterface":{"name":"wg0","displayName":"wg0","fallsBackToDefault":false},)"
                             R"("packetEncoding":"xudp","tls":{"omitsServerName":false,"alpn":[],)"
                             R"("skipsCertificateVerification":false},)"),
         [](ProxyProfileDTO& p) {
             p.type = ProxyType::http;
             p.username = "u";
             p.password = "p";
             p.canReachPrivateNetwork = true;
             p.privateNetworkRoutes = "10.0.0.0/8";
             p.storedPasswordUnreadable = true;
             p.frontProxyID = uuid("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");
             p.outboundInterface = OutboundInterface{"wg0", "wg0", false};
             p.packetEncoding = V2RayPacketEncoding::xudp;
         }},
        {"options of the kind",
         profileText("VMess", R"("vmess":{"security":"zero"},"vless":{"flow":"xtls-rprx-vision"},)"),
         profileText("VMess", alwaysWritten + R"("vmess":{"security":"zero"},"vless":{"flow":"xtls-rprx-vision"},)"),
         [](ProxyProfileDTO& p) {
             p.type = ProxyType::vmess;
             p.vmess = VMessOptions{VMessSecurity::zero};
             p.vless = VLESSOptions{VLESSFlow::vision, std::nullopt};
         }},
        {"server not checked",
         R"({"id":"11111111-2222-3333-4444-555555555555","name":"Tokyo","type":"VLESS","host":"","port":70000,)"
         R"("isEnabled":true,"supportedProtocols":"TCP+UDP","failureBehavior":"direct","createdAt":1.5,)"
         R"("updatedAt":2.5})",
         "", [](ProxyProfileDTO& p) {
             p.type = ProxyType::vless;
             p.host = "";
             p.port = 70000;
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ProxyProfileDTO value = decoded<ProxyProfileDTO>(r.text);
        ProxyProfileDTO expected = profile(ProxyType::socks5);
        r.expect(expected);
        EXPECT_EQ(value, expected);
        EXPECT_FALSE(value.front);
        if (!r.reencoded.empty()) {
            EXPECT_EQ(encoded(value), parsed(r.reencoded));
        }
        EXPECT_EQ(decoded<ProxyProfileDTO>(encoded(value).dump()), value);
    }
}

TEST(ProxyProfileDTO, PacketEncodingReadsLeniently) {
    const std::pair<const char*, std::optional<V2RayPacketEncoding>> rows[] = {
        {R"("xudp")", V2RayPacketEncoding::xudp}, {R"("plain")", V2RayPacketEncoding::plain},
        {R"("XUDP")", std::nullopt},             {"3", std::nullopt},
        {R"({"plain":{}})", std::nullopt},       {"null", std::nullopt},
    };
    for (const auto& [value, expected] : rows)
        EXPECT_EQ(decoded<ProxyProfileDTO>(profileText("VLESS", std::string(R"("packetEncoding":)") + value + ","))
                      .packetEncoding,
                  expected)
            << value;
}

TEST(ProxyProfileDTO, MalformedMembersFail) {
    struct Row {
        std::string text;
        DecodingError::Kind kind;
        std::string path;
        std::string description;
    };
    const Row rows[] = {
        {profileText("Shadowsocks"), DecodingError::Kind::keyNotFound, "shadowsocks",
         "A Shadowsocks proxy without its cipher"},
        {profileText("VMess", R"("vmess":null,)"), DecodingError::Kind::keyNotFound, "vmess",
         "A VMess proxy without its cipher"},
        {profileText("SSH"), DecodingError::Kind::keyNotFound, "ssh", "An SSH proxy without its options"},
        // The check runs at its key, before the later "createdAt".
        {profileText("VMess").replace(profileText("VMess").find("1.5"), 3, R"("yesterday")"),
         DecodingError::Kind::keyNotFound, "vmess", ""},
        {profileText("SOCKS"), DecodingError::Kind::dataCorrupted, "type",
         "Cannot initialize ProxyType from invalid String value SOCKS"},
        {profileText("SOCKS5").replace(profileText("SOCKS5").find("TCP+UDP"), 7, "UDP"),
         DecodingError::Kind::dataCorrupted, "supportedProtocols", ""},
        {profileText("SOCKS5").replace(profileText("SOCKS5").find(R"("direct")"), 8, R"("Direct")"),
         DecodingError::Kind::dataCorrupted, "failureBehavior", ""},
        {profileText("SOCKS5").replace(profileText("SOCKS5").find("443"), 3, R"("443")"),
         DecodingError::Kind::typeMismatch, "port", ""},
        {profileText("SOCKS5", R"("tls":{"alpn":"h2"},)"), DecodingError::Kind::typeMismatch, "tls.alpn", ""},
        {profileText("SOCKS5", R"("frontProxyID":"front",)"), DecodingError::Kind::dataCorrupted, "frontProxyID", ""},
        {profileText("SOCKS5").replace(profileText("SOCKS5").find(R"(,"updatedAt":2.5)"), 16, ""),
         DecodingError::Kind::keyNotFound, "updatedAt", ""},
    };
    for (const Row& r : rows) expectFailure<ProxyProfileDTO>(r.text, {r.kind, r.path, r.description});

    for (const char* kind : {"VLESS", "Hysteria2", "TUIC", "MASQUE"})
        EXPECT_NO_THROW(decoded<ProxyProfileDTO>(profileText(kind))) << kind;
}

TEST(ProxyProfileDTO, FrontIsWrittenButNeverRead) {
    ProxyProfileDTO p = profile(ProxyType::trojan);
    EXPECT_EQ(decoded<ProxyProfileDTO>(encoded(p).dump()), p);
    p.frontProxyID = uuid("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");
    p.front = ProxyFront::direct({});
    nlohmann::json written = encoded(p);
    EXPECT_EQ(written["front"], parsed(R"({"direct":{"groups":[]}})"));
    ProxyProfileDTO back = decoded<ProxyProfileDTO>(written.dump());
    EXPECT_FALSE(back.front);
    EXPECT_NE(back, p);
}

TEST(ProxyProfileDTO, CarriesUDP) {
    const UUID front = uuid("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");
    const std::vector<ProxyType> throughFront = {ProxyType::http,      ProxyType::https,     ProxyType::trojan,
                                                 ProxyType::vmess,     ProxyType::vless,     ProxyType::anytls,
                                                 ProxyType::h2Connect, ProxyType::trustTunnel, ProxyType::ssh};
    for (ProxyType type : proxyTypeAllCases()) {
        SCOPED_TRACE(rawValue(type));
        ProxyProfileDTO p = profile(type);
        EXPECT_TRUE(p.carriesUDP());
        p.frontProxyID = front;
        EXPECT_EQ(p.carriesUDP(), std::find(throughFront.begin(), throughFront.end(), type) != throughFront.end());
        p.supportedProtocols = SupportedProtocols::tcpOnly;
        EXPECT_FALSE(p.carriesUDP());
    }
    ProxyProfileDTO vmess = profile(ProxyType::vmess);
    vmess.vmess = VMessOptions{VMessSecurity::zero};
    EXPECT_FALSE(vmess.carriesUDP());
    vmess.vmess = VMessOptions{VMessSecurity::aes128GCM};
    EXPECT_TRUE(vmess.carriesUDP());
}

TEST(ProxyProfileDTO, EffectivePacketEncoding) {
    struct Row {
        ProxyType type;
        std::optional<VLESSFlow> flow;
        std::optional<V2RayPacketEncoding> encoding;
        V2RayPacketEncoding expected;
    };
    using E = V2RayPacketEncoding;
    const Row rows[] = {
        {ProxyType::vless, VLESSFlow::vision, E::plain, E::xudp},
        {ProxyType::vless, VLESSFlow::none, std::nullopt, E::plain},
        {ProxyType::vless, std::nullopt, E::xudp, E::xudp},
        {ProxyType::vmess, std::nullopt, std::nullopt, E::plain},
        {ProxyType::vmess, VLESSFlow::vision, E::plain, E::plain},
    };
    for (const Row& r : rows) {
        ProxyProfileDTO p = profile(r.type);
        if (r.flow) p.vless = VLESSOptions{*r.flow, std::nullopt};
        p.packetEncoding = r.encoding;
        EXPECT_EQ(p.effectivePacketEncoding(), r.expected);
    }
}

ProxyStreamOptions xhttpStream(StreamSecurity security, std::optional<std::string> extra) {
    ProxyStreamOptions stream;
    stream.security = std::move(security);
    stream.transport = ProxyStreamOptions::Transport::xhttp;
    stream.xhttpExtra = std::move(extra);
    return stream;
}

const std::string kHopping = R"({"finalmask":{"udp":[{"type":"udphop","settings":{"mode":"intervalRemote",)"
                             R"("remotePorts":"443"}}]}})";
const std::string kDownload = R"({"downloadSettings":{"address":"down.example","network":"xhttp","port":8443,)"
                              R"("security":"tls","tlsSettings":{"serverName":"down.example"},)"
                              R"("xhttpSettings":{"path":"/down"}}})";

TEST(ProxyProfileDTO, HopPorts) {
    auto ports = [](const char* text) { return HopPortSet::parse(text); };
    auto hysteria2 = [&](const char* text) {
        Hysteria2Options options;
        options.ports = ports(text);
        return options;
    };
    struct Row {
        std::string name;
        ProxyProfileDTO profile;
        std::optional<HopPortSet> expected;
    };
    ProxyProfileDTO hy = profile(ProxyType::hysteria2);
    ProxyProfileDTO hySingle = hy, hyTwo = hy, hyRange = hy;
    hySingle.hysteria2 = hysteria2("443");
    hyTwo.hysteria2 = hysteria2("443,8443");
    hyRange.hysteria2 = hysteria2("20000-20001");
    ProxyProfileDTO tuic = profile(ProxyType::tuic);
    tuic.tuic = TUICOptions{};
    tuic.tuic->ports = ports("1000-1010");
    ProxyProfileDTO masque = profile(ProxyType::masque);
    masque.masque = MASQUEOptions{};
    masque.masque->ports = ports("443");
    ProxyProfileDTO tuicWithHysteriaPorts = profile(ProxyType::tuic);
    tuicWithHysteriaPorts.hysteria2 = hyTwo.hysteria2;

    ProxyProfileDTO h3 = profile(ProxyType::vless);
    h3.tls.alpn = {"h3"};
    h3.stream = xhttpStream(StreamSecurity::tls(), kHopping);
    ProxyProfileDTO h2 = h3;
    h2.tls.alpn = {"h3", "h2"};
    ProxyProfileDTO noExtra = h3;
    noExtra.stream->xhttpExtra = std::nullopt;
    ProxyProfileDTO badExtra = h3;
    badExtra.stream->xhttpExtra = "{not json";
    ProxyProfileDTO socks = profile(ProxyType::socks5);
    socks.hysteria2 = hyTwo.hysteria2;

    const Row rows[] = {
        {"hysteria2 single port", hySingle, std::nullopt},
        {"hysteria2 two ports", hyTwo, ports("443,8443")},
        {"hysteria2 range of two", hyRange, ports("20000-20001")},
        {"hysteria2 without options", hy, std::nullopt},
        {"tuic", tuic, ports("1000-1010")},
        {"masque single", masque, std::nullopt},
        {"tuic reads only its own options", tuicWithHysteriaPorts, std::nullopt},
        {"xhttp over h3, one port", h3, ports("443")},
        {"xhttp over h2", h2, std::nullopt},
        {"xhttp without extra", noExtra, std::nullopt},
        {"xhttp extra not JSON", badExtra, std::nullopt},
        {"other kinds", socks, std::nullopt},
    };
    for (const Row& r : rows) EXPECT_EQ(r.profile.hopPorts(), r.expected) << r.name;
    // The lookup the HTTP/3 opening uses gives the interval as well (none given: 30 seconds).
    const auto hopping = xhttpPortHopping(h3.type, h3.stream, h3.tls);
    ASSERT_TRUE(hopping);
    EXPECT_EQ(hopping->interval.bounds, (HopInterval::Bounds{30, 30}));
    EXPECT_FALSE(xhttpPortHopping(h2.type, h2.stream, h2.tls));
}

TEST(ProxyProfileDTO, XHTTPDownloadProfile) {
    ProxyProfileDTO p = profile(ProxyType::vmess);
    p.vmess = VMessOptions{};
    p.frontProxyID = uuid("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");
    p.front = ProxyFront::direct({});
    p.stream = xhttpStream(StreamSecurity::tls(), kDownload);

    auto leg = p.xhttpDownloadProfile();
    ASSERT_TRUE(leg);
    EXPECT_EQ(leg->id, xhttpDownloadProfileID(p.id));
    EXPECT_EQ(p.xhttpDownloadProfile()->id, leg->id);
    EXPECT_NE(leg->id, p.id);
    EXPECT_EQ(leg->host, "down.example");
    EXPECT_EQ(leg->port, 8443);
    EXPECT_EQ(leg->tls.serverName, "down.example");
    ASSERT_TRUE(leg->stream);
    EXPECT_EQ(leg->stream->transport, ProxyStreamOptions::Transport::xhttp);
    EXPECT_EQ(leg->stream->path, "/down");
    // Everything else is kept, the front included.
    ProxyProfileDTO rest = *leg;
    rest.id = p.id;
    rest.host = p.host;
    rest.port = p.port;
    rest.tls = p.tls;
    rest.stream = p.stream;
    EXPECT_EQ(rest, p);

    ProxyProfileDTO noDownload = p;
    noDownload.stream->xhttpExtra = kHopping;
    ProxyProfileDTO broken = p;
    broken.stream->xhttpExtra = "[1]";
    ProxyProfileDTO webSocket = p;
    webSocket.stream->transport = ProxyStreamOptions::Transport::webSocket;
    ProxyProfileDTO hysteria = p;
    hysteria.type = ProxyType::hysteria2;
    for (const auto& none : {noDownload, broken, webSocket, hysteria}) EXPECT_FALSE(none.xhttpDownloadProfile());
}

TEST(ProxyProfileDTO, Placeholder) {
    Date before = Date::now();
    ProxyProfileDTO p = ProxyProfileDTO::placeholder(kID, "Broken");
    EXPECT_EQ(p.id, kID);
    EXPECT_EQ(p.name, "Broken");
    EXPECT_EQ(p.type, ProxyType::socks5);
    EXPECT_EQ(p.host, "");
    EXPECT_EQ(p.port, 0);
    EXPECT_FALSE(p.isEnabled);
    EXPECT_EQ(p.supportedProtocols, SupportedProtocols::tcpOnly);
    EXPECT_EQ(p.failureBehavior, ProxyFailureBehavior::block);
    EXPECT_EQ(p.tls, ProxyTLSOptions::defaultOptions());
    EXPECT_FALSE(p.username || p.password || p.outboundInterface || p.stream || p.ssh || p.frontProxyID || p.front);
    EXPECT_GE(p.createdAt, before);
    EXPECT_GE(p.updatedAt, p.createdAt);
}

} // namespace
} // namespace muvelo
