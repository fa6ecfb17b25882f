/*
 * Checks the rules that decide whether a UDP flow is relayed direct or declined, and the small
 * text and version helpers beside them. The first two tests call the helpers directly with literal
 * inputs. The others build a UDPPassThroughPolicy from an Environment of lambdas, hand it a flow
 * from TestFlowDriver and read back what the lambdas noted. UDPPolicyWorld holds both the scripted
 * answers and the counters, so a case arranges the world first, then calls make(), then asks the
 * policy.
 */
#include "extension/flowrouting/UDPPassThroughPolicy.h"

#include "platform/log/testing/MemoryLogSink.h"
#include "platform/provider/testing/TestFlowDriver.h"
#include "tests/support/AuditTokens.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace muvelo {
namespace {

using platform::provider::HostEndpoint;
using platform::provider::testing::TestFlowDriver;
using platform::provider::testing::TestFlowOptions;
using SystemDNSPassThroughPolicy::Verdict;

TEST(SystemDNSPassThroughPolicy, ByResolverIdentityProtocolAndVersion) {
    struct Case {
        std::string signing;
        bool isUDP;
        int major;
        int minor;
        Verdict expected;
    };
    // The first five rows walk the edges of the version range: 15.3 is just below it, 15.4 and
    // 26.4 are its ends, and 26.5 and 99.0 lie above. A version outside gives handBack, while a
    // wrong protocol or sender gives notApplicable even on 15.4, so the two refusals must stay
    // distinct. The identifier is matched with its case, as the lower-case row shows.
    const std::vector<Case> cases = {
        {"com.apple.mDNSResponder", true, 15, 3, Verdict::handBack},
        {"com.apple.mDNSResponder", true, 15, 4, Verdict::passThrough},
        {"com.apple.mDNSResponder", true, 26, 4, Verdict::passThrough},
        {"com.apple.mDNSResponder", true, 26, 5, Verdict::handBack},
        {"com.apple.mDNSResponder", true, 99, 0, Verdict::handBack},
        {"com.apple.mDNSResponder", false, 15, 4, Verdict::notApplicable},
        {"com.apple.mdnsresponder", true, 15, 4, Verdict::notApplicable},
        {"", true, 15, 4, Verdict::notApplicable},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SystemDNSPassThroughPolicy::decide(c.signing, c.isUDP, c.major, c.minor), c.expected)
            << c.signing << " udp=" << c.isUDP << " " << c.major << "." << c.minor;
    }
}

TEST(UDPPassThroughPolicy, AddressTextClasses) {
    EXPECT_TRUE(isHostName("time.example"));
    EXPECT_FALSE(isHostName(""));
    EXPECT_FALSE(isHostName("192.0.2.1"));
    // A zone suffix does not turn an address into a name, and neither does a zone with nothing in
    // front of it, as in the next line.
    EXPECT_FALSE(isHostName("fe80::1%eth0"));
    EXPECT_FALSE(isHostName("%eth0"));
    EXPECT_TRUE(isNativeIPv6Address("2001:db8::1"));
    EXPECT_TRUE(isNativeIPv6Address("fe80::1%eth0"));
    // An IPv4-mapped address is written as IPv6 but stands for an IPv4 destination, so it must not
    // count as native.
    EXPECT_FALSE(isNativeIPv6Address("::ffff:192.0.2.1"));
    EXPECT_FALSE(isNativeIPv6Address("192.0.2.1"));

    EXPECT_EQ(auditTokenSenderText(testsupport::fakeAuditTokenAs(0, 501, 20)), "uid 501, gid 20");
    // 31 bytes is one short of a full 32-byte token, so the text says the ids are unreadable
    // instead of reporting zeros as uid 0.
    EXPECT_EQ(auditTokenSenderText(Bytes(31, 0)), "uid and gid unreadable");
}

// Scripted surroundings for one policy. The lambdas capture this, so the world must outlive the
// policy and must not be moved after make(). The version and csopsAvailable are read once, inside
// make(); the other answers are read when the policy asks, so they can still be changed later.
struct UDPPolicyWorld {
    // With this default the IPv6 owner search does not run, as the last case of the table shows
    // with its count of 0. A case that wants a version-bound rule has to set its own version.
    SystemVersion version{99, 0, 0};
    bool inWake = false;
    ConnectedSocketFinding finding = ConnectedSocketFinding::none;
    bool ipv6Owner = false;
    bool gone = false;
    bool csopsAvailable = true;
    std::optional<std::string> startedLabel;
    std::optional<std::uint32_t> startedGroup;
    int ownerAsked = 0;
    int declines = 0;
    int relayed = 0;
    int declinedNearWake = 0;

