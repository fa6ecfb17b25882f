/*
 * Checks how the tunnel's inputs, the link-local DNS servers and the system proxy, become network
 * rules, then an nftables model and script, and how those rules are applied. Fixed rules come
 * first and input-dependent ones are appended, so the tests can address rules by index. The
 * application tests use a recorder in place of the platform; it answers inside the call, which
 * lets results be checked on the next line. Endpoints in force change only when the platform
 * accepts the settings, and a later application also needs the serving session it was made for.
 */
#include "extension/identity/ProxyServingGate.h"
#include "extension/provider/TunnelNetworkSettings.h"
#include "extension/tcp/SystemProxyEndpointsInForce.h"
#include "platform/capture/NftablesRuleset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace muvelo {
namespace {

namespace pp = platform::provider;
using Net = ClaimedUDPNetworks::Network;
using EP = SystemProxyEndpoints::Endpoint;

SystemProxySnapshot tunnelHTTPProxy(std::string host, std::int64_t port) {
    SystemProxySnapshot snapshot;
    snapshot.http = SystemProxySnapshot::Endpoint{std::move(host), port};
    return snapshot;
}

// The added newline ties the match to the end of a line, so a longer line that merely begins with
// the text does not count. The start is not tied.
bool tunnelHasLine(const std::string& script, const std::string& line) {
    return script.find(line + "\n") != std::string::npos;
}

bool tunnelHasElement(const std::vector<platform::capture::NftablesSetElement>& set, const platform::capture::NftablesSetElement& element) {
    return std::find(set.begin(), set.end(), element) != set.end();
}

// The counts below fit together: 38 included rules are one for all TCP, 13 for IPv4 networks and
// 24 for IPv6 networks. A change to the fixed lists moves the counts, the indexes and the model
// sizes at once.
TEST(TunnelNetworkSettings, NoInputGivesTheFixedRulesAndText) {
    pp::TransparentProxyNetworkSettings settings = makeTunnelNetworkSettings({}, {});
    EXPECT_EQ(settings.tunnelRemoteAddress, "127.0.0.1");
    ASSERT_EQ(settings.includedNetworkRules.size(), 38u);
    ASSERT_EQ(settings.excludedNetworkRules.size(), 85u);
    EXPECT_FALSE(settings.validate());
    EXPECT_EQ(settings.includedNetworkRules[0],
              pp::NetworkRule::everyRemote(pp::NetworkRuleProtocol::tcp, pp::TrafficDirection::outbound));
    // Port "0" means every port; the model further down writes it as 0-65535.
    EXPECT_EQ(settings.includedNetworkRules[1], pp::NetworkRule::destination({"128.0.0.0", "0"}, 1, pp::NetworkRuleProtocol::udp));
    EXPECT_EQ(settings.includedNetworkRules[37], pp::NetworkRule::destination({"1::", "0"}, 16, pp::NetworkRuleProtocol::udp));
    EXPECT_EQ(settings.excludedNetworkRules[0],
              pp::NetworkRule::destination({"169.254.0.0", "0"}, 16, pp::NetworkRuleProtocol::any));
    EXPECT_EQ(settings.excludedNetworkRules[3], pp::NetworkRule::destination({"fe80::", "0"}, 10, pp::NetworkRuleProtocol::tcp));
    // A rule holds a single port, so the range 3478 to 3497 takes 20 rules per network. Indexes 5
    // to 84 are these 80 rules: 20 for IPv4 and 60 for IPv6.
    EXPECT_EQ(settings.excludedNetworkRules[5], pp::NetworkRule::destination({"17.0.0.0", "3478"}, 8, pp::NetworkRuleProtocol::udp));
    EXPECT_EQ(settings.excludedNetworkRules[84],
              pp::NetworkRule::destination({"2a01:b740::", "3497"}, 32, pp::NetworkRuleProtocol::udp));

    // What the platform makes of it: the claim for UDP and TCP, the exclusions win.
    EXPECT_TRUE(settings.claims("203.0.113.7", 443, pp::NetworkRuleProtocol::tcp));
    EXPECT_TRUE(settings.claims("203.0.113.7", 53, pp::NetworkRuleProtocol::udp));
    EXPECT_FALSE(settings.claims("127.0.0.1", 53, pp::NetworkRuleProtocol::udp));
    // 3480 lies within the excluded ports 3478 to 3497, while 3498 in the next check is the first
    // one past them and is claimed again.
    EXPECT_FALSE(settings.claims("17.1.2.3", 3480, pp::NetworkRuleProtocol::udp));
    EXPECT_TRUE(settings.claims("17.1.2.3", 3498, pp::NetworkRuleProtocol::udp));
    EXPECT_FALSE(settings.claims("224.0.0.251", 5353, pp::NetworkRuleProtocol::udp));
    EXPECT_FALSE(settings.claims("fe80::1", 80, pp::NetworkRuleProtocol::tcp));

    platform::capture::NftablesRuleModel model = platform::capture::nftablesRuleModel(settings);
    // The rule for all TCP has no network and goes into this list instead of a set, which leaves
    // 38 - 1 = 37 elements, 13 + 24, for the two included sets.
    EXPECT_EQ(model.claimedEverywhere, std::vector<std::string>{"tcp"});
    EXPECT_TRUE(model.excludedEverywhere.empty());
    EXPECT_EQ(model.incl4.size(), 13u);
    EXPECT_EQ(model.incl6.size(), 24u);
    // Any protocol becomes TCP and UDP; the relay ports stay single ports.
    EXPECT_EQ(model.excl4.size(), 2u * 3 + 20);
    // One element for fe80::/10, which is excluded for TCP alone, two from a rule for any
    // protocol, and 60 for the single ports.
    EXPECT_EQ(model.excl6.size(), 1u + 2 + 60);
    EXPECT_TRUE(tunnelHasElement(model.excl4, {"169.254.0.0/16", "udp", "0-65535"}));
    EXPECT_TRUE(tunnelHasElement(model.excl6, {"fe80::/10", "tcp", "0-65535"}));
    // Exclusions win over claims, so a UDP exclusion of fe80::/10 would defeat the claims for
    // link-local DNS servers that a later test adds.
    EXPECT_FALSE(tunnelHasElement(model.excl6, {"fe80::/10", "udp", "0-65535"}));
    EXPECT_TRUE(tunnelHasElement(model.excl4, {"17.0.0.0/8", "udp", "3478"}));
    EXPECT_EQ(model.incl4.front(), (platform::capture::NftablesSetElement{"128.0.0.0/1", "udp", "0-65535"}));

    std::string script = platform::capture::nftablesClaimScript(model);
    // Each set is flushed before it is filled, so running the script again replaces the old
    // elements instead of adding to them.
    EXPECT_TRUE(script.starts_with("flush set inet muvelo excl4\nadd element inet muvelo excl4 { 169.254.0.0/16 . tcp . 0-65535, "));
    EXPECT_TRUE(tunnelHasLine(script, "flush chain inet muvelo proxy_claim"));
    EXPECT_TRUE(tunnelHasLine(script, "add rule inet muvelo proxy_claim ip daddr . meta l4proto . th dport @excl4 return"));
    // Combining with "or" keeps the mark bits a packet already has. The return ends the chain for
    // a packet that matched.
    EXPECT_TRUE(tunnelHasLine(script, "add rule inet muvelo proxy_claim ip6 daddr . meta l4proto . th dport @incl6 "
                                      "meta mark set meta mark or 0x4d430004 return"));
    // The rule for all TCP matches no address, so it has to come after the exclusions, whose
    // return keeps their packets from reaching it. It also skips the lo interface, so TCP to
    // loopback needs an element in a set to be claimed.
    EXPECT_TRUE(script.ends_with("add rule inet muvelo proxy_claim meta l4proto tcp oifname != \"lo\" "
                                 "meta mark set meta mark or 0x4d430004\n"));
    // Four sets with a flush and an add each, one flush of the chain, four rules that look up a
    // set, and the final TCP rule: 8 + 1 + 4 + 1 = 14 lines.
    EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), 4 * 2 + 1 + 4 + 1);
}

