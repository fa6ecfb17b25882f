// The hello that ordinary TLS prepares: which server name it sends, its ALPN and its session id.

#include "shared/protocols/tls/TLS13LayerSettings.h"
#include "tests/shared/protocols/tls/TLSTestSupport.h"
#include "tests/support/Bytes.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

TEST(OrdinaryTLSLayerSettingsTest, ServerNameToSend) {
    const struct {
        std::string host;
        std::optional<std::string> serverName;
        bool omits;
        std::optional<std::string> sent;
    } cases[] = {
        {"proxy.example", std::nullopt, false, "proxy.example"},
        {"proxy.example", " \tsni.example\t ", false, "sni.example"},
        {"proxy.example", "sni.example", true, std::nullopt},
        {" \t ", std::nullopt, false, std::nullopt},
        {"192.0.2.7", std::nullopt, false, std::nullopt},
        {"[2001:db8::1]", std::nullopt, false, std::nullopt},
        {"proxy.example", "2001:db8::1", false, std::nullopt},
    };
    for (const auto& c : cases) {
        TLSClientSettings settings{c.host, {}};
        settings.options.serverName = c.serverName;
        settings.options.omitsServerName = c.omits;
        EXPECT_EQ(OrdinaryTLSLayerSettings::serverNameToSend(settings), c.sent) << c.host;
    }
}

TEST(OrdinaryTLSLayerSettingsTest, MakeHelloOffersTheDefaultALPNAndARandomSessionID) {
    tlstest::StandInMLKEMScope kem;
    OrdinaryTLSLayerSettings settings;
    settings.settings = {"[2001:db8::1]", {}};
    settings.environment = ProxyCodecEnvironment::system();
    const TLS13ClientHello hello = settings.makeHello();
    EXPECT_EQ(hello.alpnProtocols, TLS13ClientHello::defaultALPN());
    EXPECT_TRUE(hello.kemKey);
    EXPECT_EQ(std::count(hello.extensionOrder.begin(), hello.extensionOrder.end(), 0), 0) << "no server_name";
    const TLSBytes sessionID(hello.message.begin() + 39, hello.message.begin() + 71);
    EXPECT_NE(sessionID, TLSBytes(32, 0));

    settings.settings.options.alpn = {"http/1.1"};
    EXPECT_EQ(settings.makeHello().alpnProtocols, (std::vector<TLSBytes>{{'h', 't', 't', 'p', '/', '1', '.', '1'}}));

    // A key that cannot be made fails the hello.
    settings.makeKEMKey = []() -> platform::crypto::MLKEM768::PrivateKey { throw TLS13Error::malformed("no key"); };
    EXPECT_THROW(settings.makeHello(), TLS13Error);
}

} // namespace
} // namespace muvelo