    UDPPassThroughPolicy make() {
        UDPPassThroughPolicy::Environment env;
        env.version = version;
        env.inWakeWindow = [this] { return inWake; };
        env.connectedSocketNearWake = [this](const auto&, auto, auto, const auto&) { return finding; };
        env.findUDPSocketOwner = [this](const auto&, auto, auto) {
            ++ownerAsked;
            return ipv6Owner;
        };
        // Left unset, the function stays empty, which stands for a system without the process
        // lookup. That differs from a lookup that answers false.
        if (csopsAvailable) env.processGone = [this](std::int32_t) { return gone; };
        env.startPassThroughSession = [this](auto, std::string, std::string label, Bytes, auto,
                                             std::optional<std::uint32_t> group) {
            startedLabel = label;
            startedGroup = group;
        };
        env.recordDecline = [this](std::optional<std::string_view>) -> std::optional<std::string> {
            ++declines;
            return std::nullopt;
        };
        env.wakeWindowRelayed = [this] { ++relayed; };
        env.wakeWindowDeclined = [this] { ++declinedNearWake; };
        return UDPPassThroughPolicy(std::move(env));
    }
};

TEST(UDPPassThroughPolicy, ReasonsInOrderAndDeclines) {
    struct Case {
        std::string name;
        std::function<void(UDPPolicyWorld&)> arrange;
        std::string port;
        std::optional<std::string> remoteHostname;
        std::optional<std::string> label;  // none: declined
        int ownerAsked;
    };
    const auto none = [](UDPPolicyWorld&) {};
    // The label and ownerAsked together show how far the policy got. Port 123 on 15.6 expects one
    // owner search, so that search ran, answered no, and the NTP reason still won. Port 53 on 15.4
    // expects none, because the DNS reason settled it before the search.
    const std::vector<Case> cases = {
        {"port 53 on 15.4", [](UDPPolicyWorld& w) { w.version = {15, 4, 0}; }, "53", std::nullopt,
         "Declined DNS pass-through", 0},
        {"port 53 on 26.1 reaches later tests", [](UDPPolicyWorld& w) { w.version = {26, 1, 0}; }, "53", std::nullopt,
         std::nullopt, 1},
        {"port 123 on 15.6", [](UDPPolicyWorld& w) { w.version = {15, 6, 0}; }, "123", std::nullopt,
         "Declined NTP pass-through", 1},
        {"connected socket near a wake",
         [](UDPPolicyWorld& w) {
             w.inWake = true;
             w.finding = ConnectedSocketFinding::owns;
         },
         "4500", std::nullopt, "Wake-window UDP pass-through", 0},
        {"descriptor search cut short near a wake",
         [](UDPPolicyWorld& w) {
             // A search that ended early has not ruled the sender out, so it leads to the same
             // relay as a proven owner.
             w.inWake = true;
             w.finding = ConnectedSocketFinding::cutShort;
         },
         "4500", std::nullopt, "Wake-window UDP pass-through", 0},
        {"unreadable table near a wake",
         [](UDPPolicyWorld& w) {
             // An unreadable table, unlike a search cut short, does not lead to a relay: the flow
             // is declined, and with inWake set the checks below expect it under declinedNearWake.
             w.inWake = true;
             w.finding = ConnectedSocketFinding::unreadable;
         },
         "4500", std::nullopt, std::nullopt, 0},
        {"IPv6 socket on 26.6.1",
         [](UDPPolicyWorld& w) {
             w.version = {26, 6, 1};
             w.ipv6Owner = true;
         },
         "4500", std::nullopt, "IPv6 socket to IPv4 pass-through", 1},
        {"IPv6 test skipped on 26.6.2",
         [](UDPPolicyWorld& w) {
             // The third version number matters: 26.6.1 above still runs the test and 26.6.2 does
             // not, even though the owner answer would be yes in both.
             w.version = {26, 6, 2};
             w.ipv6Owner = true;
         },
         "4500", std::nullopt, std::nullopt, 0},
        {"IPv6 test runs on 27.0.0",
         [](UDPPolicyWorld& w) {
             w.version = {27, 0, 0};
             w.ipv6Owner = true;
         },
         "4500", std::nullopt, "IPv6 socket to IPv4 pass-through", 1},
        {"IPv6 test skipped for a named destination",
         [](UDPPolicyWorld& w) {
             // The owner answer is set to yes here so that a search run by mistake would show up
             // twice, as a count of 1 and as an unexpected label.
             w.version = {26, 0, 0};
             w.ipv6Owner = true;
         },
         "4500", std::string("time.example"), std::nullopt, 0},
        {"exited sender", [](UDPPolicyWorld& w) { w.gone = true; }, "4500", std::nullopt,
         "Exited sender UDP pass-through", 0},
        {"exited sender without the process lookup",
         [](UDPPolicyWorld& w) {
             // The sender has exited, but with no lookup to say so the policy cannot learn it and
             // falls through to the decline.
             w.gone = true;
             w.csopsAvailable = false;
         },
         "4500", std::nullopt, std::nullopt, 0},
        {"nothing holds", none, "4500", std::nullopt, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UDPPolicyWorld world;
        c.arrange(world);
        auto policy = world.make();
        TestFlowDriver driver;
        TestFlowOptions options;
        options.origin.remoteHostname = c.remoteHostname;
        auto udp = driver.udp(options);
        // The arguments are pid, uid and gid. Group 502 is high enough to be passed on to the
        // session, which the startedGroup check relies on.
        const Bytes token = testsupport::fakeAuditTokenAs(77, 0, 502);
        const bool taken = policy.passThroughOrDecline(udp.flow, token, "org.example.app", "org.example.app",
                                                       HostEndpoint{"192.0.2.8", c.port});
        EXPECT_EQ(taken, c.label.has_value());
        EXPECT_EQ(world.startedLabel, c.label);
        EXPECT_EQ(world.ownerAsked, c.ownerAsked);
        // A flow ends in exactly one of the two ways: a started session leaves declines at 0, and
        // a refusal records one.
        EXPECT_EQ(world.declines, taken ? 0 : 1);
        if (taken) {
            EXPECT_EQ(world.startedGroup, 502u);
        }
        // The wake counters move only inside the wake window, so outside it both stay 0 whatever
        // the outcome.
        EXPECT_EQ(world.relayed, taken && world.inWake ? 1 : 0);
        EXPECT_EQ(world.declinedNearWake, !taken && world.inWake ? 1 : 0);
    }
}

TEST(UDPPassThroughPolicy, DeclineIsCountedUnderTheSigningIdentifierAsGiven) {
    // An unsigned sender (empty identifier) is a source of its own, not "no source".
    for (const std::string signing : {"org.example.app", ""}) {
        SCOPED_TRACE(signing);
        std::vector<std::optional<std::string>> sources;
        UDPPassThroughPolicy::Environment env;
        env.startPassThroughSession = [](auto, std::string, std::string, Bytes, auto, std::optional<std::uint32_t>) {};
        env.recordDecline = [&sources](std::optional<std::string_view> source) -> std::optional<std::string> {
            // The source arrives as a view, so a string of its own is built here to be compared
            // after the call. An optional without a value stays without one, which keeps an empty
            // identifier apart from no source.
            sources.emplace_back(source);
            return std::nullopt;
        };
        UDPPassThroughPolicy policy(std::move(env));
        TestFlowDriver driver;
        auto udp = driver.udp({});
        // The label differs from the signing identifier on purpose: if the decline were counted
        // under the label, the comparison below would fail.
        EXPECT_FALSE(policy.passThroughOrDecline(udp.flow, Bytes(32, 0), signing, "label",
                                                 HostEndpoint{"192.0.2.8", "4500"}));
        EXPECT_EQ(sources, std::vector<std::optional<std::string>>{signing});
    }
}

TEST(UDPPassThroughPolicy, ExitedSenderLineNamesThePid) {
    platform::log::testing::LogCapture capture("flow=info");
    UDPPolicyWorld world;
    world.gone = true;
    auto policy = world.make();
    TestFlowDriver driver;
    auto udp = driver.udp({});
    const Bytes token = testsupport::fakeAuditTokenAs(77, 501, 20);
    // The empty signing identifier does not stop the relay. The log line names the sender by the
    // label passed here and by pid 77 from the token.
    ASSERT_TRUE(policy.passThroughOrDecline(udp.flow, token, "", "/usr/bin/app", HostEndpoint{"192.0.2.8", "4500"}));
    EXPECT_EQ(capture.texts(), std::vector<std::string>{
                                   "UDP to 192.0.2.8:4500 from pid 77 (/usr/bin/app), which has exited, accepted and "
                                   "relayed direct rather than declined (DeclinedUDPRelay: a decline loses it); sender "
                                   "uid 501, gid 20"});
    EXPECT_FALSE(world.startedGroup);  // gid 20 is below the first user group
}

} // namespace
} // namespace muvelo