TEST(TunnelNetworkSettings, LoopbackSystemProxyIsClaimedLast) {
    // The name localhost stands for both loopback addresses, so one proxy setting gives two
    // endpoints and 38 + 2 = 40 rules.
    auto endpoints = SystemProxyEndpoints::fromSnapshot(tunnelHTTPProxy("localhost", 8080));
    auto settings = makeTunnelNetworkSettings({}, endpoints.loopback);
    ASSERT_EQ(settings.includedNetworkRules.size(), 40u);
    // The full prefix lengths, 32 and 128, limit the claim to the one address, and the port limits
    // it to the proxy itself; other loopback traffic stays unclaimed.
    EXPECT_EQ(settings.includedNetworkRules[38], pp::NetworkRule::destination({"127.0.0.1", "8080"}, 32, pp::NetworkRuleProtocol::tcp));
    EXPECT_EQ(settings.includedNetworkRules[39], pp::NetworkRule::destination({"::1", "8080"}, 128, pp::NetworkRuleProtocol::tcp));
    EXPECT_TRUE(settings.claims("127.0.0.1", 8080, pp::NetworkRuleProtocol::tcp));

    auto model = platform::capture::nftablesRuleModel(settings);
    EXPECT_TRUE(tunnelHasElement(model.incl4, {"127.0.0.1/32", "tcp", "8080"}));
    EXPECT_TRUE(tunnelHasElement(model.incl6, {"::1/128", "tcp", "8080"}));
    std::string script = platform::capture::nftablesClaimScript(model);
    EXPECT_NE(script.find("127.0.0.1/32 . tcp . 8080"), std::string::npos);
    EXPECT_NE(script.find("::1/128 . tcp . 8080"), std::string::npos);

    // An addressed proxy gets no rule of its own.
    auto lan = SystemProxyEndpoints::fromSnapshot(tunnelHTTPProxy("192.168.1.5", 3128));
    EXPECT_EQ(makeTunnelNetworkSettings({}, lan.loopback).includedNetworkRules.size(), 38u);
}

