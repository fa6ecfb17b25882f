// The layer composers: which specs an endpoint gets, in which order, with which settings, the errors
// they raise before anything is opened, and the framer options that carry a list.

#include "shared/protocols/stream/HTTPHeaderLayerSettings.h"
#include "shared/protocols/stream/WebSocketLayerSettings.h"
#include "shared/protocols/tls/RealityError.h"
#include "shared/protocols/tls/RealityLayerSettings.h"
#include "shared/protocols/tls/TLS13LayerSettings.h"
#include "shared/protocols/vless/TrojanUDPStreamRecord.h"
#include "shared/protocols/vless/VLESSEncryptionError.h"
#include "shared/protocols/vless/VLESSEncryptionLayerSettings.h"
#include "shared/protocols/vless/VLESSEncryptionSessions.h"
#include "shared/protocols/vless/VLESSError.h"
#include "shared/protocols/vless/VLESSLayerSettings.h"
#include "shared/protocols/vless/VMessError.h"
#include "shared/protocols/vless/VMessLayerSettings.h"
#include "shared/protocols/vless/VisionError.h"
#include "shared/protocols/vless/VisionLayerSettings.h"
#include "shared/transport/ProxyConnectionLayers.h"
#include "shared/transport/ProxyTransportEndpoint.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace muvelo {
namespace {

// A store of the tests' own for the composers that keep VLESS encryption tickets.
const std::shared_ptr<VLESSEncryptionSessions>& composedSessions() {
    static const auto sessions = std::make_shared<VLESSEncryptionSessions>();
    return sessions;
}

using ComposedTransport = ProxyStreamOptions::Transport;

const std::string composedUUID = "9a3b1c2d-4e5f-4071-8293-a4b5c6d7e8f9";
// A VLESS encryption setting that parses: one X25519 key of 32 zero bytes.
const std::string composedEncryption = "mlkem768x25519plus.native.0rtt." + std::string(43, 'A');

// Marks the environment a composer was given, so the settings can be traced back to it.
ProxyCodecEnvironment composedEnvironment() {
    return ProxyCodecEnvironment{[](int64_t count) { return Bytes(static_cast<std::size_t>(count), 0xAB); },
                                 [] { return Date{1234}; }};
}

bool isComposedEnvironment(const ProxyCodecEnvironment& environment) {
    return environment.randomBytes && environment.randomBytes(2) == Bytes{0xAB, 0xAB} && environment.now &&
           environment.now().timeIntervalSinceReferenceDate == 1234;
}

ProxyStreamOptions composedStream(StreamSecurity security, ComposedTransport transport) {
    ProxyStreamOptions stream;
    stream.security = std::move(security);
    stream.transport = transport;
    return stream;
}

RealityOptions composedReality() {
    RealityOptions options;
    options.serverName = "cover.example";
    options.publicKey = Bytes(32, 7);
    options.shortID = {1, 2};
    options.postQuantum = false;  // so that the composer can prepare a hello without an ML-KEM library
    return options;
}

struct ComposedEndpoint {
    ProxyProfileDTO profile;

