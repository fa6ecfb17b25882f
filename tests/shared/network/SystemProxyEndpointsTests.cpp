#include "shared/network/SystemProxyEndpoints.h"

#include "platform/provider/SystemProxySettings.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using ProxyDictionary = platform::provider::PlistDictionary;
using platform::provider::PlistValue;
using E = SystemProxyEndpoints::Endpoint;

SystemProxySnapshot::Endpoint proxyAt(std::string host, std::int64_t port) { return {std::move(host), port}; }

SystemProxySnapshot proxiesOf(std::optional<SystemProxySnapshot::Endpoint> http,
                              std::optional<SystemProxySnapshot::Endpoint> https = std::nullopt,
                              std::optional<SystemProxySnapshot::Endpoint> socks = std::nullopt) {
    SystemProxySnapshot snapshot;
    snapshot.http = std::move(http);
    snapshot.https = std::move(https);
    snapshot.socks = std::move(socks);
    return snapshot;
}

TEST(SystemProxySnapshot, EndpointsNeedEnableHostAndNumberPort) {
    ProxyDictionary proxies = {
        {"HTTPEnable", PlistValue(1)},     {"HTTPProxy", PlistValue("127.0.0.1")},  {"HTTPPort", PlistValue(7890)},
        {"HTTPSEnable", PlistValue(false)}, {"HTTPSProxy", PlistValue("127.0.0.1")}, {"HTTPSPort", PlistValue(7890)},
        {"SOCKSEnable", PlistValue(true)},  {"SOCKSProxy", PlistValue("")},          {"SOCKSPort", PlistValue(7891)},
        {"ProxyAutoConfigEnable", PlistValue(1)}, {"ProxyAutoConfigURLString", PlistValue("http://wpad/wpad.dat")},
    };
    auto snapshot = SystemProxySnapshot::fromProxies(proxies);
    EXPECT_EQ(snapshot.http, proxyAt("127.0.0.1", 7890));
    EXPECT_FALSE(snapshot.https);
    EXPECT_FALSE(snapshot.socks);
    EXPECT_TRUE(snapshot.pacEnabled);
    EXPECT_EQ(snapshot.pacURL, "http://wpad/wpad.dat");

    proxies["HTTPPort"] = PlistValue("7890");  // mistyped port
    proxies["ProxyAutoConfigEnable"] = PlistValue("1");
    snapshot = SystemProxySnapshot::fromProxies(proxies);
    EXPECT_FALSE(snapshot.http);
    EXPECT_FALSE(snapshot.pacEnabled);
    EXPECT_EQ(SystemProxySnapshot::fromProxies({}), SystemProxySnapshot{});
}

// The host's own local proxy, named by a session setting, is the host itself: never a system proxy
// that flows are handed on to (they would come straight back).
TEST(SystemProxySnapshot, TheHostsOwnLocalProxyIsNoSystemProxy) {
    const std::vector<platform::provider::HostEndpoint> listeners = {{"127.0.0.1", "1080"}, {"::1", "1080"}};
    struct Case {
        const char* name;
        SystemProxySnapshot::Endpoint proxy;
        bool kept;
    };
    for (const Case& c : {Case{"its address and port", proxyAt("127.0.0.1", 1080), false},
                          Case{"localhost", proxyAt("LocalHost.", 1080), false},
                          Case{"its IPv6 address", proxyAt("::1", 1080), false},
                          Case{"another port", proxyAt("127.0.0.1", 1081), true},
                          Case{"another loopback address", proxyAt("127.0.0.2", 1080), true},
                          Case{"another machine", proxyAt("192.0.2.8", 1080), true}}) {
        SCOPED_TRACE(c.name);
        const auto kept = proxiesOf(c.proxy, c.proxy, c.proxy).excludingListeners(listeners);
        EXPECT_EQ(kept, c.kept ? proxiesOf(c.proxy, c.proxy, c.proxy) : proxiesOf(std::nullopt));
    }

    // The snapshot the provider reads leaves the listener out while it listens.
    platform::provider::setSystemProxySettings({{"HTTPEnable", PlistValue(1)}, {"HTTPProxy", PlistValue("localhost")},
                                                 {"HTTPPort", PlistValue(1080)}, {"SOCKSEnable", PlistValue(1)},
                                                 {"SOCKSProxy", PlistValue("127.0.0.1")}, {"SOCKSPort", PlistValue(1090)}});
    platform::provider::setLocalInboundEndpoints(listeners);
    EXPECT_EQ(SystemProxySnapshot::current(), proxiesOf(std::nullopt, std::nullopt, proxyAt("127.0.0.1", 1090)));
    platform::provider::setLocalInboundEndpoints({});
    EXPECT_EQ(SystemProxySnapshot::current().http, proxyAt("localhost", 1080));
    platform::provider::setSystemProxySettings({});
}