TEST(TunnelNetworkSettings, TwoLinkLocalDNSServersFollowTheClaimedNetworks) {
    // The interface suffix after the percent sign is dropped, and the servers keep the order
    // given: fe80::53 stays ahead of fe80::1.
    std::vector<Net> dns = ClaimedUDPNetworks::linkLocalDNSServers({"fe80::53%eth0", "fe80::1%wlan0"});
    auto settings = makeTunnelNetworkSettings(dns, {});
    ASSERT_EQ(settings.includedNetworkRules.size(), 40u);
    EXPECT_EQ(settings.includedNetworkRules[38], pp::NetworkRule::destination({"fe80::53", "0"}, 128, pp::NetworkRuleProtocol::udp));
    EXPECT_EQ(settings.includedNetworkRules[39], pp::NetworkRule::destination({"fe80::1", "0"}, 128, pp::NetworkRuleProtocol::udp));
    EXPECT_TRUE(settings.claims("fe80::53", 53, pp::NetworkRuleProtocol::udp));
    // A /128 claim covers one address, so the neighbouring address is left out.
    EXPECT_FALSE(settings.claims("fe80::54", 53, pp::NetworkRuleProtocol::udp));

    auto model = platform::capture::nftablesRuleModel(settings);
    // The 24 fixed IPv6 elements plus the two servers, which follow at indexes 24 and 25 with
    // every UDP port.
    EXPECT_EQ(model.incl6.size(), 26u);
    EXPECT_EQ(model.incl6[24], (platform::capture::NftablesSetElement{"fe80::53/128", "udp", "0-65535"}));
    EXPECT_EQ(model.incl6[25], (platform::capture::NftablesSetElement{"fe80::1/128", "udp", "0-65535"}));
}

