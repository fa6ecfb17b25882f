#include "tests/support/Calls.h"

#include "platform/provider/FilterDataProvider.h"
#include "platform/provider/TransparentProxyProvider.h"
#include "platform/provider/PlistJSON.h"
#include "platform/provider/testing/TestFlowDriver.h"

#include <atomic>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <thread>

namespace muvelo::platform::provider {
namespace {

using ErrorCalls = testsupport::Calls<std::optional<ProviderError>>;

class EchoProvider final : public TransparentProxyProviderBase {
public:
    void startProxy(std::optional<PlistDictionary>, StartCompletion completion) override { completion(std::nullopt); }
    void stopProxy(int, std::function<void()> completion) override { completion(); }
    bool handleNewFlow(const std::shared_ptr<AppProxyTCPFlow>& flow) override {
        entryThread = std::this_thread::get_id();
        if (flow->remoteEndpoint().port != "443") return false;
        flow->open(std::nullopt, [flow](std::optional<ProviderError> error) {
            if (!error) pump(flow);
        });
        return true;
    }
    std::thread::id entryThread;

private:
    static void pump(const std::shared_ptr<AppProxyTCPFlow>& flow) {
        flow->readData([flow](std::optional<Bytes> data, std::optional<ProviderError> error) {
            if (error || !data || data->empty()) {
                flow->closeWrite(std::nullopt);
                return;
            }
            flow->write(*data, [flow](std::optional<ProviderError> e) {
                if (!e) pump(flow);
            });
        });
    }
};

TEST(ProviderBase, TheDriverOffersFlowsOnItsOwnThread) {
    auto provider = std::make_shared<EchoProvider>();
    testing::TestFlowDriver driver(provider);
    auto taken = driver.tcp();
    EXPECT_TRUE(driver.offer(taken.flow));
    EXPECT_NE(provider->entryThread, std::this_thread::get_id());
    taken.app->send("ping");
    ASSERT_TRUE(taken.app->waitForReceived(4));
    taken.app->finish();
    ASSERT_TRUE(taken.app->waitForWriteClosed());
    EXPECT_EQ(taken.app->receivedText(), "ping");
    EXPECT_FALSE(taken.app->writeClosing().error);

    testing::TestFlowOptions options;
    options.remoteEndpoint.port = "80";
    EXPECT_FALSE(driver.offer(driver.tcp(options).flow));
    EXPECT_FALSE(driver.offer(driver.udp().flow, {"192.0.2.1", "53"})) << "the base declines UDP flows";
}

class RecordingSink final : public NetworkSettingsSink {
public:
    void apply(const std::optional<TransparentProxyNetworkSettings>& settings, ErrorCompletion done) override {
        applied.push_back(settings);
        done(std::nullopt);
    }
    std::vector<std::optional<TransparentProxyNetworkSettings>> applied;
};

TEST(ProviderBase, NetworkSettingsNeedARunningTunnelAndValidRules) {
    auto provider = std::make_shared<EchoProvider>();
    auto sink = std::make_shared<RecordingSink>();
    std::atomic<VPNStatus> status{VPNStatus::connecting};
    TunnelProviderProtocol protocol{"com.ravik.Muvelo.MuveloCore", "Muvelo", {{"startupConfig", PlistValue(Bytes{1, 2})}}};
    provider->attach({protocol, [&] { return status.load(); }, sink});
    EXPECT_EQ(provider->protocolConfiguration(), protocol);

    TransparentProxyNetworkSettings settings;
    settings.includedNetworkRules.push_back(NetworkRule::everyRemote(NetworkRuleProtocol::tcp, TrafficDirection::outbound));
    settings.excludedNetworkRules.push_back(NetworkRule::destination({"10.0.0.0", "0"}, 8, NetworkRuleProtocol::any));
    ErrorCalls calls;
    provider->setTunnelNetworkSettings(settings, calls.callback());
    ASSERT_TRUE(calls.waitFor(1));
    EXPECT_FALSE(std::get<0>(calls.at(0)));

    TransparentProxyNetworkSettings bad;
    bad.includedNetworkRules.push_back(NetworkRule::destination({"10.0.0.1", "0"}, 33, NetworkRuleProtocol::udp));
    provider->setTunnelNetworkSettings(bad, calls.callback());
    ASSERT_TRUE(calls.waitFor(2));
    ASSERT_TRUE(std::get<0>(calls.at(1)));
    EXPECT_TRUE(std::get<0>(calls.at(1))->is(errorDomain::tunnelProvider, 1));

    status = VPNStatus::disconnected;
    provider->setTunnelNetworkSettings(settings, calls.callback());
    ASSERT_TRUE(calls.waitFor(3));
    ASSERT_TRUE(std::get<0>(calls.at(2)));
    EXPECT_TRUE(std::get<0>(calls.at(2))->is(errorDomain::tunnelProvider, 3));
    ASSERT_EQ(sink->applied.size(), 1u) << "refused settings never reach the sink";
    EXPECT_EQ(sink->applied[0], settings);
}

TEST(NetworkRules, ExclusionsWinAndRulesMatchByPrefixPortAndProtocol) {
    TransparentProxyNetworkSettings settings;
    settings.includedNetworkRules = {
        NetworkRule::everyRemote(NetworkRuleProtocol::tcp, TrafficDirection::outbound),
        NetworkRule::destination({"198.18.0.0", "0"}, 15, NetworkRuleProtocol::udp),
        NetworkRule::destination({"fe80::1", "53"}, 128, NetworkRuleProtocol::udp),
    };
    settings.excludedNetworkRules = {
        NetworkRule::destination({"10.0.0.0", "0"}, 8, NetworkRuleProtocol::any),
        NetworkRule::destination({"17.0.0.0", "3478"}, 8, NetworkRuleProtocol::udp),
    };
    EXPECT_FALSE(settings.validate());
    struct Case {
        const char* address;
        std::uint16_t port;
        NetworkRuleProtocol protocol;
        bool claimed;
    };
    const Case cases[] = {
        {"93.184.216.34", 443, NetworkRuleProtocol::tcp, true},
        {"10.1.2.3", 443, NetworkRuleProtocol::tcp, false},
        {"198.19.255.1", 53, NetworkRuleProtocol::udp, true},
        {"198.20.0.1", 53, NetworkRuleProtocol::udp, false},
        {"198.18.0.1", 53, NetworkRuleProtocol::tcp, true},
        {"fe80::1", 53, NetworkRuleProtocol::udp, true},
        {"fe80::1", 54, NetworkRuleProtocol::udp, false},
        {"17.1.1.1", 3478, NetworkRuleProtocol::udp, false},
        {"17.1.1.1", 3479, NetworkRuleProtocol::udp, false},
        {"not-an-ip", 1, NetworkRuleProtocol::tcp, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(settings.claims(c.address, c.port, c.protocol), c.claimed) << c.address << ":" << c.port;
    }
    const NetworkRule invalid[] = {
        NetworkRule::destination({"example.com", "0"}, 32, NetworkRuleProtocol::tcp),
        NetworkRule::destination({"::1", "0"}, 129, NetworkRuleProtocol::tcp),
        NetworkRule::destination({"1.2.3.4", "65536"}, 32, NetworkRuleProtocol::tcp),
        NetworkRule::destination({"1.2.3.4", "-1"}, 32, NetworkRuleProtocol::tcp),
    };
    for (const auto& rule : invalid) EXPECT_TRUE(rule.problem());
}

TEST(PlistValue, TaggedJSONRoundTripAndWrongKinds) {
    PlistDictionary dictionary{
        {"flag", true}, {"count", std::int64_t(-5)}, {"ratio", 0.25}, {"name", "Muvelo"},
        {"blob", Bytes{0, 255, 7}}, {"list", PlistValue::Array{1, "two"}}, {"nested", PlistDictionary{{"x", PlistValue()}}},
    };
    const auto json = wire::dictionaryToJSON(dictionary);
    EXPECT_EQ(json["blob"], nlohmann::json({{"data", "AP8H"}}));
    EXPECT_EQ(wire::dictionaryFromJSON(json), dictionary);
    EXPECT_EQ(dictionary["count"].asString(), nullptr);
    EXPECT_EQ(*dictionary["count"].asInteger(), -5);

    const auto odd = nlohmann::json::parse(R"({"a":{"int":"5"},"b":{"data":"!!"},"c":7,"d":{"int":1,"bool":true},"e":{"unknown":1}})");
    for (const auto& [key, value] : wire::dictionaryFromJSON(odd)) EXPECT_TRUE(value.isNull()) << key;
    EXPECT_TRUE(wire::dictionaryFromJSON(nlohmann::json::array()).empty());
    // Deep nesting from a peer reads as null instead of exhausting the stack.
    nlohmann::json deep = {{"int", 1}};
    for (int i = 0; i < 100; ++i) deep = {{"array", nlohmann::json::array({deep})}};
    PlistValue value = wire::plistFromJSON(deep);
    int depth = 0;
    while (auto array = value.asArray()) {
        value = array->front();
        ++depth;
    }
    EXPECT_LT(depth, 40);

    PlistDictionary secret{{"password", "hunter2"}, {"key", Bytes{1, 2, 3}}};
    wipe(secret);
    EXPECT_TRUE(secret.empty());
}

class CountingFilter final : public FilterDataProviderBase {
public:
    void startFilter(ErrorCompletion completion) override { completion(std::nullopt); }
    void stopFilter(int, std::function<void()> completion) override { completion(); }
    FilterNewFlowVerdict handleNewFlow(const FilterSocketFlow& flow) override {
        return flow.socketProtocol == IPPROTO_UDP ? FilterNewFlowVerdict::dropVerdict()
                                                  : FilterNewFlowVerdict::allowVerdict();
    }
};

TEST(FilterProvider, VerdictsSettingsAndConfigurationChanges) {
    CountingFilter filter;
    testing::TestFlowDriver driver;
    FilterSocketFlow flow;
    flow.socketProtocol = IPPROTO_UDP;
    flow.identifier = UUID::random();
    EXPECT_TRUE(driver.offer(filter, flow).drops());
    flow.socketProtocol = IPPROTO_TCP;
    EXPECT_FALSE(driver.offer(filter, flow).drops());

    ErrorCalls applied;
    filter.apply(FilterSettings{}, applied.callback());
    ASSERT_TRUE(applied.waitFor(1));
    EXPECT_EQ(filter.appliedSettings(), FilterSettings{});

    testsupport::Calls<> changes;
    FilterProviderConfiguration configuration;
    configuration.vendorConfiguration = PlistDictionary{{"revision", 3}};
    filter.setFilterConfiguration(configuration); // before observing: not reported
    auto observation = filter.observeFilterConfiguration(changes.callback());
    EXPECT_FALSE(changes.waitFor(1, std::chrono::milliseconds(30)));
    configuration.vendorConfiguration = PlistDictionary{{"revision", 4}};
    filter.setFilterConfiguration(configuration);
    ASSERT_TRUE(changes.waitFor(1));
    EXPECT_EQ(filter.filterConfiguration(), configuration);
    observation.cancel();
    filter.setFilterConfiguration(FilterProviderConfiguration{});
    EXPECT_FALSE(changes.waitFor(2, std::chrono::milliseconds(30)));
}

} // namespace
} // namespace muvelo::platform::provider
