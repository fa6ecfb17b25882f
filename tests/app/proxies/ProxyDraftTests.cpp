// The proxy draft: derived values, the saved form, the fixed order of its checks and each section's
// messages.
#include "app/entities/ProxyDraft.h"
#include "app/shell/AppLanguage.h"

#include <gtest/gtest.h>

#include <functional>

namespace muvelo {
namespace {

using DC = ProxyDraft::Problem::Case;
using P = ProxyDraft::Problem;
using T = ProxyStreamOptions::Transport;

constexpr const char* realityKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";  // 32 bytes, URL-safe

ProxyDraft draftOf(ProxyType type) {
    ProxyDraft d;
    d.name = "P";
    d.type = type;
    d.host = "proxy.example";
    d.port = 443;
    d.stream = ProxyDraft::defaultStream(type);
    if (type == ProxyType::tuic) d.username = "9a3b1c2d-4e5f-4a6b-8c9d-0e1f2a3b4c5d";
    if (type == ProxyType::trustTunnel || type == ProxyType::ssh) d.username = "u";
    return d;
}

struct DraftRow {
    const char* name;
    ProxyType type;
    std::function<void(ProxyDraft&)> edit;
    std::optional<P> expected;
};

void runRows(const std::vector<DraftRow>& rows) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto d = draftOf(row.type);
        row.edit(d);
        EXPECT_EQ(d.validate(), row.expected);
    }
}

TEST(ProxyDraftModel, BlankValuesAndEquality) {
    ProxyDraft a;
    EXPECT_EQ(a, ProxyDraft::blank());
    EXPECT_EQ(a.port, 1080);
    EXPECT_EQ(a.shadowsocks.method, ShadowsocksMethod::aes256GCM);
    EXPECT_TRUE(a.reality.postQuantum);
    EXPECT_EQ(a.stream.earlyDataHeaderName, "Sec-WebSocket-Protocol");
    a.frontProxyID = UUID::random();
    EXPECT_NE(a, ProxyDraft::blank());
}