TEST(TunnelRuleSet, Texts) {
    TunnelRuleSet none;
    TunnelRuleSet dns{{{"fe80::1", 128}}, {}};
    // Only the part that differs is described: the system proxy is empty on both sides and is not
    // mentioned. When both parts differ, as further down, a semicolon separates them.
    EXPECT_EQ(TunnelRuleSet::changeDescription(none, dns), "link-local DNS servers [] → [fe80::1]");
    TunnelRuleSet proxy{{}, SystemProxyEndpoints::fromSnapshot(tunnelHTTPProxy("localhost", 8080))};
    EXPECT_EQ(TunnelRuleSet::changeDescription(none, proxy), "system proxy on this computer [] → [127.0.0.1:8080, [::1]:8080]");
    TunnelRuleSet both{{{"fe80::1", 128}, {"fe80::2", 128}}, proxy.systemProxy};
    EXPECT_EQ(TunnelRuleSet::changeDescription(dns, both),
              "link-local DNS servers [fe80::1] → [fe80::1, fe80::2]; system proxy on this computer [] → [127.0.0.1:8080, [::1]:8080]");
    EXPECT_EQ(TunnelRuleSet::endpointListText({}, {}), "");
    // An IPv6 address gets brackets when a port follows it, so that the port's colon can be told
    // from those of the address. The first list is written before the second.
    EXPECT_EQ(TunnelRuleSet::endpointListText({{"::1", 1}}, {{"192.168.1.5", 3128}}), "[::1]:1, 192.168.1.5:3128");
    // Order counts for the DNS servers.
    EXPECT_NE((TunnelRuleSet{{{"fe80::1", 128}, {"fe80::2", 128}}, {}}), (TunnelRuleSet{{{"fe80::2", 128}, {"fe80::1", 128}}, {}}));
}

TEST(TunnelRuleLedger, OneApplicationInFlight) {
    TunnelRuleLedger ledger;
    TunnelRuleSet a{{{"fe80::1", 128}}, {}};
    // An empty set equals what a new ledger holds as applied, so there is nothing to stage.
    EXPECT_FALSE(ledger.stage({}));
    EXPECT_EQ(ledger.stage(a), a);
    // While one set is in flight, staging gives nothing to apply, even for the same set. It just
    // notes that something changed, so that another check can follow the answer.
    EXPECT_FALSE(ledger.stage(a));
    EXPECT_TRUE(ledger.changedMeanwhile);
    EXPECT_EQ(ledger.inFlight, a);
}

// The platform side of the applications: records what was asked and answers as told.
struct TunnelSettingsRecorder {
    std::vector<pp::TransparentProxyNetworkSettings> applied;
    // Empty means that the platform accepts the settings.
    std::optional<pp::ProviderError> answer;
    // How many times the completion is called for one request; two imitates a platform that
    // answers twice.
    int answers = 1;
    // Where the applications publish the endpoints in force.
    std::shared_ptr<SystemProxyEndpointsInForce> inForce = std::make_shared<SystemProxyEndpointsInForce>();
    // What the user was told of failed applications.
    std::vector<std::string> failures;

    // The callbacks hold a pointer to this recorder, so it must outlive the targets made from it.
    TunnelSettingsTarget target(std::shared_ptr<void> provider) {
        TunnelSettingsTarget t;
        t.provider = provider;
        t.endpointsInForce = inForce;
        t.recordFailure = [this](std::string details) { failures.push_back(std::move(details)); };
        t.setTunnelNetworkSettings = [this](pp::TransparentProxyNetworkSettings settings, TunnelSettingsTarget::Completion done) {
            applied.push_back(std::move(settings));
            for (int i = 0; i < answers; ++i) done(answer);
        };
        // Work for the main thread runs at once in the caller, so no test has to wait for it.
        t.onMain = [](std::function<void()> work) { work(); };
        return t;
    }
};

