/*
 * Each test puts its variables in a map, which sessionProxies serves to proxiesFromEnvironment
 * through a lookup callback. The dictionary that comes back is read with sessionText and
 * sessionNumber, whose fallbacks turn an absent key into a plain mismatch. One test covers
 * accepted spellings and default ports, the other values that must leave the dictionary empty.
 */
#include "platform/provider/SessionProxyEnvironment.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace muvelo::platform::provider {
namespace {

PlistDictionary sessionProxies(std::map<std::string, std::string> variables) {
    // The returned pointers point into the by-value map, which lives until this call returns. An
    // absent name gives null, as getenv does.
    return proxiesFromEnvironment([&](const char* name) -> const char* {
        auto found = variables.find(name);
        return found == variables.end() ? nullptr : found->second.c_str();
    });
}

std::string sessionText(const PlistDictionary& d, const char* key) {
    auto found = d.find(key);
    return found != d.end() && found->second.asString() ? *found->second.asString() : "";
}

std::int64_t sessionNumber(const PlistDictionary& d, const char* key) {
    auto found = d.find(key);
    // No port or enable flag is -1, so an absent or non-integer entry cannot pass for an expected
    // value.
    return found != d.end() && found->second.asInteger() ? *found->second.asInteger() : -1;
}

TEST(SessionProxyEnvironment, ProxyVariablesBecomeTheSettingsDictionary) {
    auto d = sessionProxies({{"http_proxy", "http://user:pw@127.0.0.1:7890/"},
                             {"HTTPS_PROXY", "[::1]:7891"},
                             {"all_proxy", "socks5h://localhost"}});
    EXPECT_EQ(sessionNumber(d, "HTTPEnable"), 1);
    EXPECT_EQ(sessionText(d, "HTTPProxy"), "127.0.0.1");
    EXPECT_EQ(sessionNumber(d, "HTTPPort"), 7890);
    EXPECT_EQ(sessionText(d, "HTTPSProxy"), "::1");
    EXPECT_EQ(sessionNumber(d, "HTTPSPort"), 7891);
    EXPECT_EQ(sessionText(d, "SOCKSProxy"), "localhost");
    // The variable names no port, so 1080 comes from the socks5h scheme.
    EXPECT_EQ(sessionNumber(d, "SOCKSPort"), 1080);
}

TEST(SessionProxyEnvironment, UnusableVariablesGiveNothing) {
    EXPECT_TRUE(sessionProxies({}).empty());
    // An http address in all_proxy gives no entry, unlike the socks5h one above.
    EXPECT_TRUE(sessionProxies({{"http_proxy", ""}, {"all_proxy", "http://127.0.0.1:3128"}}).empty());
    EXPECT_TRUE(sessionProxies({{"http_proxy", "http://127.0.0.1:port"}}).empty());
    EXPECT_TRUE(sessionProxies({{"http_proxy", "http://:8080"}, {"https_proxy", "http://[::1"}}).empty());
    EXPECT_TRUE(sessionProxies({{"http_proxy", std::string(3000, 'a')}}).empty());
    EXPECT_EQ(sessionNumber(sessionProxies({{"HTTP_PROXY", "proxy.example"}}), "HTTPPort"), 80);
}

} // namespace
} // namespace muvelo::platform::provider
