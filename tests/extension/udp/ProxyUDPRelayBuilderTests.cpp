// The relays the pump builds by proxy kind: the kinds without a client in this build fail as the
// connector fails them, a VLESS or VMess relay without a usable user fails before dialling, and a
// Shadowsocks UDP port is used as given or refused, never clamped.

#include "extension/udp/ProxyUDPRelayBuilder.h"

#include "extension/connector/ProxyConnector.h"
#include "shared/model/ProxyCredentialError.h"
#include "shared/protocols/vless/VLESSError.h"
#include "shared/protocols/vless/VMessError.h"
#include "shared/transport/ProxyTransportConnectionError.h"
#include "tests/support/RuntimeTestSupport.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

TEST(ProxyUDPRelayBuilder, ShadowsocksUDPPortIsUsedAsGivenOrRefused) {
    struct Case {
        std::int64_t port;
        std::optional<std::uint16_t> udpPort;
        std::optional<std::uint16_t> expected;  // none: an invalid endpoint
    };
    const Case cases[] = {
        {8388, std::nullopt, 8388}, {8388, 9000, 9000}, {70000, 9000, 9000},
        {70000, std::nullopt, std::nullopt},  // out of range: no port, not 65535
        {-1, std::nullopt, std::nullopt},     {0, std::nullopt, std::nullopt},
        {8388, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        ProxyProfileDTO proxy;
        proxy.type = ProxyType::shadowsocks;
        proxy.port = c.port;
        if (c.udpPort) {
            proxy.shadowsocks.emplace();
            proxy.shadowsocks->udpPort = c.udpPort;
        }
        if (c.expected) {
            EXPECT_EQ(ProxyUDPRelayBuilder::shadowsocksUDPPort(proxy), *c.expected);
        } else {
            EXPECT_THROW(ProxyUDPRelayBuilder::shadowsocksUDPPort(proxy), ProxyTransportConnectionError);
        }
    }
}

TEST(ProxyUDPRelayBuilder, KindsWithoutAUDPClientFailBeforeDialling) {
    ProxyUDPRelayBuilder builder;
    auto build = [&](ProxyProfileDTO proxy) -> std::string {
        try {
            platform::runtime::testsupport::blockOn(builder.build(proxy, UDPRelayKey::shared(), RelayDatagram{}, "app"));
        } catch (const std::exception& e) {
            return e.what();
        }
        return "built";
    };
    ProxyProfileDTO proxy;
    proxy.host = "192.0.2.1";
    proxy.port = 443;
    for (ProxyType type : {ProxyType::trojan, ProxyType::hysteria2, ProxyType::tuic,
                           ProxyType::anytls, ProxyType::h2Connect, ProxyType::masque, ProxyType::shadowsocks}) {
        proxy.type = type;
        EXPECT_EQ(build(proxy), "This build cannot open " + std::string(displayName(type)) + " proxies");
    }
    proxy.type = ProxyType::ssh;
    EXPECT_EQ(build(proxy), "The connection failed: SSH carries no UDP");
    // VLESS and VMess relays need the user before their stream is composed, in either form.
    for (auto encoding : {V2RayPacketEncoding::plain, V2RayPacketEncoding::xudp}) {
        proxy.packetEncoding = encoding;
        proxy.type = ProxyType::vless;
        EXPECT_EQ(build(proxy), VLESSError::userIDMissing().what());
        proxy.type = ProxyType::vmess;
        EXPECT_EQ(build(proxy), VMessError::userIDMissing().what());
        proxy.password = std::string(31, 'n');  // too long for a name
        proxy.type = ProxyType::vless;
        EXPECT_EQ(build(proxy), VLESSError::invalidUserID().what());
        proxy.password.reset();
    }
    proxy.type = ProxyType::socks5;
    proxy.storedPasswordUnreadable = true;
    EXPECT_THROW(platform::runtime::testsupport::blockOn(builder.build(proxy, UDPRelayKey::shared(), RelayDatagram{}, "app")),
                 ProxyCredentialError);
}

} // namespace
} // namespace muvelo