TEST(ProxyDraftModel, EffectiveUDPNeedsPasswordAndPacketEncoding) {
    struct Case {
        const char* name;
        ProxyType type;
        std::optional<bool> udp;
        VMessSecurity cipher;
        bool relay;
    } cases[] = {
        {"vmess zero even when on", ProxyType::vmess, true, VMessSecurity::zero, false},
        {"socks5 by default", ProxyType::socks5, std::nullopt, VMessSecurity::auto_, true},
        {"ssh never", ProxyType::ssh, true, VMessSecurity::auto_, false},
        {"trojan off by default", ProxyType::trojan, std::nullopt, VMessSecurity::auto_, false},
        {"trojan when set", ProxyType::trojan, true, VMessSecurity::auto_, true},
        {"hysteria2 set off", ProxyType::hysteria2, false, VMessSecurity::auto_, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = draftOf(c.type);
        d.supportsUDP = c.udp;
        d.vmess.security = c.cipher;
        EXPECT_EQ(d.effectiveUDPRelay(), c.relay);
    }
    auto direct = draftOf(ProxyType::socks5);
    direct.kind = ProxyDraft::Kind::direct;
    EXPECT_FALSE(direct.effectiveUDPRelay());
    EXPECT_FALSE(direct.needsPassword());

    auto ss = draftOf(ProxyType::shadowsocks);
    EXPECT_TRUE(ss.needsPassword());
    ss.shadowsocks.method = ShadowsocksMethod::none;
    EXPECT_FALSE(ss.needsPassword());
    EXPECT_TRUE(draftOf(ProxyType::vless).needsPassword());
    EXPECT_FALSE(draftOf(ProxyType::socks5).needsPassword());

    auto vless = draftOf(ProxyType::vless);
    EXPECT_EQ(vless.packetEncodingToStore(), std::nullopt);
    vless.packetEncoding = V2RayPacketEncoding::xudp;
    EXPECT_EQ(vless.packetEncodingToStore(), V2RayPacketEncoding::xudp);
    auto trojan = draftOf(ProxyType::trojan);
    trojan.packetEncoding = V2RayPacketEncoding::xudp;
    EXPECT_EQ(trojan.packetEncodingToStore(), std::nullopt);
}

TEST(ProxyDraftModel, ShadowsocksKeysAreCheckedOnlyFor2022Ciphers) {
    auto d = draftOf(ProxyType::shadowsocks);
    d.shadowsocks.method = ShadowsocksMethod::blake3AES128GCM;
    EXPECT_TRUE(d.acceptsShadowsocksKey(std::nullopt));
    EXPECT_TRUE(d.acceptsShadowsocksKey(std::string()));
    EXPECT_FALSE(d.acceptsShadowsocksKey(std::string("not a key")));
    EXPECT_TRUE(d.acceptsShadowsocksKey(std::string("AAAAAAAAAAAAAAAAAAAAAA==")));  // 16 bytes
    EXPECT_FALSE(d.acceptsShadowsocksKey(std::string("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=")));  // 32 bytes
    d.shadowsocks.method = ShadowsocksMethod::aes128GCM;
    EXPECT_TRUE(d.acceptsShadowsocksKey(std::string("anything")));
    d.kind = ProxyDraft::Kind::direct;
    d.shadowsocks.method = ShadowsocksMethod::blake3AES256GCM;
    EXPECT_TRUE(d.acceptsShadowsocksKey(std::string("anything")));
}

TEST(ProxyDraftValidation, NameDirectEntryHostPortAndInterface) {
    auto direct = [](const char* iface) {
        return [iface](ProxyDraft& d) {
            d.kind = ProxyDraft::Kind::direct;
            d.host = "";
            d.port = 0;
            if (iface) d.outboundInterface = OutboundInterface{iface, iface, false};
        };
    };
    runRows({
        {"spaces-only name, even for a direct entry", ProxyType::socks5,
         [&](ProxyDraft& d) { direct("en0")(d); d.name = " \t "; }, P(DC::emptyName)},
        {"direct without an interface", ProxyType::socks5, direct(nullptr), P(DC::interfaceRequired)},
        {"direct en0, proxy fields ignored", ProxyType::tuic,
         [&](ProxyDraft& d) { direct("en0")(d); d.username.reset(); }, std::nullopt},
        {"a Linux name", ProxyType::socks5, direct("enp3s0"), std::nullopt},
        {"fifteen bytes", ProxyType::socks5, direct("wlx00e04c123456"), std::nullopt},
        {"sixteen bytes", ProxyType::socks5, direct("wlx00e04c1234567"),
         P(DC::malformedInterfaceName, "wlx00e04c1234567")},
        {"a slash", ProxyType::socks5, direct("br/0"), P(DC::malformedInterfaceName, "br/0")},
        {"a colon", ProxyType::socks5, direct("eth0:1"), P(DC::malformedInterfaceName, "eth0:1")},
        {"a space", ProxyType::socks5, direct("en 0"), P(DC::malformedInterfaceName, "en 0")},
        {"dot dot", ProxyType::socks5, direct(".."), P(DC::malformedInterfaceName, "..")},
        {"a plus", ProxyType::socks5, direct("wg+1"), P(DC::malformedInterfaceName, "wg+1")},
        {"a control byte", ProxyType::socks5, direct("eth\x01"), P(DC::malformedInterfaceName, "eth\x01")},
        {"a letter outside ASCII", ProxyType::socks5, direct("w\u00e9"), P(DC::malformedInterfaceName, "w\u00e9")},
        {"dots, dashes and underscores", ProxyType::socks5, direct("br-1a.2_b"), std::nullopt},
        {"empty name", ProxyType::socks5, direct(""), P(DC::malformedInterfaceName, "")},
        {"empty host", ProxyType::socks5, [](ProxyDraft& d) { d.host = "  "; }, P(DC::emptyHost)},
        {"empty host before the port", ProxyType::socks5,
         [](ProxyDraft& d) { d.host = ""; d.port = 0; }, P(DC::emptyHost)},
        {"port 0", ProxyType::socks5, [](ProxyDraft& d) { d.port = 0; }, P(DC::portOutOfRange)},
        {"port 65536", ProxyType::socks5, [](ProxyDraft& d) { d.port = 65536; }, P(DC::portOutOfRange)},
        {"port 1", ProxyType::socks5, [](ProxyDraft& d) { d.port = 1; }, std::nullopt},
        {"port 65535", ProxyType::socks5, [](ProxyDraft& d) { d.port = 65535; }, std::nullopt},
        {"routes: not an address", ProxyType::socks5,
         [](ProxyDraft& d) { d.privateNetworkRoutes = "\n 10.0.0.0/8, example.com \n"; },
         P(DC::invalidRoutes, "\"example.com\" is not an address \u2014 this list takes IP addresses and networks only, "
                             "such as 10.2.2.0/24")},
        {"routes before the interface", ProxyType::socks5,
         [](ProxyDraft& d) { d.privateNetworkRoutes = "*"; d.outboundInterface = OutboundInterface{"a/b", "", false}; },
         P(DC::invalidRoutes, "\"*\" means everything \u2014 leave this field empty to reach every private network "
                             "except this computer's own")},
        {"routes of white space only", ProxyType::socks5, [](ProxyDraft& d) { d.privateNetworkRoutes = " \n "; },
         std::nullopt},
        {"routes of networks", ProxyType::socks5,
         [](ProxyDraft& d) { d.privateNetworkRoutes = "10.0.0.0/8, 192.168.1.5, fd00::/8"; }, std::nullopt},
        {"proxy interface name", ProxyType::socks5,
         [](ProxyDraft& d) { d.outboundInterface = OutboundInterface{"wl an", "", false}; },
         P(DC::malformedInterfaceName, "wl an")},
        {"localhost with an interface", ProxyType::socks5,
         [](ProxyDraft& d) { d.host = "localhost"; d.outboundInterface = OutboundInterface{"en0", "", false}; },
         P(DC::interfaceOnLoopback)},
        {"localhost without an interface", ProxyType::socks5, [](ProxyDraft& d) { d.host = "localhost"; },
         std::nullopt},
        {"loopback literal with an interface", ProxyType::socks5,
         [](ProxyDraft& d) { d.host = "127.0.0.1"; d.outboundInterface = OutboundInterface{"en0", "", false}; },
         P(DC::interfaceOnLoopback)},
    });
}

TEST(ProxyDraftValidation, StreamChecksInOrder) {
    auto reality = [](T transport) {
        return [transport](ProxyDraft& d) {
            d.stream.security = StreamSecurity::reality(RealityOptions{});
            d.stream.transport = transport;
            d.reality.publicKey = realityKey;
        };
    };
    runRows({
        {"trojan http obfuscation", ProxyType::trojan,
         [](ProxyDraft& d) { d.stream.transport = T::httpHeader; }, P(DC::httpObfuscationUnsupported)},
        {"reality over webSocket", ProxyType::vless, reality(T::webSocket), P(DC::realityTransportUnsupported)},
        {"reality over xhttp", ProxyType::vless, reality(T::xhttp), std::nullopt},
        {"reality transport before its key", ProxyType::vless,
         [&](ProxyDraft& d) { reality(T::webSocket)(d); d.reality.publicKey = "x"; },
         P(DC::realityTransportUnsupported)},
        {"reality key", ProxyType::vless,
         [&](ProxyDraft& d) { reality(T::tcp)(d); d.reality.publicKey = "abc"; }, P(DC::invalidRealityPublicKey)},
        {"reality short id odd", ProxyType::vless,
         [&](ProxyDraft& d) { reality(T::tcp)(d); d.reality.shortID = "abc"; }, P(DC::invalidRealityShortID)},
        {"reality server name", ProxyType::vmess,
         [&](ProxyDraft& d) { reality(T::grpc)(d); d.reality.serverName = " a b "; }, P(DC::malformedTLSName, "a b")},
        {"vmess grpc without security", ProxyType::vmess,
         [](ProxyDraft& d) { d.stream.transport = T::grpc; }, P(DC::grpcNeedsTLS)},
        {"trojan grpc", ProxyType::trojan, [](ProxyDraft& d) { d.stream.transport = T::grpc; }, std::nullopt},
        {"grpc service with a space", ProxyType::trojan,
         [](ProxyDraft& d) { d.stream.transport = T::grpc; d.stream.path = " a b "; },
         P(DC::malformedGRPCServiceName, "a b")},
        {"ws path not visible ascii gives the untrimmed path", ProxyType::trojan,
         [](ProxyDraft& d) { d.stream.transport = T::webSocket; d.stream.path = " /a b"; },
         P(DC::malformedStreamPath, " /a b")},
        {"xhttp extra settings", ProxyType::trojan,
         [](ProxyDraft& d) { d.stream.transport = T::xhttp; d.stream.xhttpExtra = "not json"; },
         P(DC::malformedXHTTPSettings)},
        {"early-data header name", ProxyType::vmess,
         [](ProxyDraft& d) { d.stream.earlyDataHeaderName = "a:b"; }, P(DC::malformedStreamHeader, "a:b")},
        {"header name with backslash", ProxyType::vmess,
         [](ProxyDraft& d) { d.stream.headers = {{"a\\b", "v"}}; }, P(DC::malformedStreamHeader, "a\\b")},
        {"names before values", ProxyType::vmess,
         [](ProxyDraft& d) { d.stream.headers = {{"Good", "x\ny"}, {"X Token", "v"}}; },
         P(DC::malformedStreamHeader, "X Token")},
        {"header value with a line feed", ProxyType::vmess,
         [](ProxyDraft& d) { d.stream.headers = {{"Good", "x\ny"}}; }, P(DC::malformedStreamHeader, "Good")},
        {"early data 8192", ProxyType::vmess, [](ProxyDraft& d) { d.stream.maxEarlyData = 8192; }, std::nullopt},
        {"early data 8193", ProxyType::vmess, [](ProxyDraft& d) { d.stream.maxEarlyData = 8193; },
         P::withNumber(DC::earlyDataOutOfRange, 8193)},
        {"early data -1", ProxyType::vmess, [](ProxyDraft& d) { d.stream.maxEarlyData = -1; },
         P::withNumber(DC::earlyDataOutOfRange, -1)},
        {"other types skip the stream", ProxyType::socks5,
         [](ProxyDraft& d) { d.stream.transport = T::grpc; d.stream.maxEarlyData = -1; }, std::nullopt},
    });
}

TEST(ProxyDraftValidation, PerTypeChecks) {
    auto vision = [](T transport, StreamSecurity security) {
        return [transport, security](ProxyDraft& d) {
            d.vless.flow = VLESSFlow::vision;
            d.stream.transport = transport;
            d.stream.security = security;
        };
    };
    auto gecko = [](std::optional<std::int64_t> min, std::optional<std::int64_t> max) {
        return [min, max](ProxyDraft& d) {
            d.hysteria2.obfuscation = Hysteria2Obfuscation::Kind::gecko;
            d.hysteria2.obfuscationPassword = "pass";
            d.hysteria2.minimumPacketSize = min;
            d.hysteria2.maximumPacketSize = max;
        };
    };
    runRows({
        {"vless encryption", ProxyType::vless, [](ProxyDraft& d) { d.vless.encryption = "garbage"; },
         P(DC::malformedVLESSEncryption)},
        {"vless encryption none", ProxyType::vless, [](ProxyDraft& d) { d.vless.encryption = " none\n"; },
         std::nullopt},
        {"vision over ws with tls", ProxyType::vless, vision(T::webSocket, StreamSecurity::tls()),
         P(DC::visionUnsupportedStream)},
        {"vision over tcp without security", ProxyType::vless, vision(T::tcp, StreamSecurity::none()),
         P(DC::visionUnsupportedStream)},
        {"vision over tcp with tls", ProxyType::vless, vision(T::tcp, StreamSecurity::tls()), std::nullopt},
        {"hysteria2 ports", ProxyType::hysteria2, [](ProxyDraft& d) { d.hysteria2.ports = " 443,x "; },
         P(DC::malformedPorts, "443,x")},
        {"ports before interval", ProxyType::hysteria2,
         [](ProxyDraft& d) { d.hysteria2.ports = "x"; d.hysteria2.hopInterval = "1"; }, P(DC::malformedPorts, "x")},
        {"hysteria2 interval", ProxyType::hysteria2, [](ProxyDraft& d) { d.hysteria2.hopInterval = "4"; },
         P(DC::malformedHopInterval, "4")},
        {"obfuscation password", ProxyType::hysteria2,
         [](ProxyDraft& d) { d.hysteria2.obfuscation = Hysteria2Obfuscation::Kind::salamander;
                             d.hysteria2.obfuscationPassword = "abc"; }, P(DC::obfuscationPasswordTooShort)},
        {"gecko 100 without maximum", ProxyType::hysteria2, gecko(100, std::nullopt), std::nullopt},
        {"gecko 1300 without maximum", ProxyType::hysteria2, gecko(1300, std::nullopt), P(DC::geckoPacketSizes)},
        {"gecko 100 to 2049", ProxyType::hysteria2, gecko(100, 2049), P(DC::geckoPacketSizes)},
        {"gecko default minimum over a smaller maximum", ProxyType::hysteria2, gecko(std::nullopt, 500),
         P(DC::geckoPacketSizes)},
        {"download bandwidth", ProxyType::hysteria2, [](ProxyDraft& d) { d.hysteria2.downloadMbps = 0; },
         P::withNumber(DC::downloadBandwidthOutOfRange, 0)},
        {"tuic user id", ProxyType::tuic, [](ProxyDraft& d) { d.username = "user"; }, P(DC::invalidTUICUserID)},
        {"tuic user id before its ports", ProxyType::tuic,
         [](ProxyDraft& d) { d.username.reset(); d.tuic.ports = "x"; }, P(DC::invalidTUICUserID)},
        {"tuic ports", ProxyType::tuic, [](ProxyDraft& d) { d.tuic.ports = "0"; }, P(DC::malformedPorts, "0")},
        {"anytls client", ProxyType::anytls, [](ProxyDraft& d) { d.anytlsClient = "caf\xc3\xa9"; },
         P(DC::malformedAnyTLSClient)},
        {"masque interval", ProxyType::masque, [](ProxyDraft& d) { d.masque.hopInterval = "fast"; },
         P(DC::malformedHopInterval, "fast")},
    });
}

TEST(ProxyDraftValidation, HTTP2UserNameShadowsocksAndUDP) {
    auto shadowTLS = [](std::string name, std::string password) {
        return [name, password](ProxyDraft& d) {
            d.shadowsocks.shadowTLS = ShadowTLSOptions{ShadowTLSVersion::v3, name, password};
            d.shadowsocks.obfs = SimpleObfsOptions{};
        };
    };
    runRows({
        {"max streams 128", ProxyType::h2Connect, [](ProxyDraft& d) { d.http2MaxStreams = "128"; }, std::nullopt},
        {"max streams 0", ProxyType::h2Connect, [](ProxyDraft& d) { d.http2MaxStreams = "0"; },
         P(DC::http2MaxStreamsOutOfRange)},
        {"max streams 129", ProxyType::trustTunnel, [](ProxyDraft& d) { d.http2MaxStreams = "129"; },
         P(DC::http2MaxStreamsOutOfRange)},
        {"max streams not a number", ProxyType::h2Connect, [](ProxyDraft& d) { d.http2MaxStreams = "many"; },
         P(DC::http2MaxStreamsOutOfRange)},
        {"header lines", ProxyType::h2Connect, [](ProxyDraft& d) { d.http2Headers = "no colon"; },
         P(DC::malformedHTTP2Headers)},
        {"host header any case", ProxyType::h2Connect, [](ProxyDraft& d) { d.http2Headers = "X-A: 1\nHOST: h"; },
         P(DC::refusedHTTP2Header, "HOST")},
        {"user name for ssh", ProxyType::ssh, [](ProxyDraft& d) { d.username = " "; }, P(DC::usernameRequired)},
        {"user name for trustTunnel", ProxyType::trustTunnel, [](ProxyDraft& d) { d.username.reset(); },
         P(DC::usernameRequired)},
        {"shadowtls name first", ProxyType::shadowsocks, shadowTLS("", ""), P(DC::shadowTLSServerNameRequired)},
        {"shadowtls name", ProxyType::shadowsocks, shadowTLS("a b", ""), P(DC::malformedShadowTLSServerName, "a b")},
        {"shadowtls password", ProxyType::shadowsocks, shadowTLS("sni.example", ""), P(DC::shadowTLSPasswordRequired)},
        {"obfs with complete shadowtls", ProxyType::shadowsocks, shadowTLS("sni.example", "pw"),
         P(DC::obfsWithShadowTLS)},
        {"shadowtls udp port 0", ProxyType::shadowsocks,
         [&](ProxyDraft& d) { shadowTLS("sni.example", "pw")(d); d.shadowsocks.obfs.reset(); d.shadowsocks.udpPort = 0; },
         P(DC::udpPortOutOfRange)},
        {"obfs host", ProxyType::shadowsocks,
         [](ProxyDraft& d) { d.shadowsocks.obfs = SimpleObfsOptions{SimpleObfsOptions::Mode::tls, " a/b ", {}}; },
         P(DC::malformedObfsHost, "a/b")},
        {"obfs uri", ProxyType::shadowsocks,
         [](ProxyDraft& d) { d.shadowsocks.obfs = SimpleObfsOptions{SimpleObfsOptions::Mode::http, {}, "/a b"}; },
         P(DC::malformedObfsURI, "/a b")},
        {"udp port unchecked without wrapping", ProxyType::shadowsocks,
         [](ProxyDraft& d) { d.shadowsocks.udpPort = 0; }, std::nullopt},
        {"udp with the zero cipher", ProxyType::vmess,
         [](ProxyDraft& d) { d.vmess.security = VMessSecurity::zero; d.supportsUDP = true; }, P(DC::udpUnavailable)},
        {"ssh host key line", ProxyType::ssh, [](ProxyDraft& d) { d.ssh.hostKeys = "\n  nonsense  \n"; },
         P(DC::sshHostKeyMalformed, "nonsense")},
        {"ssh key problem before host keys", ProxyType::ssh,
         [](ProxyDraft& d) { d.ssh.hostKeys = "nonsense"; d.ssh.keyProblem = KeyImportProblem::of(KeyImportProblem::Case::tooManyRounds); },
         P(DC::privateKeyEncryptionUnsupported)},
    });
}

TEST(ProxyDraftValidation, ClientCertificateAndTLS) {
    using K = KeyImportProblem::Case;
    auto importProblem = [](K k) { return [k](ProxyDraft& d) { d.clientCertificateImportProblem = KeyImportProblem::of(k); }; };
    ProxyKeyMaterial identity;
    runRows({
        {"unreadable", ProxyType::https, importProblem(K::noCertificate), P(DC::clientCertificateUnreadable)},
        {"key missing", ProxyType::https, importProblem(K::noPrivateKey), P(DC::clientCertificateKeyMissing)},
        {"kind", ProxyType::https, importProblem(K::unsupportedKind), P(DC::clientKeyUnsupportedKind)},
        {"encryption", ProxyType::https, importProblem(K::tooManyRounds), P(DC::clientKeyEncryptionUnsupported)},
        {"mismatch", ProxyType::https, importProblem(K::keyDoesNotMatchCertificate),
         P(DC::clientKeyDoesNotMatchCertificate)},
        {"pkcs12 version", ProxyType::https, importProblem(K::pkcs12NeedsMacOS15),
         P(DC::clientCertificatePKCS12NeedsMacOS15)},
        {"needs password", ProxyType::https, importProblem(K::needsPassphrase), P(DC::clientCertificateNeedsPassword)},
        {"wrong password", ProxyType::https, importProblem(K::pkcs12WrongPassword),
         P(DC::clientCertificateWrongPassword)},
        {"no TLS, no problem", ProxyType::socks5, importProblem(K::unreadable), std::nullopt},
        {"identity on REALITY", ProxyType::vless,
         [&](ProxyDraft& d) { d.stream.security = StreamSecurity::reality({}); d.reality.publicKey = realityKey;
                              d.tls.clientIdentity = identity; }, P(DC::clientCertificateNeedsAppleTLS)},
        {"client certificate before TLS names", ProxyType::https,
         [](ProxyDraft& d) { d.clientCertificateImportProblem = KeyImportProblem::of(K::unreadable); d.tls.serverName = "a b"; },
         P(DC::clientCertificateUnreadable)},
        {"omitted name for a named host", ProxyType::https, [](ProxyDraft& d) { d.tls.omitsServerName = true; },
         P(DC::serverNameOmittedForNamedHost)},
        {"omitted name for an IPv6 literal", ProxyType::https,
         [](ProxyDraft& d) { d.tls.omitsServerName = true; d.host = "2001:db8::1"; }, std::nullopt},
        {"server name", ProxyType::trojan, [](ProxyDraft& d) { d.tls.serverName = " a b "; },
         P(DC::malformedTLSName, "a b")},
        {"server name before verify name", ProxyType::https,
         [](ProxyDraft& d) { d.tls.serverName = "x y"; d.tls.verifyName = "a b"; }, P(DC::malformedTLSName, "x y")},
        {"fingerprint with colons", ProxyType::https,
         [](ProxyDraft& d) { d.tls.certificateSHA256 = std::string(
             "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff"); },
         std::nullopt},
        {"fingerprint of 63 digits", ProxyType::https,
         [](ProxyDraft& d) { d.tls.publicKeySHA256 = std::string(63, 'a'); },
         P(DC::malformedFingerprint, std::string(63, 'a'))},
        {"alpn entry", ProxyType::https, [](ProxyDraft& d) { d.tls.alpn = {"h2", " ", " h 3 "}; },
         P(DC::malformedALPN, "h 3")},
        {"TLS fields ignored without TLS", ProxyType::vmess, [](ProxyDraft& d) { d.tls.serverName = "a b"; },
         std::nullopt},
    });
}

TEST(ProxyDraftMessages, EachSectionAnswersOnlyItsOwnProblems) {
    const auto en = AppLanguage::english;
    EXPECT_EQ(P(DC::malformedStreamHeader, "X Token").streamMessage(en),
              "\u201cX Token\u201d is not a header name: letters, digits and - only, and a value on the same line.");
    EXPECT_EQ(P::shadowsocksKeyMessage(ShadowsocksMethod::blake3ChaCha20Poly1305, en),
              "For this cipher the password is a Base64 key of 32 bytes.");
    EXPECT_EQ(P::shadowsocksKeyMessage(ShadowsocksMethod::blake3AES128GCM, en),
              "For this cipher the password is a Base64 key of 16 bytes; a server key and a user key are joined by a colon.");
    EXPECT_EQ(P::passwordRequiredMessage(ProxyType::vless, en), "A VLESS server requires a UUID.");
    EXPECT_EQ(P::passwordRequiredMessage(ProxyType::trojan, en), "A Trojan server requires a password.");
    EXPECT_EQ(ProxyDraft::clientCertificateMessage(KeyImportProblem::of(KeyImportProblem::Case::needsPassphrase), en), std::nullopt);
    EXPECT_EQ(ProxyDraft::clientCertificateMessage(KeyImportProblem::of(KeyImportProblem::Case::wrongPassphrase), en),
              "The password is incorrect.");
    // It is the system, not the machine, that sends the name.
    EXPECT_EQ(P(DC::serverNameOmittedForNamedHost).tlsMessage(en),
              "To send no server name, enter the server's IP address as its address: the system always sends the name "
              "it connects to.");
    EXPECT_EQ(P(DC::serverNameOmittedForNamedHost).tlsMessage(AppLanguage::simplifiedChinese),
              QString::fromUtf8("如需不发送服务器名称，请将服务器的 IP 地址填为其地址：系统总会发送它所连接的名称。"));

    // Every case goes to at most the sections that own it; malformedTLSName belongs to TLS and REALITY.
    int withMessage = 0;
    for (int i = 0; i < P::caseCount; ++i) {
        P p(static_cast<DC>(i));
        int sections = p.tlsMessage(en).has_value() + p.streamMessage(en).has_value() +
                       p.realityMessage(en).has_value() + p.hopMessage(en).has_value();
        // Every message has its Simplified Chinese text.
        const auto zh = AppLanguage::simplifiedChinese;
        EXPECT_NE(p.tlsMessage(en).value_or("-"), p.tlsMessage(zh).value_or("")) << i;
        EXPECT_NE(p.streamMessage(en).value_or("-"), p.streamMessage(zh).value_or("")) << i;
        EXPECT_NE(p.realityMessage(en).value_or("-"), p.realityMessage(zh).value_or("")) << i;
        EXPECT_NE(p.hopMessage(en).value_or("-"), p.hopMessage(zh).value_or("")) << i;
        if (p.kind == DC::malformedTLSName) EXPECT_EQ(sections, 2);
        else EXPECT_LE(sections, 1) << i;
        withMessage += sections > 0;
    }
    EXPECT_EQ(withMessage, 4 + 7 + 3 + 5);  // TLS, stream, REALITY's own, port hopping
    EXPECT_EQ(P(DC::emptyName).tlsMessage(en), std::nullopt);
    EXPECT_EQ(P(DC::grpcNeedsTLS).realityMessage(en), std::nullopt);
    EXPECT_EQ(P(DC::malformedStreamHeader, "X Token").streamMessage(AppLanguage::simplifiedChinese),
              QString::fromUtf8("\u201cX Token\u201d不是有效的标头名称：只能包含字母、数字和 -，且值需在同一行。"));
    EXPECT_EQ(P::passwordRequiredMessage(ProxyType::ssh, AppLanguage::simplifiedChinese),
              QString::fromUtf8("SSH 服务器需要密码。"));
}

TEST(ProxyDraftNormalized, SavedFormResetsOtherKindsAndCanonicalises) {
    auto h = draftOf(ProxyType::hysteria2);
    h.hysteria2.ports = "443, 20000-20100";
    h.username = "  ";
    h.tls.alpn = {" h3 ", ""};
    auto n = h.normalized();
    EXPECT_EQ(n.hysteria2.ports, "443,20000-20100");
    EXPECT_EQ(n.username, std::nullopt);
    EXPECT_EQ(n.tls.alpn, std::vector<std::string>{"h3"});
    h.hysteria2.ports = "nope";
    EXPECT_EQ(h.normalized().hysteria2.ports, "");

    auto ws = draftOf(ProxyType::vmess);
    ws.stream.transport = T::webSocket;
    ws.stream.earlyDataHeaderName = " ";
    ws.stream.path = "chat";
    auto stream = ws.streamOptions();
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->earlyDataHeaderName, "Sec-WebSocket-Protocol");
    EXPECT_EQ(stream->path, "/chat");

    auto trojan = draftOf(ProxyType::trojan);
    EXPECT_TRUE(trojan.stream.security.isTLS());
    EXPECT_EQ(trojan.storedStreamOptions(), std::nullopt);

    auto direct = draftOf(ProxyType::vless);
    direct.kind = ProxyDraft::Kind::direct;
    direct.name = " D ";
    direct.outboundInterface = OutboundInterface{"en0", "Ethernet", true};
    direct.frontProxyID = UUID::random();
    direct.vless.flow = VLESSFlow::vision;
    auto dn = direct.normalized();
    ProxyDraft expected;
    expected.kind = ProxyDraft::Kind::direct;
    expected.name = "D";
    expected.port = 0;
    expected.outboundInterface = direct.outboundInterface;
    EXPECT_EQ(dn, expected);

    ProxyDraft::RealityFields fields(RealityOptions{"", Bytes(32, 0xFB), Bytes{0x0a, 0xff}, {}, true});
    EXPECT_EQ(fields.publicKey.size(), 43u);
    EXPECT_EQ(fields.publicKey.find('='), std::string::npos);
    EXPECT_EQ(fields.publicKey.find('+'), std::string::npos);
    EXPECT_EQ(fields.shortID, "0aff");
    EXPECT_EQ(fields.options().publicKey, Bytes(32, 0xFB));
}

} // namespace
} // namespace muvelo