    explicit ComposedEndpoint(ProxyType type) {
        profile.type = type;
        profile.host = "proxy.example";
        profile.port = 443;
    }
    ComposedEndpoint& stream(StreamSecurity security, ComposedTransport transport) {
        profile.stream = composedStream(std::move(security), transport);
        return *this;
    }
    ComposedEndpoint& vision() {
        profile.vless = VLESSOptions{VLESSFlow::vision, std::nullopt};
        return *this;
    }
    ComposedEndpoint& encryption(std::string text) {
        if (!profile.vless) profile.vless = VLESSOptions{};
        profile.vless->encryption = std::move(text);
        return *this;
    }
    ComposedEndpoint& edit(const std::function<void(ProxyProfileDTO&)>& change) {
        change(profile);
        return *this;
    }
    operator ProxyTransportEndpoint() const { return ProxyTransportEndpoint(profile); }
};

std::string composedSpecNames(const std::vector<ProxyLayerSpec>& specs) {
    static const char* names[] = {"transport", "httpHeader", "vmess",  "vless",     "vlessEncryption",
                                  "xudp",      "trojanUDP",  "reality", "ordinaryTLS", "vision",
                                  "shadowTLS", "simpleObfs", "shadowsocks", "made"};
    std::string out;
    for (const ProxyLayerSpec& spec : specs) {
        if (!out.empty()) out += ' ';
        out += names[spec.value.index()];
    }
    return out;
}

// The specs carried by a composer's one framer.
const std::vector<ProxyLayerSpec>& composedSpecs(const ProxyConnectionLayers& layers) {
    static const std::vector<ProxyLayerSpec> empty;
    if (layers.protocols.size() != 1) return empty;
    const auto* specs = layers.protocols.front()->valueAs<std::vector<ProxyLayerSpec>>(ProxyLayerStack::layersKey);
    return specs ? *specs : empty;
}

// What a composition gives: the layer kinds' names, or the error's text.
std::string composedOutcome(const std::function<std::vector<ProxyLayerSpec>()>& compose) {
    try {
        return std::string("[").append(composedSpecNames(compose())).append("]");
    } catch (const std::exception& e) {
        return e.what();
    }
}

TEST(ProxyConnectionLayers, StreamLayersByKindSecurityAndTransport) {
    const auto tls = StreamSecurity::tls();
    const auto none = StreamSecurity::none();
    const auto reality = StreamSecurity::reality(composedReality());
    struct Row {
        const char* name;
        ProxyTransportEndpoint endpoint;
        std::string expected;
    };
    const Row rows[] = {
        {"socks5 with stream settings", ComposedEndpoint(ProxyType::socks5).stream(tls, ComposedTransport::webSocket),
         "[]"},
        {"trojan without stream settings", ComposedEndpoint(ProxyType::trojan), "[]"},
        {"trojan over TLS on TCP (platform TLS)", ComposedEndpoint(ProxyType::trojan).stream(tls, ComposedTransport::tcp),
         "[]"},
        {"trojan REALITY on TCP", ComposedEndpoint(ProxyType::trojan).stream(reality, ComposedTransport::tcp),
         "[reality]"},
        {"trojan REALITY over WebSocket", ComposedEndpoint(ProxyType::trojan).stream(reality, ComposedTransport::webSocket),
         "REALITY: REALITY runs over plain TCP, not ws"},
        {"trojan REALITY over HTTP upgrade",
         ComposedEndpoint(ProxyType::trojan).stream(reality, ComposedTransport::httpUpgrade),
         "REALITY: REALITY runs over plain TCP, not httpupgrade"},
        {"vmess REALITY over HTTP header", ComposedEndpoint(ProxyType::vmess).stream(reality, ComposedTransport::httpHeader),
         "REALITY: REALITY runs over plain TCP, not http"},
        {"trojan REALITY over gRPC", ComposedEndpoint(ProxyType::trojan).stream(reality, ComposedTransport::grpc), "[]"},
        {"vless REALITY over XHTTP", ComposedEndpoint(ProxyType::vless).stream(reality, ComposedTransport::xhttp), "[]"},
        {"vless REALITY on TCP", ComposedEndpoint(ProxyType::vless).stream(reality, ComposedTransport::tcp), "[reality]"},
        {"vless Vision over TLS on TCP", ComposedEndpoint(ProxyType::vless).vision().stream(tls, ComposedTransport::tcp),
         "[ordinaryTLS]"},
        {"vless Vision over TLS and WebSocket",
         ComposedEndpoint(ProxyType::vless).vision().stream(tls, ComposedTransport::webSocket), "[transport]"},
        {"vless Vision without TLS", ComposedEndpoint(ProxyType::vless).vision().stream(none, ComposedTransport::tcp),
         "[]"},
        {"vless without flow over TLS on TCP", ComposedEndpoint(ProxyType::vless).stream(tls, ComposedTransport::tcp),
         "[]"},
        {"vmess over HTTP upgrade", ComposedEndpoint(ProxyType::vmess).stream(none, ComposedTransport::httpUpgrade),
         "[transport]"},
        {"vmess over HTTP header", ComposedEndpoint(ProxyType::vmess).stream(none, ComposedTransport::httpHeader),
         "[httpHeader]"},
        {"vmess over gRPC", ComposedEndpoint(ProxyType::vmess).stream(tls, ComposedTransport::grpc), "[]"},
    };
    auto record = std::make_shared<ProxyLayerRecord>();
    for (const Row& row : rows) {
        EXPECT_EQ(composedOutcome([&] { return ProxyConnectionLayers::streamLayers(row.endpoint, record, composedEnvironment(), nullptr); }),
                  row.expected)
            << row.name;
    }
}

TEST(ProxyConnectionLayers, SecurityLayersCarryTheEndpointsSettings) {
    auto record = std::make_shared<ProxyLayerRecord>();
    const ProxyTransportEndpoint realityEndpoint =
        ComposedEndpoint(ProxyType::vless).stream(StreamSecurity::reality(composedReality()), ComposedTransport::tcp);
    const auto realitySpecs = ProxyConnectionLayers::streamLayers(realityEndpoint, record, composedEnvironment(), nullptr);
    ASSERT_EQ(realitySpecs.size(), 1u);
    const auto* reality = realitySpecs[0].as<ProxyLayerSpec::Reality>();
    ASSERT_TRUE(reality && reality->_0);
    EXPECT_EQ(reality->_0->options, composedReality());
    EXPECT_EQ(reality->_0->host, "proxy.example");
    EXPECT_EQ(reality->_0->record, record);
    EXPECT_TRUE(isComposedEnvironment(reality->_0->environment));
    EXPECT_TRUE(reality->_0->makeKEMKey);
    // The first hello is prepared at composition, from the connection's environment.
    ASSERT_TRUE(reality->_0->preparedHello.has_value());
    const auto& preparedRandom = reality->_0->preparedHello->hello.random;
    EXPECT_EQ(Bytes(preparedRandom.begin(), preparedRandom.end()), Bytes(32, 0xAB));

    ProxyTransportEndpoint visionEndpoint =
        ComposedEndpoint(ProxyType::vless).vision().stream(StreamSecurity::tls(), ComposedTransport::tcp).edit([](auto& p) {
            p.tls.serverName = "sni.example";
            p.tls.alpn = {"h2"};
        });
    const ProxyLayerSpec spec = ProxyConnectionLayers::ordinaryTLSLayer(visionEndpoint, record, composedEnvironment(), nullptr);
    const auto* tls = spec.as<ProxyLayerSpec::OrdinaryTLS>();
    ASSERT_TRUE(tls && tls->_0);
    EXPECT_EQ(tls->_0->settings.host, "proxy.example");
    EXPECT_EQ(tls->_0->settings.options, visionEndpoint.tls);
    EXPECT_EQ(tls->_0->record, record);
    EXPECT_TRUE(isComposedEnvironment(tls->_0->environment));
    EXPECT_TRUE(tls->_0->makeKEMKey);
    EXPECT_FALSE(tls->_0->systemAnchors);
    // The hello is prepared at composition, with the configured name and ALPN.
    ASSERT_NE(tls->_0->preparedHello, nullptr);
    EXPECT_EQ(tls->_0->preparedHello->alpnProtocols, (std::vector<TLSBytes>{{'h', '2'}}));
    const std::string helloText(tls->_0->preparedHello->message.begin(), tls->_0->preparedHello->message.end());
    EXPECT_NE(helloText.find("sni.example"), std::string::npos);
    EXPECT_EQ(tls->_0->authenticator, nullptr);
    EXPECT_EQ(tls->_0->client, nullptr);
}

TEST(ProxyConnectionLayers, WebSocketEarlyDataHeaderNameAndPath) {
    struct Row {
        int64_t maxEarlyData;
        std::string path;
        std::string headerName;
        int64_t expectedEarlyData;
        std::string expectedPath;
        std::string expectedHeaderName;
    };
    const Row rows[] = {
        {10000, "/ws", "Sec-WebSocket-Protocol", 8192, "/ws", "Sec-WebSocket-Protocol"},
        {0, "/ws?ed=2048", "Sec-WebSocket-Protocol", 2048, "/ws", "Sec-WebSocket-Protocol"},
        {0, "/ws", "Sec-WebSocket-Protocol", 0, "/ws", "Sec-WebSocket-Protocol"},
        {2048, "/?ed=10", "X-Early", 2048, "/", "X-Early"},
        {0, "/?ed=-5", "", 0, "/", "Sec-WebSocket-Protocol"},
        {-1, "/p?ed=100000&k=v", " \t ", 8192, "/p?k=v", "Sec-WebSocket-Protocol"},
        {1, "  ws?a=1 ", "  X-Early  ", 1, "/ws?a=1", "X-Early"},
        {0, "", "Sec-WebSocket-Protocol", 0, "/", "Sec-WebSocket-Protocol"},
    };
    auto record = std::make_shared<ProxyLayerRecord>();
    for (const Row& row : rows) {
        ProxyTransportEndpoint endpoint = ComposedEndpoint(ProxyType::vmess)
                                              .stream(StreamSecurity::none(), ComposedTransport::webSocket)
                                              .edit([&](auto& p) {
                                                  p.stream->maxEarlyData = row.maxEarlyData;
                                                  p.stream->path = row.path;
                                                  p.stream->earlyDataHeaderName = row.headerName;
                                              });
        const auto spec = ProxyConnectionLayers::transportLayer(endpoint, record, composedEnvironment());
        ASSERT_TRUE(spec) << row.path;
        const auto* transport = spec->as<ProxyLayerSpec::Transport>();
        ASSERT_TRUE(transport && transport->_0) << row.path;
        const WebSocketLayerSettings& settings = *transport->_0;
        const auto* mode = std::get_if<WebSocketLayerSettings::Mode::WebSocket>(&settings.mode.value);
        ASSERT_TRUE(mode) << row.path;
        EXPECT_EQ(mode->earlyData, row.expectedEarlyData) << row.path;
        EXPECT_EQ(mode->headerName, row.expectedHeaderName) << row.path;
        EXPECT_EQ(settings.path, row.expectedPath) << row.path;
        EXPECT_EQ(settings.firstWriteWindow, 500);
        EXPECT_EQ(settings.record, record);
        EXPECT_TRUE(isComposedEnvironment(settings.environment));
    }
}

TEST(ProxyConnectionLayers, HTTPUpgradeAndHTTPHeaderSettings) {
    auto record = std::make_shared<ProxyLayerRecord>();
    const std::vector<WebSocketHeader> headers = {{"User-Agent", "x"}, {"Accept", "*/*"}};
    for (const bool fastOpen : {false, true}) {
        ProxyTransportEndpoint endpoint = ComposedEndpoint(ProxyType::vless)
                                              .stream(StreamSecurity::tls(), ComposedTransport::httpUpgrade)
                                              .edit([&](auto& p) {
                                                  p.stream->fastOpen = fastOpen;
                                                  p.stream->path = "up?ed=512";
                                                  p.stream->headers = headers;
                                              });
        const auto spec = ProxyConnectionLayers::transportLayer(endpoint, record, composedEnvironment());
        ASSERT_TRUE(spec && spec->as<ProxyLayerSpec::Transport>());
        const WebSocketLayerSettings& settings = *spec->as<ProxyLayerSpec::Transport>()->_0;
        EXPECT_EQ(settings.mode, WebSocketLayerSettings::Mode::httpUpgrade(fastOpen));
        EXPECT_EQ(settings.path, "/up");  // the early-data item goes, unused
        EXPECT_EQ(settings.headers, headers);
    }

    ProxyTransportEndpoint header = ComposedEndpoint(ProxyType::vmess)
                                        .stream(StreamSecurity::none(), ComposedTransport::httpHeader)
                                        .edit([&](auto& p) {
                                            p.port = 8080;
                                            p.stream->path = "/index.html?ed=9&v=1";
                                            p.stream->headers = headers;
                                        });
    const auto spec = ProxyConnectionLayers::transportLayer(header, record, composedEnvironment());
    ASSERT_TRUE(spec && spec->as<ProxyLayerSpec::HTTPHeader>());
    const HTTPHeaderLayerSettings& settings = *spec->as<ProxyLayerSpec::HTTPHeader>()->_0;
    EXPECT_EQ(settings.path, "/index.html?v=1");
    EXPECT_EQ(settings.host, "proxy.example:8080");
    EXPECT_EQ(settings.headers, headers);
    EXPECT_EQ(settings.record, record);
    EXPECT_TRUE(isComposedEnvironment(settings.environment));

    for (const auto transport : {ComposedTransport::tcp, ComposedTransport::grpc, ComposedTransport::xhttp}) {
        EXPECT_FALSE(ProxyConnectionLayers::transportLayer(
            ComposedEndpoint(ProxyType::vmess).stream(StreamSecurity::none(), transport), record, composedEnvironment()));
    }
    EXPECT_FALSE(ProxyConnectionLayers::transportLayer(ComposedEndpoint(ProxyType::vmess), record, composedEnvironment()));
}

TEST(ProxyConnectionLayers, HostValueFollowsTheNameTheConnectionsTLSSends) {
    struct Row {
        const char* name;
        ProxyTransportEndpoint endpoint;
        std::string expected;
    };
    auto ws = [](ProxyType type, StreamSecurity security, std::function<void(ProxyProfileDTO&)> change) {
        return ComposedEndpoint(type).stream(std::move(security), ComposedTransport::webSocket).edit(change);
    };
    const Row rows[] = {
        {"platform TLS sends the server name", ws(ProxyType::trojan, StreamSecurity::tls(), [](auto& p) {
             p.tls.serverName = "sni.example";
         }), "sni.example"},
        {"platform TLS without a server name sends the host", ws(ProxyType::vless, StreamSecurity::tls(), [](auto& p) {
             p.port = 8443;
         }), "proxy.example:8443"},
        {"an omitted server name is not the Host value", ws(ProxyType::trojan, StreamSecurity::tls(), [](auto& p) {
             p.host = "192.0.2.7";
             p.tls.serverName = "sni.example";
             p.tls.omitsServerName = true;
         }), "192.0.2.7"},
        {"no TLS: the server name is not used", ws(ProxyType::vmess, StreamSecurity::none(), [](auto& p) {
             p.tls.serverName = "sni.example";
             p.port = 80;
         }), "proxy.example"},
        {"an IPv6 host is bracketed", ws(ProxyType::vmess, StreamSecurity::none(), [](auto& p) {
             p.host = "2001:db8::1";
             p.port = 8080;
         }), "[2001:db8::1]:8080"},
        {"the stream's host wins, trimmed, without a port", ws(ProxyType::trojan, StreamSecurity::tls(), [](auto& p) {
             p.stream->host = "  cdn.example ";
             p.tls.serverName = "sni.example";
             p.port = 8443;
         }), "cdn.example"},
        {"a blank stream host counts as none", ws(ProxyType::vmess, StreamSecurity::none(), [](auto& p) {
             p.stream->host = "   ";
             p.port = 2053;
         }), "proxy.example:2053"},
    };
    auto record = std::make_shared<ProxyLayerRecord>();
    for (const Row& row : rows) {
        const auto spec = ProxyConnectionLayers::transportLayer(row.endpoint, record, composedEnvironment());
        ASSERT_TRUE(spec && spec->as<ProxyLayerSpec::Transport>()) << row.name;
        EXPECT_EQ(spec->as<ProxyLayerSpec::Transport>()->_0->host, row.expected) << row.name;
    }
}

TEST(ProxyConnectionLayers, VLESSEncryptionLayerAndItsSessionKey) {
    auto record = std::make_shared<ProxyLayerRecord>();
    const auto sessions = std::make_shared<VLESSEncryptionSessions>();
    auto compose = [&](const ProxyTransportEndpoint& endpoint) {
        return ProxyConnectionLayers::vlessEncryptionLayer(endpoint, record, composedEnvironment(), sessions);
    };
    EXPECT_FALSE(compose(ComposedEndpoint(ProxyType::vless)));
    EXPECT_FALSE(compose(ComposedEndpoint(ProxyType::vless).vision()));
    for (const char* none : {"", "none", "  none\n", " "}) {
        EXPECT_FALSE(compose(ComposedEndpoint(ProxyType::vless).encryption(none))) << '"' << none << '"';
    }

    try {
        compose(ComposedEndpoint(ProxyType::vless).encryption("NONE"));
        ADD_FAILURE() << "a setting that does not parse was taken";
    } catch (const VLESSEncryptionError& e) {
        EXPECT_EQ(e, VLESSEncryptionError::invalidConfig("notThisScheme"));
        EXPECT_STREQ(e.what(), "VLESS Encryption: the encryption setting is not one Muvelo reads (notThisScheme)");
    }
    EXPECT_THROW(compose(ComposedEndpoint(ProxyType::vless).encryption("mlkem768x25519plus.Native.0rtt." +
                                                                        std::string(43, 'A'))),
                 VLESSEncryptionError);

    struct Row {
        std::string host;
        int64_t port;
        std::string expectedKey;
    };
    const Row rows[] = {
        {"Proxy.EXAMPLE", 70000, "proxy.example:65535|" + composedEncryption},
        {"proxy.example", -3, "proxy.example:0|" + composedEncryption},
        {"2001:DB8::1", 443, "2001:db8::1:443|" + composedEncryption},
    };
    for (const Row& row : rows) {
        const auto spec = compose(ComposedEndpoint(ProxyType::vless).encryption(composedEncryption).edit([&](auto& p) {
            p.host = row.host;
            p.port = row.port;
        }));
        ASSERT_TRUE(spec && spec->as<ProxyLayerSpec::VLESSEncryption>()) << row.host;
        const VLESSEncryptionLayerSettings& settings = *spec->as<ProxyLayerSpec::VLESSEncryption>()->_0;
        EXPECT_EQ(settings.sessionKey, row.expectedKey);
        EXPECT_EQ(settings.config, std::get<VLESSEncryptionConfig>(VLESSEncryptionConfig::parse(composedEncryption)));
        EXPECT_EQ(settings.sessions, sessions);
        EXPECT_EQ(settings.handshakeWindow, 15000);
        EXPECT_EQ(settings.record, record);
        EXPECT_TRUE(isComposedEnvironment(settings.environment));
    }
}

TEST(ProxyConnectionLayers, VisionIsAllowedOnlyWhereItSeesTheInnerTLS) {
    const auto tls = StreamSecurity::tls();
    const auto reality = StreamSecurity::reality(composedReality());
    struct Row {
        const char* name;
        ProxyTransportEndpoint endpoint;
        bool allowed;
    };
    const Row rows[] = {
        {"own TLS on TCP", ComposedEndpoint(ProxyType::vless).vision().stream(tls, ComposedTransport::tcp), true},
        {"platform TLS under WebSocket", ComposedEndpoint(ProxyType::vless).vision().stream(tls, ComposedTransport::webSocket),
         false},
        {"TLS over gRPC", ComposedEndpoint(ProxyType::vless).vision().stream(tls, ComposedTransport::grpc), false},
        {"REALITY on TCP", ComposedEndpoint(ProxyType::vless).vision().stream(reality, ComposedTransport::tcp), true},
        {"REALITY on TCP for trojan", ComposedEndpoint(ProxyType::trojan).stream(reality, ComposedTransport::tcp), true},
        {"REALITY over XHTTP", ComposedEndpoint(ProxyType::vless).vision().stream(reality, ComposedTransport::xhttp), false},
        {"TLS without the Vision flow", ComposedEndpoint(ProxyType::vless).stream(tls, ComposedTransport::tcp), false},
        {"no security on TCP", ComposedEndpoint(ProxyType::vless).vision().stream(StreamSecurity::none(), ComposedTransport::tcp),
         false},
        {"no stream settings", ComposedEndpoint(ProxyType::vless).vision(), false},
        {"VLESS encryption, no stream settings", ComposedEndpoint(ProxyType::vless).vision().encryption(composedEncryption),
         true},
        {"VLESS encryption over WebSocket",
         ComposedEndpoint(ProxyType::vless).vision().encryption("x").stream(tls, ComposedTransport::webSocket), true},
        {"encryption that says none", ComposedEndpoint(ProxyType::vless).vision().encryption(" none "), false},
    };
    for (const Row& row : rows) EXPECT_EQ(ProxyConnectionLayers::visionAllowed(row.endpoint), row.allowed) << row.name;
}

TEST(ProxyConnectionLayers, UserIDErrorsAreThoseOfTheAskingProtocol) {
    EXPECT_EQ(ProxyConnectionLayers::userID<VLESSError>(composedUUID), V2RayUserID::fromText(composedUUID));
    EXPECT_EQ(ProxyConnectionLayers::userID<VMessError>(std::string("name")), V2RayUserID::fromText("name"));
    struct Row {
        std::optional<std::string> text;
        VLESSError::Case vless;
        VMessError::Case vmess;
    };
    const Row rows[] = {
        {std::nullopt, VLESSError::Case::userIDMissing, VMessError::Case::userIDMissing},
        {"", VLESSError::Case::userIDMissing, VMessError::Case::userIDMissing},
        {std::string(31, 'n'), VLESSError::Case::invalidUserID, VMessError::Case::invalidUserID},
        {"{" + composedUUID + "}", VLESSError::Case::invalidUserID, VMessError::Case::invalidUserID},
    };
    for (const Row& row : rows) {
        try {
            ProxyConnectionLayers::userID<VLESSError>(row.text);
            ADD_FAILURE() << row.text.value_or("(none)");
        } catch (const VLESSError& e) {
            EXPECT_EQ(e.errorCase(), row.vless) << row.text.value_or("(none)");
        }
        try {
            ProxyConnectionLayers::userID<VMessError>(row.text);
            ADD_FAILURE() << row.text.value_or("(none)");
        } catch (const VMessError& e) {
            EXPECT_EQ(e.errorCase(), row.vmess) << row.text.value_or("(none)");
        }
    }
}

TEST(ProxyConnectionLayers, UDPRelayLayersByKindAndXUDP) {
    const auto reality = StreamSecurity::reality(composedReality());
    const auto tls = StreamSecurity::tls();
    struct Row {
        const char* name;
        ProxyTransportEndpoint endpoint;
        std::optional<std::string> userID;
        bool xudp;
        std::string expected;
    };
    const Row rows[] = {
        {"vless Vision over REALITY always uses XUDP",
         ComposedEndpoint(ProxyType::vless).vision().stream(reality, ComposedTransport::tcp), composedUUID, false,
         "[reality vless vision xudp]"},
        {"vless Vision over own TLS", ComposedEndpoint(ProxyType::vless).vision().stream(tls, ComposedTransport::tcp),
         composedUUID, false, "[ordinaryTLS vless vision xudp]"},
        {"vless Vision over VLESS encryption",
         ComposedEndpoint(ProxyType::vless).vision().encryption(composedEncryption), composedUUID, false,
         "[vlessEncryption vless vision xudp]"},
        {"vless Vision without own TLS", ComposedEndpoint(ProxyType::vless).vision().stream(tls, ComposedTransport::webSocket),
         composedUUID, false, "Vision: Vision runs over REALITY, or TLS over TCP"},
        {"vless over platform TLS", ComposedEndpoint(ProxyType::vless).stream(tls, ComposedTransport::tcp), composedUUID,
         false, "[vless]"},
        {"vless asked for XUDP", ComposedEndpoint(ProxyType::vless), composedUUID, true, "[vless xudp]"},
        {"vless over WebSocket", ComposedEndpoint(ProxyType::vless).stream(tls, ComposedTransport::webSocket), composedUUID,
         false, "[transport vless]"},
        {"vless without a user ID", ComposedEndpoint(ProxyType::vless), std::nullopt, false, "VLESS: the proxy has no user ID"},
        {"vless user ID is checked before the encryption setting",
         ComposedEndpoint(ProxyType::vless).encryption("garbage"), std::string(40, 'x'), false,
         "VLESS: the user ID is neither a UUID nor a name of 1 to 30 bytes"},
        {"vless with an unreadable encryption setting", ComposedEndpoint(ProxyType::vless).encryption("garbage"),
         composedUUID, false, "VLESS Encryption: the encryption setting is not one Muvelo reads (notThisScheme)"},
        {"vmess without options", ComposedEndpoint(ProxyType::vmess), "name", false, "[vmess]"},
        {"vmess asked for XUDP", ComposedEndpoint(ProxyType::vmess).stream(StreamSecurity::none(), ComposedTransport::httpHeader),
         "name", true, "[httpHeader vmess xudp]"},
        {"vmess security zero", ComposedEndpoint(ProxyType::vmess).edit([](auto& p) { p.vmess = VMessOptions{VMessSecurity::zero}; }),
         composedUUID, false, "VMess: the security zero sends no chunks, so it carries no UDP"},
        {"vmess with an empty user ID", ComposedEndpoint(ProxyType::vmess), "", false, "VMess: the proxy has no user ID"},
        {"vmess REALITY over WebSocket fails first",
         ComposedEndpoint(ProxyType::vmess).stream(reality, ComposedTransport::webSocket), std::nullopt, false,
         "REALITY: REALITY runs over plain TCP, not ws"},
        {"another kind gets no protocol layer", ComposedEndpoint(ProxyType::shadowsocks), std::nullopt, false, "[]"},
    };
    for (const Row& row : rows) {
        auto record = std::make_shared<ProxyLayerRecord>();
        std::string outcome;
        try {
            const ProxyConnectionLayers layers = ProxyConnectionLayers::udpRelayLayers(
                row.endpoint, row.userID, row.xudp, "192.0.2.1", 53, record, composedEnvironment(), composedSessions(), nullptr);
            EXPECT_EQ(layers.record, record) << row.name;
            EXPECT_EQ(layers.protocols.empty(), composedSpecs(layers).empty()) << row.name;
            outcome = std::string("[").append(composedSpecNames(composedSpecs(layers))).append("]");
        } catch (const std::exception& e) {
            outcome = e.what();
        }
        EXPECT_EQ(outcome, row.expected) << row.name;
    }
}

TEST(ProxyConnectionLayers, UDPRelaySettingsNameTheTargetAndCommand) {
    auto record = std::make_shared<ProxyLayerRecord>();
    const auto vision = ProxyConnectionLayers::udpRelayLayers(
        ComposedEndpoint(ProxyType::vless).vision().stream(StreamSecurity::reality(composedReality()), ComposedTransport::tcp),
        composedUUID, false, "192.0.2.1", 53, record, composedEnvironment(), composedSessions(), nullptr);
    const auto& specs = composedSpecs(vision);
    ASSERT_EQ(specs.size(), 4u);
    const VLESSLayerSettings& vless = *specs[1].as<ProxyLayerSpec::VLESS>()->_0;
    EXPECT_EQ(vless.userID, V2RayUserID::fromText(composedUUID));
    EXPECT_EQ(vless.command, VLESSRequest::Command::mux);
    EXPECT_EQ(vless.flow, VLESSFlow::vision);
    EXPECT_EQ(vless.targetHost, "v1.mux.cool");
    EXPECT_EQ(vless.targetPort, 0);
    EXPECT_EQ(vless.firstWriteWindow, 50);
    EXPECT_EQ(vless.record, record);
    const VisionLayerSettings& visionSettings = *specs[2].as<ProxyLayerSpec::Vision>()->_0;
    EXPECT_EQ(visionSettings.userID, V2RayUserID::fromText(composedUUID));
    EXPECT_EQ(visionSettings.firstWriteWindow, 50);
    EXPECT_EQ(visionSettings.record, record);
    EXPECT_TRUE(isComposedEnvironment(visionSettings.environment));
    EXPECT_EQ(specs[3].as<ProxyLayerSpec::XUDP>()->_0, record);
    const auto& options = *vision.protocols.front();
    ASSERT_NE(options.valueAs<std::shared_ptr<ProxyLayerRecord>>(ProxyLayerStack::recordKey), nullptr);
    EXPECT_EQ(*options.valueAs<std::shared_ptr<ProxyLayerRecord>>(ProxyLayerStack::recordKey), record);
    EXPECT_EQ(*options.valueAs<int64_t>(ProxyLayerStack::departureWindowKey), 5000);

    const auto plain = ProxyConnectionLayers::udpRelayLayers(ComposedEndpoint(ProxyType::vless), composedUUID, false,
                                                             "dns.example", 853, record, composedEnvironment(),
                                                             composedSessions(), nullptr);
    const VLESSLayerSettings& plainVLESS = *composedSpecs(plain).at(0).as<ProxyLayerSpec::VLESS>()->_0;
    EXPECT_EQ(plainVLESS.command, VLESSRequest::Command::udp);
    EXPECT_EQ(plainVLESS.flow, VLESSFlow::none);
    EXPECT_EQ(plainVLESS.targetHost, "dns.example");
    EXPECT_EQ(plainVLESS.targetPort, 853);

    struct Row {
        std::optional<VMessOptions> options;
        bool xudp;
        VMessSecurity security;
        VMessStream::Command command;
        std::string host;
        uint16_t port;
    };
    const Row rows[] = {
        {std::nullopt, false, VMessSecurity::auto_, VMessStream::Command::udp, "192.0.2.1", 53},
        {VMessOptions{VMessSecurity::none}, false, VMessSecurity::none, VMessStream::Command::udp, "192.0.2.1", 53},
        {VMessOptions{VMessSecurity::chacha20Poly1305}, true, VMessSecurity::chacha20Poly1305, VMessStream::Command::mux,
         "v1.mux.cool", 0},
    };
    for (const Row& row : rows) {
        const auto layers = ProxyConnectionLayers::udpRelayLayers(
            ComposedEndpoint(ProxyType::vmess).edit([&](auto& p) { p.vmess = row.options; }), std::string("name"), row.xudp,
            "192.0.2.1", 53, record, composedEnvironment(), composedSessions(), nullptr);
        const VMessLayerSettings& vmess = *composedSpecs(layers).at(0).as<ProxyLayerSpec::VMess>()->_0;
        EXPECT_EQ(vmess.userID, V2RayUserID::fromText("name"));
        EXPECT_EQ(vmess.security, row.security);
        EXPECT_EQ(vmess.command, row.command);
        EXPECT_EQ(vmess.targetHost, row.host);
        EXPECT_EQ(vmess.targetPort, row.port);
        EXPECT_EQ(vmess.firstWriteWindow, 50);
        EXPECT_EQ(vmess.record, record);
        EXPECT_TRUE(isComposedEnvironment(vmess.environment));
    }
}

// A TCP flow's protocol layers: the tcp command to the flow's destination; VMess security zero is fine on
// a stream; Vision stands directly above VLESS, and only where it can see the inner TLS.
TEST(ProxyConnectionLayers, StreamProtocolLayersCarryTheTCPCommand) {
    const auto reality = StreamSecurity::reality(composedReality());
    struct Row {
        const char* name;
        ProxyTransportEndpoint endpoint;
        std::optional<std::string> userID;
        std::string expected;
    };
    const Row rows[] = {
        {"vless", ComposedEndpoint(ProxyType::vless), composedUUID, "[vless]"},
        {"vless Vision over REALITY", ComposedEndpoint(ProxyType::vless).vision().stream(reality, ComposedTransport::tcp),
         composedUUID, "[vless vision]"},
        {"vless Vision without TLS", ComposedEndpoint(ProxyType::vless).vision(), composedUUID,
         "Vision: Vision runs over REALITY, or TLS over TCP"},
        {"vmess security zero", ComposedEndpoint(ProxyType::vmess).edit([](auto& p) { p.vmess = VMessOptions{VMessSecurity::zero}; }),
         "name", "[vmess]"},
        {"vmess without a user ID", ComposedEndpoint(ProxyType::vmess), std::nullopt, "VMess: the proxy has no user ID"},
        {"another kind", ComposedEndpoint(ProxyType::trojan), std::nullopt, "[]"},
    };
    for (const Row& row : rows) {
        auto record = std::make_shared<ProxyLayerRecord>();
        std::vector<ProxyLayerSpec> list;
        std::string outcome;
        try {
            ProxyConnectionLayers::appendProtocolLayers(list, row.endpoint, row.userID,
                                                        ProxyConnectionLayers::ProtocolCommand::tcp, "ex.com", 8080,
                                                        record, composedEnvironment(), composedSessions());
            outcome = "[" + composedSpecNames(list) + "]";
        } catch (const std::exception& e) {
            outcome = e.what();
        }
        EXPECT_EQ(outcome, row.expected) << row.name;
        if (!list.empty()) {
            if (const auto* vless = list[0].as<ProxyLayerSpec::VLESS>()) {
                EXPECT_EQ(vless->_0->command, VLESSRequest::Command::tcp) << row.name;
                EXPECT_EQ(vless->_0->targetHost, "ex.com") << row.name;
                EXPECT_EQ(vless->_0->targetPort, 8080) << row.name;
                EXPECT_EQ(vless->_0->record, record) << row.name;
            }
            if (const auto* vmess = list[0].as<ProxyLayerSpec::VMess>()) {
                EXPECT_EQ(vmess->_0->command, VMessStream::Command::tcp) << row.name;
                EXPECT_EQ(vmess->_0->security, VMessSecurity::zero) << row.name;
                EXPECT_EQ(vmess->_0->targetPort, 8080) << row.name;
            }
        }
    }
}

TEST(ProxyConnectionLayers, TrojanUDPLayersPutTheFramingOnTop) {
    auto record = std::make_shared<ProxyLayerRecord>();
    auto udpRecord = std::make_shared<TrojanUDPStreamRecord>();
    const auto overREALITY = ProxyConnectionLayers::trojanUDPLayers(
        ComposedEndpoint(ProxyType::trojan).stream(StreamSecurity::reality(composedReality()), ComposedTransport::tcp),
        udpRecord, record, nullptr);
    EXPECT_EQ(composedSpecNames(composedSpecs(overREALITY)), "reality trojanUDP");
    EXPECT_EQ(overREALITY.record, record);
    EXPECT_EQ(composedSpecs(overREALITY)[1].as<ProxyLayerSpec::TrojanUDP>()->_0, udpRecord);
    // The system's random source: asked for bytes, it gives that many.
    const auto& environment = composedSpecs(overREALITY)[0].as<ProxyLayerSpec::Reality>()->_0->environment;
    EXPECT_EQ(environment.randomBytes(16).size(), 16u);

    const auto plain = ProxyConnectionLayers::trojanUDPLayers(ComposedEndpoint(ProxyType::trojan), udpRecord, record, nullptr);
    EXPECT_EQ(composedSpecNames(composedSpecs(plain)), "trojanUDP");
    EXPECT_THROW(ProxyConnectionLayers::trojanUDPLayers(
                     ComposedEndpoint(ProxyType::trojan).stream(StreamSecurity::reality({}), ComposedTransport::httpUpgrade),
                     udpRecord, record, nullptr),
                 RealityError);
}

TEST(ProxyConnectionLayers, OwnTLSAndREALITYLayersStandAlone) {
    auto record = std::make_shared<ProxyLayerRecord>();
    const auto tls = StreamSecurity::tls();
    const auto reality = StreamSecurity::reality(composedReality());
    struct Row {
        const char* name;
        ProxyTransportEndpoint endpoint;
        std::string ownTLS;
        std::string reality;
    };
    const Row rows[] = {
        {"Vision over own TLS", ComposedEndpoint(ProxyType::vless).vision().stream(tls, ComposedTransport::tcp),
         "ordinaryTLS", ""},
        {"Vision over WebSocket", ComposedEndpoint(ProxyType::vless).vision().stream(tls, ComposedTransport::webSocket), "",
         ""},
        {"REALITY on TCP", ComposedEndpoint(ProxyType::vless).vision().stream(reality, ComposedTransport::tcp), "",
         "reality"},
        {"REALITY over WebSocket, any transport", ComposedEndpoint(ProxyType::vmess).stream(reality, ComposedTransport::webSocket),
         "", "reality"},
        {"REALITY under another kind", ComposedEndpoint(ProxyType::trustTunnel).stream(reality, ComposedTransport::grpc), "",
         "reality"},
        {"no stream settings", ComposedEndpoint(ProxyType::trojan), "", ""},
    };
    for (const Row& row : rows) {
        const auto own = ProxyConnectionLayers::ownTLSLayers(row.endpoint, record, composedEnvironment(), nullptr);
        EXPECT_EQ(composedSpecNames(composedSpecs(own)), row.ownTLS) << row.name;
        EXPECT_EQ(own.record, row.ownTLS.empty() ? nullptr : record) << row.name;
        EXPECT_EQ(own.protocols.size(), row.ownTLS.empty() ? 0u : 1u) << row.name;
        const auto realityLayers = ProxyConnectionLayers::realityLayers(row.endpoint, record, composedEnvironment());
        EXPECT_EQ(composedSpecNames(composedSpecs(realityLayers)), row.reality) << row.name;
        EXPECT_EQ(realityLayers.record, row.reality.empty() ? nullptr : record) << row.name;
        EXPECT_EQ(realityLayers.protocols.size(), row.reality.empty() ? 0u : 1u) << row.name;
    }
}

TEST(ProxyConnectionLayers, FramerOptionsKeys) {
    EXPECT_STREQ(ProxyLayerStack::layersKey, "layers");
    EXPECT_STREQ(ProxyLayerStack::recordKey, "record");
    EXPECT_STREQ(ProxyLayerStack::departureWindowKey, "departure");
    auto record = std::make_shared<ProxyLayerRecord>();
    auto udpRecord = std::make_shared<TrojanUDPStreamRecord>();
    const auto options = ProxyConnectionLayers::writeFramerOptions(
        {ProxyLayerSpec::XUDP{record}, ProxyLayerSpec::TrojanUDP{udpRecord}}, record, 1234);
    EXPECT_EQ(&options->definition(), ProxyLayerStack::definition().get());
    const auto* specs = options->valueAs<std::vector<ProxyLayerSpec>>("layers");
    ASSERT_NE(specs, nullptr);
    EXPECT_EQ(composedSpecNames(*specs), "xudp trojanUDP");
    const auto* stored = options->valueAs<std::shared_ptr<ProxyLayerRecord>>("record");
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(*stored, record);
    const auto* window = options->valueAs<int64_t>("departure");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(*window, 1234);

    const auto withoutRecord = ProxyConnectionLayers::writeFramerOptions({ProxyLayerSpec::XUDP{record}}, nullptr, 5000);
    EXPECT_EQ(withoutRecord->valueAs<std::shared_ptr<ProxyLayerRecord>>(ProxyLayerStack::recordKey), nullptr);
}

} // namespace
} // namespace muvelo
