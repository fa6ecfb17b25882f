#include "tests/support/CaseNames.h"
#include "tests/support/RuleStoreSupport.h"

#include "extension/rules/OutboundResolution.h"

namespace muvelo {
namespace {

using namespace testing_support;
using namespace testsupport;
using Ref = OutboundReference;

std::string outboundFrontText(const ProxyProfileDTO& proxy) {
    if (!proxy.front) return "";
    return std::visit(
        [](const auto& front) -> std::string {
            using T = std::decay_t<decltype(front)>;
            if constexpr (std::is_same_v<T, ProxyFront::Proxy> || std::is_same_v<T, ProxyFront::DirectEntry>)
                return " front " + front._0.name;
            else if constexpr (std::is_same_v<T, ProxyFront::Direct>)
                return " front direct";
            else
                return " front unusable";
        },
        proxy.front->value());
}

// One line per outcome: the target, the groups passed, the failure, then what the walk met.
std::string outboundOutcomeText(const OutboundResolution::Outcome& outcome) {
    std::string text;
    if (outcome.resolved) {
        text = std::visit(
            [](const auto& target) -> std::string {
                using T = std::decay_t<decltype(target)>;
                if constexpr (std::is_same_v<T, RouteTarget::Proxy>)
                    return "proxy " + target._0->name + outboundFrontText(*target._0);
                else if constexpr (std::is_same_v<T, RouteTarget::DirectEntry>)
                    return "entry " + target._0.name;
                else if constexpr (std::is_same_v<T, RouteTarget::Direct>)
                    return "direct";
                else
                    return "reject";
            },
            outcome.resolved->target.value);
        for (std::size_t i = 0; i < outcome.resolved->groups.size(); ++i)
            text += (i == 0 ? " via " : ">") + outcome.resolved->groups[i].name;
    } else {
        text = "none";
    }
    if (outcome.failure) {
        static const char* const kinds[] = {"unknown", "cycle", "empty", "too deep"};
        text += std::string(" failure ") + kinds[outcome.failure->value.index()];
    }
    for (const auto& passage : outcome.passages) {
        if (const auto* failure = std::get_if<OutboundResolution::ChainFailure>(&passage)) {
            text += "; chain of " + failure->proxy->name + " failed";
        } else {
            text += "; chain through";
            for (const auto& group : std::get<OutboundResolution::ChainGroups>(passage).groups) text += " " + group.name;
        }
    }
    return text;
}

RoutingConfiguration outboundConfiguration() {
    RoutingConfiguration c;
    auto chained = proxy(3, "Chained");
    chained.frontProxyID = id(40);
    auto broken = proxy(4, "Broken");
    broken.frontProxyID = id(99);
    auto viaEntry = proxy(5, "Via entry");
    viaEntry.frontProxyID = id(41);
    c.proxies.wrappedValue = {proxy(1, "Alpha"), proxy(2, "Off", false), chained, broken, viaEntry};
    auto unplugged = directEntry(11, "Unplugged");
    unplugged.isEnabled = false;
    c.directEntries = {directEntry(10, "Wired"), unplugged};
    auto pick = group(20, "Pick", ProxyGroupKind::select, {Ref::entry(id(1)), Ref::entry(id(10))});
    pick.selection = Ref::entry(id(10));
    auto disabled = group(24, "Disabled", ProxyGroupKind::select, {Ref::entry(id(1))});
    disabled.isEnabled = false;
    c.proxyGroups.wrappedValue = {
        pick,
        group(21, "Auto", ProxyGroupKind::urlTest, {Ref::entry(id(1)), Ref::entry(id(3))}),
        group(22, "Empty", ProxyGroupKind::select, {}),
        group(23, "Self", ProxyGroupKind::select, {Ref::entry(id(23))}),
        disabled,
        group(25, "Outer", ProxyGroupKind::select, {Ref::entry(id(21))}),
        group(26, "Stale", ProxyGroupKind::fallback, {Ref::entry(id(1))}),
        group(27, "Rejecting", ProxyGroupKind::select, {Ref::block()}),
        group(28, "Broken first", ProxyGroupKind::select, {Ref::entry(id(4)), Ref::entry(id(1))}),
        group(40, "Front", ProxyGroupKind::select, {Ref::entry(id(1))}),
        group(41, "Front auto", ProxyGroupKind::urlTest, {Ref::entry(id(1)), Ref::entry(id(10))}),
    };
    return c;
}

struct OutboundCase {
    const char* name;
    std::optional<std::uint8_t> reference;
    OutboundResolution::MemberChoices choices;
    std::string expected;
};

class OutboundResolutionTable : public ::testing::TestWithParam<OutboundCase> {};

void PrintTo(const OutboundCase& c, std::ostream* out) { testsupport::printCaseText(c.name, out); }

TEST_P(OutboundResolutionTable, ResolvesFromTheValueAlone) {
    const OutboundCase& c = GetParam();
    const OutboundResolution outbounds = OutboundResolution::build(outboundConfiguration());
    std::optional<UUID> reference;
    if (c.reference) reference = id(*c.reference);
    EXPECT_EQ(outboundOutcomeText(outbounds.resolve(reference, c.choices)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutboundResolutionTable,
    ::testing::Values(
        OutboundCase{"no reference", std::nullopt, {}, "none"},
        OutboundCase{"enabled proxy", 1, {}, "proxy Alpha"},
        OutboundCase{"disabled proxy is no group either", 2, {}, "none failure unknown"},
        OutboundCase{"unknown id", 99, {}, "none failure unknown"},
        OutboundCase{"enabled direct entry", 10, {}, "entry Wired"},
        OutboundCase{"disabled direct entry", 11, {}, "none failure unknown"},
        OutboundCase{"front through a group", 3, {}, "proxy Chained front Alpha; chain through Front"},
        OutboundCase{"front that does not exist", 4, {}, "proxy Broken front unusable; chain of Broken failed"},
        OutboundCase{"front chosen by a test", 5, {{id(41), Ref::entry(id(10))}},
                     "proxy Via entry front Wired; chain through Front auto"},
        OutboundCase{"front without a test choice", 5, {}, "proxy Via entry front Alpha; chain through Front auto"},
        OutboundCase{"selection wins", 20, {{id(20), Ref::entry(id(1))}}, "entry Wired via Pick"},
        OutboundCase{"untested group takes its first member", 21, {}, "proxy Alpha via Auto"},
        OutboundCase{"tested choice with its own chain", 21, {{id(21), Ref::entry(id(3))}},
                     "proxy Chained front Alpha via Auto; chain through Front"},
        OutboundCase{"nested groups", 25, {{id(21), Ref::entry(id(3))}},
                     "proxy Chained front Alpha via Outer>Auto; chain through Front"},
        OutboundCase{"choice that is no member", 26, {{id(26), Ref::entry(id(2))}}, "proxy Alpha via Stale"},
        OutboundCase{"group without members", 22, {}, "none failure empty"},
        OutboundCase{"group naming itself", 23, {}, "none failure cycle"},
        OutboundCase{"disabled group", 24, {}, "none failure unknown"},
        OutboundCase{"group that rejects", 27, {}, "reject via Rejecting"},
        OutboundCase{"member with a broken chain", 28, {}, "proxy Broken front unusable via Broken first; chain of Broken failed"}),
    [](const ::testing::TestParamInfo<OutboundCase>& info) { return ruleCaseName(info.index, info.param.name); });

TEST(OutboundResolutionValue, ChangesOfProxiesAndGroups) {
    OutboundResolution outbounds = OutboundResolution::build(outboundConfiguration());
    // Taking out the front's only member leaves the chain without a way.
    ASSERT_TRUE(outbounds.removeProxy(id(1)).has_value());
    EXPECT_FALSE(outbounds.removeProxy(id(1)).has_value());
    EXPECT_EQ(outboundOutcomeText(outbounds.resolve(id(3), {})),
              "proxy Chained front unusable; chain of Chained failed");
    outbounds.setProxy(proxy(1, "Alpha again"));
    EXPECT_EQ(outboundOutcomeText(outbounds.resolve(id(3), {})), "proxy Chained front Alpha again; chain through Front");

    outbounds.setGroups(OutboundResolution::enabledGroups({group(30, "Only", ProxyGroupKind::select, {Ref::direct()})}));
    EXPECT_EQ(outboundOutcomeText(outbounds.resolve(id(30), {})), "direct via Only");
    EXPECT_EQ(outboundOutcomeText(outbounds.resolve(id(21), {})), "none failure unknown");
    EXPECT_EQ(outbounds.outboundName(Ref::entry(id(30))), "Only");
    EXPECT_EQ(outbounds.outboundName(Ref::entry(id(10))), "Wired");
}

TEST(OutboundResolutionValue, MemberNamesForLogLines) {
    const OutboundResolution outbounds = OutboundResolution::build(outboundConfiguration());
    EXPECT_EQ(outbounds.outboundName(std::nullopt), "first member");
    EXPECT_EQ(outbounds.outboundName(Ref::direct()), "DIRECT");
    EXPECT_EQ(outbounds.outboundName(Ref::block()), "REJECT");
    EXPECT_EQ(outbounds.outboundName(Ref::entry(id(2))), "Off");  // disabled, yet named
    EXPECT_EQ(outbounds.outboundName(Ref::entry(id(21))), "Auto");
    EXPECT_EQ(outbounds.outboundName(Ref::entry(id(99))), id(99).uuidString());
    // A group by its id alone: a proxy's or a disabled group's id names no group.
    EXPECT_EQ(outbounds.groupName(id(21)), "Auto");
    EXPECT_EQ(outbounds.groupName(id(1)), id(1).uuidString());
    EXPECT_EQ(outbounds.groupName(id(24)), id(24).uuidString());
}

TEST(OutboundResolutionValue, MemberSwitchesFollowTheChoices) {
    RoutingConfiguration configuration = outboundConfiguration();
    auto pinned = group(42, "Pinned auto", ProxyGroupKind::fallback, {Ref::entry(id(3)), Ref::entry(id(1))});
    pinned.selection = Ref::entry(id(1));
    configuration.proxyGroups.wrappedValue.push_back(pinned);
    const OutboundResolution outbounds = OutboundResolution::build(configuration);
    OutboundResolution::MemberChoices choices{
        {id(21), Ref::entry(id(3))}, {id(26), Ref::entry(id(2))}, {id(42), Ref::entry(id(3))}};
    auto switches = outbounds.memberSwitches({id(20), id(21), id(22), id(24), id(26), id(40), id(42)}, choices);
    EXPECT_EQ(switches, (std::unordered_map<UUID, Ref>{
                            {id(20), Ref::entry(id(10))},  // the selection
                            {id(21), Ref::entry(id(3))},   // the tested choice
                            {id(40), Ref::entry(id(1))},   // a select group's first member
                            {id(42), Ref::entry(id(1))},   // the user's pin beats the tested choice
                        }));
}

} // namespace
} // namespace muvelo