TEST(TunnelNetworkSettings, FirstApplicationPublishesEndpointsOnlyOnSuccess) {
    auto provider = std::make_shared<int>(0);
    TunnelSettingsRecorder platform;
    platform.answers = 2;  // a second completion is ignored
    TunnelRuleSet rules{{}, SystemProxyEndpoints{{{"127.0.0.1", 8080}}, {{"192.168.1.5", 3128}}}};
    int completions = 0;
    applyTunnelNetworkSettings(platform.target(provider), ProxySettings{}, rules, [&](std::optional<pp::ProviderError> error) {
        EXPECT_FALSE(error);
        ++completions;
    });
    EXPECT_EQ(completions, 1);
    // Both endpoint lists are published, the loopback one and the addressed one, although only
    // loopback endpoints get rules of their own.
    EXPECT_EQ(platform.inForce->endpoints(), rules.systemProxy);
    EXPECT_TRUE(platform.failures.empty());

    platform.answer = pp::tunnelProviderError(pp::TunnelProviderErrorCode::networkSettingsFailed, "refused");
    std::optional<pp::ProviderError> seen;
    applyTunnelNetworkSettings(platform.target(provider), ProxySettings{}, TunnelRuleSet{},
                               [&](std::optional<pp::ProviderError> error) { seen = error; });
    ASSERT_TRUE(seen);
    // The refused request carried an empty rule set. The endpoints from the first, accepted one
    // stay, since they still match the rules in force.
    EXPECT_EQ(platform.inForce->endpoints(), rules.systemProxy);
    // Told once, even though the platform answered twice.
    EXPECT_EQ(platform.failures, std::vector<std::string>{seen->description()});
}

TEST(TunnelNetworkSettings, ReapplicationNeedsTheServingSessionAndKeepsEndpointsOnRefusal) {
    const auto gateOwner = std::make_shared<ProxyServingGate>();
    ProxyServingGate& gate = *gateOwner;
    std::uint64_t session = gate.begin();
    ASSERT_TRUE(gate.markServing(session));
    auto provider = std::make_shared<int>(0);
    TunnelSettingsRecorder platform;
    TunnelRuleSet rules{{{"fe80::1", 128}}, SystemProxyEndpoints{{{"::1", 1080}}, {}}};

    std::vector<bool> results;
    // The returned function is bound to this session number; each call compares it with the gate
    // before the platform is asked.
    auto apply = makeTunnelRuleReapply(platform.target(provider), gateOwner, session);
    apply(rules, [&](bool ok) { results.push_back(ok); });
    ASSERT_EQ(platform.applied.size(), 1u);
    // 38 fixed rules, one for the DNS server and one for the loopback proxy.
    EXPECT_EQ(platform.applied[0].includedNetworkRules.size(), 40u);
    EXPECT_EQ(platform.inForce->endpoints(), rules.systemProxy);

    platform.answer = pp::tunnelProviderError(pp::TunnelProviderErrorCode::networkSettingsFailed, "refused");
    // This request does reach the platform and is the second one recorded. The refusal comes back
    // as false and leaves the endpoints alone.
    apply(TunnelRuleSet{}, [&](bool ok) { results.push_back(ok); });
    EXPECT_EQ(platform.inForce->endpoints(), rules.systemProxy);

    gate.end();
    apply(rules, [&](bool ok) { results.push_back(ok); });
    EXPECT_EQ(platform.applied.size(), 2u);  // not asked after the stop
    // The gate is serving again, but under a new session number, so the function made for the
    // earlier session is still turned away.
    std::uint64_t next = gate.begin();
    gate.markServing(next);
    apply(rules, [&](bool ok) { results.push_back(ok); });  // a later start's session is not ours
    EXPECT_EQ(platform.applied.size(), 2u);
    // In order: accepted, refused by the platform, called after the end of the session, and called
    // during another session.
    EXPECT_EQ(results, (std::vector<bool>{true, false, false, false}));

    // The provider's owner is a temporary that goes away at the end of this statement, before the
    // function is called. The session passed is the one now serving.
    auto gone = makeTunnelRuleReapply(platform.target(std::make_shared<int>(1)), gateOwner, next);
    gone(rules, [&](bool ok) { results.push_back(ok); });  // the provider no longer exists
    EXPECT_EQ(results.back(), false);
}

} // namespace
} // namespace muvelo
