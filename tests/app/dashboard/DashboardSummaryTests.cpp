// The dashboard's summary against an in-memory configuration store: counts, the active configuration's
// rules and misconfigured rules, the default outbound, and the refresh after each save that notifies
// only what changed.
#include "app/dashboard/DashboardSummary.h"
#include "app/entities/DirectEntryProfile.h"
#include "app/entities/ProxyGroupProfile.h"
#include "tests/app/dashboard/DashboardStoreFixture.h"
#include "tests/support/QtApplication.h"

#include <QSignalSpy>

namespace muvelo {
namespace {

using namespace dashboardtest;

// The summary belongs to the derived fixture, so it is destroyed before the container and the
// executor it works with.
struct Summary : StoreFixture {
    DashboardSummary summary;

    void SetUp() override {
        testsupport::qtApplication();
        StoreFixture::SetUp();
    }
    // The summary refreshes through the main actor after a save, so expectations hold only once
    // the virtual executor has run dry.
    void save() {
        context.save();
        vt.runUntilIdle();
    }
    void direct(const std::string& name) {
        DirectEntryProfile::Values values;
        values.name = name;
        DirectEntryProfile::insert(context, values);
    }
    void group(const std::string& name, const UUID& id) {
        ProxyGroupProfile::Values values;
        values.id = id;
        values.name = name;
        ProxyGroupProfile::insert(context, values);
    }
    // Both texts are written on each call, and nullopt clears one: mending the ports with a
    // nullopt host also removes any host text.
    void filters(const std::shared_ptr<ModelObject>& rule, std::optional<std::string> hosts, std::optional<std::string> ports) {
        rule->setValue("targetHosts", hosts ? Value(*hosts) : Value());
        rule->setValue("targetPorts", ports ? Value(*ports) : Value());
    }
};

TEST_F(Summary, BeforeStartAndOverAnEmptyStoreEverythingIsZero) {
    // Refreshing before start has no store to read and must leave the summary empty.
    summary.refresh();
    EXPECT_TRUE(summary.configurations().empty());
    summary.start(container);
    EXPECT_TRUE(summary.configurations().empty());
    EXPECT_EQ(summary.proxyCount(), 0);
    EXPECT_EQ(summary.rules(), (DashboardSummary::RuleCount{0, 0}));
    // With no active configuration the active count falls back to the store-wide one, here 0 of 0.
    EXPECT_EQ(summary.activeRules(), summary.rules());
    EXPECT_EQ(summary.misconfiguredRules(), 0);
    EXPECT_EQ(summary.activeDefault(), std::nullopt);
    EXPECT_EQ(summary.activeConfiguration(), std::nullopt);
}

TEST_F(Summary, CountsRulesMisconfigurationAndDefaultFollowTheStoreAfterEachSave) {
    // A group and a proxy share one id: the group wins.
    const UUID shared = UUID::random();
    group("Auto", shared);
    proxy("Shared", ProxyType::socks5, "127.0.0.1", 1080, shared);
    proxy("Second", ProxyType::socks5, "127.0.0.1", 1081);
    const UUID third = proxy("Third", ProxyType::http, "127.0.0.1", 8080).id();
    direct("Direct A");
    direct("Direct B");
    // Two active configurations: the lower sort order counts; equal sort orders go by the text of their ids.
    const AppConfiguration work = configuration("Work", true, 0, OutboundReference::entry(shared));
    const AppConfiguration home = configuration("Home", true, 1, OutboundReference::direct());
    const AppConfiguration spare = configuration("Spare", false, 0);
    auto top = rule(work.id(), "org.example.top");
    rule(work.id(), "org.example.other");
    // A child rule counts like a top-level one in both totals.
    rule(work.id(), "org.example.child", top->id());
    rule(home.id(), "org.example.home");
    auto badPorts = rule(work.id(), "org.example.badports");
    // 70000 is above 65535, the highest port, so this rule is misconfigured.
    filters(badPorts, std::nullopt, "70000");
    auto bothBad = rule(work.id(), "org.example.bothbad");
    filters(bothBad, "-", "0-99999");
    // The only disabled rule: it makes the difference between total and enabled counts, and its
    // bad ports must not be reported.
    auto disabledBad = rule(work.id(), "org.example.disabled", {}, false);
    filters(disabledBad, std::nullopt, "70000");
    auto blank = rule(work.id(), "org.example.blank");
    // Text of spaces alone counts as no host filter, not as a bad one.
    filters(blank, "  ", std::nullopt);
    auto elsewhereBad = rule(home.id(), "org.example.elsewhere");
    filters(elsewhereBad, std::nullopt, "70000");
    save();
    summary.start(container);

    EXPECT_EQ(summary.proxyCount(), 5) << "three proxies and two direct entries";
    EXPECT_EQ(summary.groupCount(), 1);
    EXPECT_EQ(summary.subscriptionCount(), 0);
    ASSERT_EQ(summary.configurations().size(), 3u);
    // Work and Spare both have sort order 0 and random ids, so which comes first changes from run
    // to run and is worked out here. Home, with 1, is last either way.
    const bool workFirst = work.id().uuidString() < spare.id().uuidString();
    EXPECT_EQ(summary.configurations()[workFirst ? 0 : 1].name, "Work");
    EXPECT_EQ(summary.configurations()[2].name, "Home");
    EXPECT_EQ(summary.activeConfiguration()->name, "Work");
    // Total first, then enabled: nine rules were inserted and one is disabled. Two of the nine
    // belong to Home, which leaves Work with 7 and 6.
    EXPECT_EQ(summary.rules(), (DashboardSummary::RuleCount{9, 8}));
    EXPECT_EQ(summary.activeRules(), (DashboardSummary::RuleCount{7, 6}));
    EXPECT_EQ(summary.misconfiguredRules(), 2) << "bad ports once, both texts bad once; disabled, blank and other ones not";
    // The shared id matches both "Auto" and "Shared"; the last field says that the name is a
    // group's.
    EXPECT_EQ(summary.activeDefault(), (DashboardSummary::DefaultOutbound{ProxyMode::proxy, "Auto", true}));

    // A save that changes nothing shown tells nobody.
    QSignalSpy anything(&summary, &DashboardSummary::configurationsChanged);
    // The spies are attached after start, so they count only the signals of the saves below.
    QSignalSpy defaults(&summary, &DashboardSummary::activeDefaultChanged);
    QSignalSpy misconfigured(&summary, &DashboardSummary::misconfiguredRulesChanged);
    // A match count is stored with the rule but is no part of the summary, so this save refreshes
    // without a signal.
    top->setValue("matchCount", std::int64_t{7});
    save();
    EXPECT_EQ(anything.count() + defaults.count() + misconfigured.count(), 0);

    // The default moves to a proxy, then to one that is gone; a bad rule is mended.
    work.setDefaultTarget(OutboundReference::entry(third));
    // 443 is a valid port, so the misconfigured count drops from 2 to 1; the rule with both texts
    // bad remains.
    filters(badPorts, std::nullopt, "443");
    save();
    EXPECT_EQ(summary.activeDefault(), (DashboardSummary::DefaultOutbound{ProxyMode::proxy, "Third", false}));
    EXPECT_EQ(summary.misconfiguredRules(), 1);
    // The new default and the mended rule arrive in one save, and each signal is sent once.
    EXPECT_EQ(defaults.count(), 1);
    EXPECT_EQ(misconfigured.count(), 1);
    work.setDefaultTarget(OutboundReference::entry(UUID::random()));
    save();
    // An id that matches nothing keeps the proxy mode but has no name, which tells a missing
    // target from having no default at all.
    EXPECT_EQ(summary.activeDefault(), (DashboardSummary::DefaultOutbound{ProxyMode::proxy, std::nullopt, false}));

    // No configuration active: the store-wide rules, nothing misconfigured, no default.
    work.setActive(false);
    // Home has to go inactive too: otherwise it would take over as the active configuration and
    // its own bad rule would be counted.
    home.setActive(false);
    save();
    EXPECT_EQ(summary.activeConfiguration(), std::nullopt);
    EXPECT_EQ(summary.activeRules(), summary.rules());
    // Bad rules are still in the store, but they are counted only for an active configuration.
    EXPECT_EQ(summary.misconfiguredRules(), 0);
    EXPECT_EQ(summary.activeDefault(), std::nullopt);
}

} // namespace
} // namespace muvelo
