#include "shared/model/ProxySettings.h"

#include "tests/shared/model/ModelTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace muvelo {
namespace {

using json::DecodingError;
using testing::decoded;
using testing::encoded;
using testing::expectFailure;
using testing::parsed;

constexpr const char* kTimeouts =
    R"({"tcpConnectTimeout":30,"udpIdleTimeout":60,"dnsTimeout":10,"socks5HandshakeTimeout":10})";

std::string settingsText(const std::string& members) {
    return R"({"dnsRedirectMode":"proxyAppsOnly","remoteDNSServer":"8.8.8.8","remoteDNSPort":53,)"
           R"("virtualDNSIP":"198.18.0.1","dnsResolutionMode":"remote","proxyFailureBehavior":"block",)" +
           members + R"("timeouts":)" + kTimeouts + "}";
}

TEST(ProxySettings, DecodesWithDefaultsAndReencodes) {
    struct Row {
        std::string text;
        ProxySettings expected;
        std::string reencoded;  // empty: the text itself
    };
    ProxySettings realIP = ProxySettings::defaultSettings();
    realIP.alwaysRealIPDomains = "";
    ProxySettings off = ProxySettings::defaultSettings();
    off.dnsRedirectMode = DNSRedirectMode::off;
    off.bypassPrivateNetworks = false;
    off.interruptsConnectionsOnGroupSwitch = false;
    const std::string full = R"("bypassPrivateNetworks":true,"interruptsConnectionsOnGroupSwitch":true,)";

    const Row rows[] = {
        // Missing and null optional members take their defaults.
        {settingsText(""), ProxySettings::defaultSettings(), settingsText(full)},
        {settingsText(R"("bypassPrivateNetworks":null,"alwaysRealIPDomains":null,"unknown":[1],)"),
         ProxySettings::defaultSettings(), settingsText(full)},
        // An empty text is present and written back.
        {settingsText(full + R"("alwaysRealIPDomains":"",)"), realIP, ""},
        {R"({"dnsRedirectMode":"off","remoteDNSServer":"8.8.8.8","remoteDNSPort":53,"virtualDNSIP":"198.18.0.1",)"
         R"("dnsResolutionMode":"remote","proxyFailureBehavior":"block","bypassPrivateNetworks":false,)"
         R"("interruptsConnectionsOnGroupSwitch":false,"timeouts":)" +
             std::string(kTimeouts) + "}",
         off, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        ProxySettings value = decoded<ProxySettings>(r.text);
        EXPECT_EQ(value, r.expected);
        EXPECT_EQ(encoded(value), parsed(r.reencoded.empty() ? r.text : r.reencoded));
    }
}

TEST(ProxySettings, RedirectModeReadsLeniently) {
    for (const char* text : {R"("OFF")", R"("madeUp")", R"("proxyAppsOnly")"}) {
        auto settings = decoded<ProxySettings>(settingsText("").replace(19, 15, text));
        EXPECT_EQ(settings.dnsRedirectMode, DNSRedirectMode::proxyAppsOnly) << text;
    }
    EXPECT_EQ(decoded<DNSRedirectMode>(R"("off")"), DNSRedirectMode::off);
    expectFailure<ProxySettings>(settingsText("").replace(19, 15, "1"),
                                 {DecodingError::Kind::typeMismatch, "dnsRedirectMode", ""});
}

TEST(ProxySettings, MalformedMembersFail) {
    struct Row {
        std::string text;
        DecodingError::Kind kind;
        std::string path;
    };
    std::string noTimeouts = settingsText("");
    noTimeouts = noTimeouts.substr(0, noTimeouts.find(R"(,"timeouts")")) + "}";
    const Row rows[] = {
        {noTimeouts, DecodingError::Kind::keyNotFound, "timeouts"},
        {settingsText("").replace(settingsText("").find(R"("dnsTimeout":10,)"), 16, ""),
         DecodingError::Kind::keyNotFound, "timeouts.dnsTimeout"},
        {settingsText("").replace(settingsText("").find(R"("remote")"), 8, R"("Remote")"),
         DecodingError::Kind::dataCorrupted, "dnsResolutionMode"},
        {settingsText("").replace(settingsText("").find("53"), 2, "70000"), DecodingError::Kind::dataCorrupted,
         "remoteDNSPort"},
        {settingsText("").replace(settingsText("").find("53"), 2, "-1"), DecodingError::Kind::dataCorrupted,
         "remoteDNSPort"},
        {settingsText(R"("bypassPrivateNetworks":"yes",)"), DecodingError::Kind::typeMismatch,
         "bypassPrivateNetworks"},
        {settingsText("").replace(settingsText("").find(R"("8.8.8.8")"), 9, "null"),
         DecodingError::Kind::valueNotFound, "remoteDNSServer"},
    };
    for (const Row& r : rows) expectFailure<ProxySettings>(r.text, {r.kind, r.path, ""});
}

TEST(ProxySettings, Presets) {
    const ProxySettings d = ProxySettings::defaultSettings();
    EXPECT_EQ(d.dnsRedirectMode, DNSRedirectMode::proxyAppsOnly);
    EXPECT_EQ(d.remoteDNSServer, "8.8.8.8");
    EXPECT_EQ(d.remoteDNSPort, 53);
    EXPECT_EQ(d.virtualDNSIP, "198.18.0.1");
    EXPECT_EQ(d.dnsResolutionMode, DNSResolutionMode::remote);
    EXPECT_EQ(d.proxyFailureBehavior, ProxyFailureBehavior::block);
    EXPECT_TRUE(d.bypassPrivateNetworks);
    EXPECT_FALSE(d.alwaysRealIPDomains);
    EXPECT_TRUE(d.interruptsConnectionsOnGroupSwitch);
    EXPECT_EQ(d.timeouts, (TimeoutSettings{30, 60, 10, 10}));
    EXPECT_EQ(ProxySettings::maxPrivacy(), d);

    ProxySettings compatible = d;
    compatible.dnsRedirectMode = DNSRedirectMode::off;
    compatible.dnsResolutionMode = DNSResolutionMode::local;
    compatible.proxyFailureBehavior = ProxyFailureBehavior::direct;
    EXPECT_EQ(ProxySettings::maxCompatibility(), compatible);
    EXPECT_TRUE(d.isDNSRedirectEnabled());
    EXPECT_FALSE(compatible.isDNSRedirectEnabled());
}

TEST(ProxySettings, FromLegacyDNSConfig) {
    EXPECT_EQ(ProxySettings::fromLegacy(DNSConfig::defaultConfig()), ProxySettings::defaultSettings());
    EXPECT_EQ(ProxySettings::fromLegacy(DNSConfig::disabled()).dnsRedirectMode, DNSRedirectMode::off);
    DNSConfig systemMode{true, DNSProxyMode::system, "1.1.1.1", 5353, "198.18.0.2"};
    ProxySettings s = systemMode.toProxySettings();
    EXPECT_EQ(s.dnsRedirectMode, DNSRedirectMode::off);
    EXPECT_EQ(s.remoteDNSServer, "1.1.1.1");
    EXPECT_EQ(s.remoteDNSPort, 5353);
    EXPECT_EQ(s.virtualDNSIP, "198.18.0.2");
    EXPECT_EQ(s.proxyFailureBehavior, ProxyFailureBehavior::block);
}

TEST(TimeoutSettings, SanitizedBoundsAndNanoseconds) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        double in;
        double sanitized;
        uint64_t nanoseconds;
    };
    const Row rows[] = {
        {0.5, 1, 1'000'000'000},       {1.0, 1, 1'000'000'000},         {-5, 1, 1'000'000'000},
        {1.5, 1.5, 1'500'000'000},     {300, 300, 300'000'000'000},     {301, 300, 300'000'000'000},
        {1e12, 300, 300'000'000'000},  {nan, 1, 1'000'000'000},         {inf, 1, 1'000'000'000},
        {-inf, 1, 1'000'000'000},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.in);
        TimeoutSettings t{r.in, r.in, r.in, r.in};
        EXPECT_EQ(t.sanitized(), (TimeoutSettings{r.sanitized, r.sanitized, r.sanitized, r.sanitized}));
        EXPECT_EQ(TimeoutSettings::nanoseconds(r.in), r.nanoseconds);
    }
    // Each field on its own, in field order.
    EXPECT_EQ((TimeoutSettings{0.5, 301, nan, inf}).sanitized(), (TimeoutSettings{1, 300, 1, 1}));

    ProxySettings s;
    s.timeouts = {0.5, 301, 20, 40};
    s.alwaysRealIPDomains.emplace("x");
    ProxySettings sane = s.sanitized();
    EXPECT_EQ(sane.timeouts, (TimeoutSettings{1, 300, 20, 40}));
    EXPECT_EQ(sane.alwaysRealIPDomains, "x");

    TimeoutSettings withNaN{nan, 1, 1, 1};
    EXPECT_FALSE(withNaN == withNaN);
}

TEST(DNSConfig, CodingAndEnumerationTexts) {
    const char* text =
        R"({"enabled":false,"mode":"system","remoteDNSServer":"8.8.8.8","remoteDNSPort":53,"virtualDNSIP":"198.18.0.1"})";
    EXPECT_EQ(decoded<DNSConfig>(text), DNSConfig::disabled());
    EXPECT_EQ(encoded(DNSConfig::disabled()), parsed(text));
    expectFailure<DNSConfig>(R"({"enabled":true,"mode":"System","remoteDNSServer":"8.8.8.8","remoteDNSPort":53,)"
                             R"("virtualDNSIP":"x"})",
                             {DecodingError::Kind::dataCorrupted, "mode", ""});
    expectFailure<DNSConfig>(R"({"enabled":true,"mode":"proxy","remoteDNSServer":"8.8.8.8","remoteDNSPort":53})",
                             {DecodingError::Kind::keyNotFound, "virtualDNSIP", ""});

    EXPECT_EQ(presetDNSServerFromRawValue("1.1.1.1"), PresetDNSServer::cloudflare);
    EXPECT_EQ(presetDNSServerFromRawValue("Cloudflare"), std::nullopt);
    EXPECT_EQ(ip(PresetDNSServer::google), "8.8.8.8");
    EXPECT_EQ(displayName(PresetDNSServer::cloudflare), "Cloudflare");

    ProxyFailureBehavior behavior = ProxyFailureBehavior::direct;
    EXPECT_TRUE(allowsDirectFallback(behavior));
    setAllowsDirectFallback(behavior, false);
    EXPECT_EQ(behavior, ProxyFailureBehavior::block);
    setAllowsDirectFallback(behavior, true);
    EXPECT_EQ(behavior, ProxyFailureBehavior::direct);

    EXPECT_EQ(displayName(DNSRedirectMode::proxyAppsOnly), "Apps using proxy");
    EXPECT_EQ(localizedDescription(DNSResolutionMode::local), "Resolve locally (better compatibility)");
    EXPECT_EQ(shortDescription(ProxyFailureBehavior::block), "Block all connections until proxy recovers");
    EXPECT_EQ(displayName(DNSResolutionMode::local), "This computer");
}

} // namespace
} // namespace muvelo
