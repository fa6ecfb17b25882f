// The configurations the README hands to users must stay readable by MuveloCore as the records change.

#include "shared/ipc/StartupConfiguration.h"
#include "shared/json/Coding.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace muvelo {
namespace {

std::string exampleText(const std::string& name) {
    std::ifstream in(std::string(MUVELO_SOURCE_DIR) + "/docs/examples/" + name);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ExampleConfiguration, EveryExampleDecodesToWhatItSays) {
    const auto sample = json::decodeJSON<StartupConfiguration>(exampleText("sample.json"));
    EXPECT_EQ(sample.defaultMode, ProxyMode::direct);
    EXPECT_TRUE(sample.proxies.wrappedValue.empty());
    EXPECT_TRUE(sample.rules.empty());

    const auto curl = json::decodeJSON<StartupConfiguration>(exampleText("curl-through-socks5.json"));
    ASSERT_EQ(curl.proxies.wrappedValue.size(), 1u);
    const auto& proxy = curl.proxies.wrappedValue.front();
    EXPECT_EQ(proxy.type, ProxyType::socks5);
    EXPECT_EQ(proxy.host, "127.0.0.1");
    EXPECT_EQ(proxy.port, 1080);
    EXPECT_TRUE(proxy.isEnabled);
    EXPECT_FALSE(proxy.password);
    const auto routing = curl.routingConfiguration();
    ASSERT_EQ(routing.rules.size(), 1u);
    EXPECT_EQ(routing.rules.front().appPath, "/usr/bin/curl");
    EXPECT_EQ(routing.rules.front().target, OutboundReference::entry(proxy.id));
    EXPECT_EQ(curl.defaultMode, ProxyMode::direct);
}

} // namespace
} // namespace muvelo