TEST(SystemProxyEndpoints, SortedIntoLoopbackAndAddressed) {
    struct Case {
        const char* name;
        SystemProxySnapshot snapshot;
        std::vector<E> loopback;
        std::vector<E> addressed;
    };
    const Case cases[] = {
        {"none", {}, {}, {}},
        {"localhost twice", proxiesOf(proxyAt("localhost", 8080), proxyAt("localhost", 8080)), {{"127.0.0.1", 8080}, {"::1", 8080}}, {}},
        {"two loopback ports", proxiesOf(proxyAt("127.0.0.1", 7890), std::nullopt, proxyAt("127.0.0.1", 7891)),
         {{"127.0.0.1", 7890}, {"127.0.0.1", 7891}}, {}},
        {"LAN", proxiesOf(proxyAt("192.168.1.5", 3128)), {}, {{"192.168.1.5", 3128}}},
        {"name, unspecified, bad ports",
         proxiesOf(proxyAt("proxy.example", 80), proxyAt("0.0.0.0", 80), proxyAt("::", 80)), {}, {}},
        {"port range", proxiesOf(proxyAt("127.0.0.1", 0), proxyAt("127.0.0.1", 70000), proxyAt("[::1]", 1080)), {{"::1", 1080}}, {}},
        {"decorated localhost", proxiesOf(proxyAt(" LOCALHOST. ", 1)), {{"127.0.0.1", 1}, {"::1", 1}}, {}},
        {"127.0.0.2 and IPv6", proxiesOf(proxyAt("127.0.0.2", 8), proxyAt("2001:DB8::1", 9)), {{"127.0.0.2", 8}}, {{"2001:db8::1", 9}}},
    };
    for (const auto& c : cases) {
        auto endpoints = SystemProxyEndpoints::fromSnapshot(c.snapshot);
        EXPECT_EQ(endpoints.loopback, c.loopback) << c.name;
        EXPECT_EQ(endpoints.addressed, c.addressed) << c.name;
    }
    EXPECT_EQ(SystemProxyEndpoints::fromSnapshot({}), SystemProxyEndpoints::none());
}

TEST(SystemProxyEndpoints, LocalhostNamesAndMatching) {
    EXPECT_TRUE(SystemProxyEndpoints::isLocalhostName(" LOCALHOST. "));
    EXPECT_TRUE(SystemProxyEndpoints::isLocalhostName("app.localhost"));
    EXPECT_FALSE(SystemProxyEndpoints::isLocalhostName("localhost.localdomain"));
    EXPECT_FALSE(SystemProxyEndpoints::isLocalhostName("[localhost]"));

    SystemProxyEndpoints endpoints{{{"::1", 8080}}, {{"192.168.1.5", 3128}}};
    EXPECT_TRUE(endpoints.matches("localhost", 8080));
    EXPECT_FALSE(endpoints.matches("localhost", 8081));
    EXPECT_TRUE(endpoints.matches("[0:0::1]", 8080));
    EXPECT_FALSE(endpoints.matches("127.0.0.2", 8080));
    EXPECT_TRUE(endpoints.matches("192.168.1.5", 3128));
    EXPECT_FALSE(endpoints.matches("192.168.1.5", 3128 + 65536));
    EXPECT_FALSE(endpoints.matches("proxy.example", 3128));
    EXPECT_EQ((E{"::1", 8080}).description(), "[::1]:8080");
    EXPECT_EQ((E{"127.0.0.1", 80}).description(), "127.0.0.1:80");
}

} // namespace
} // namespace muvelo
