// The configuration store's models: configurations, direct entries and policy groups, read and written
// through their typed values against an in-memory store.
#include "app/entities/AppConfiguration.h"
#include "app/entities/DirectEntryProfile.h"
#include "app/entities/ProxyGroupProfile.h"
#include "tests/support/ConfigurationTestSupport.h"

#include "shared/json/Coding.h"

namespace muvelo {
namespace {

using namespace configtest;

using Models = StoreFixture;

// Empty parts vanish, but repeated names stay and their order is kept. A newline is not trimmed,
// so it remains part of the name in the last case.
TEST_F(Models, TriggerListSplitsAtCommasAndTrimsOnlySpacesAndTabs) {
    struct Case {
        std::optional<std::string> stored;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {" Home ,\tOffice,, Cafe ", {"Home", "Office", "Cafe"}},
        {std::nullopt, {}},
        {"", {}},
        {",", {}},
        {"A, A,\nB", {"A", "A", "\nB"}},
    };
    // The this-> is needed: the new variable hides the fixture's method of the same name from its
    // own initializer on.
    auto configuration = this->configuration("Work", true, 0);
    for (const Case& c : cases) {
        // One configuration serves all cases, so each pass also shows that the earlier value is
        // fully replaced, including by an absent one.
        configuration.setTriggerSSIDs(c.stored);
        EXPECT_EQ(configuration.triggerSSIDList(), c.names) << c.stored.value_or("(absent)");
    }
}

// Mode and id are stored apart and can disagree. Reading copes with such a pair without changing
// it, and normalizing writes the agreeing form.
TEST_F(Models, TheDefaultTargetReadsTheStoredPairAndNormalizingRepairsItOnce) {
    struct Case {
        const char* name;
        const char* mode;
        std::optional<UUID> id;
        OutboundReference reads;
        bool repaired;
    };
    const UUID entry = uuid(7);
    // A proxy mode without an id reads as block, not as direct, so a lost target stops traffic
    // instead of letting it out unproxied. For direct and block a leftover id is ignored when
    // reading and counts as needing repair.
    const Case cases[] = {
        {"proxy without an id", "proxy", std::nullopt, OutboundReference::block(), true},
        {"direct with a leftover id", "direct", entry, OutboundReference::direct(), true},
        {"block with a leftover id", "block", entry, OutboundReference::block(), true},
        {"proxy with an id", "proxy", entry, OutboundReference::entry(entry), false},
        {"direct", "direct", std::nullopt, OutboundReference::direct(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto configuration = this->configuration(c.name, false, 0);
        // The raw properties are set one by one because the typed setter keeps the pair consistent
        // and could not produce the mismatched cases.
        configuration.object()->setValue("defaultMode", std::string(c.mode));
        configuration.object()->setValue("defaultProxyID", c.id ? Value(*c.id) : Value());
        EXPECT_EQ(configuration.defaultTarget(), c.reads);
        const Date updated = configuration.updatedAt();
        EXPECT_EQ(configuration.normalizeDefaultTarget(), c.repaired);
        EXPECT_FALSE(configuration.normalizeDefaultTarget()) << "a repaired pair needs no second repair";
        // The repair must not change what the pair means: the target reads the same before and
        // after it.
        EXPECT_EQ(configuration.defaultTarget(), c.reads);
        // Once normalized, an id is present exactly when the target is an entry.
        EXPECT_EQ(configuration.defaultProxyID().has_value(), c.reads.isEntry());
        EXPECT_EQ(configuration.updatedAt(), updated);
    }

    auto written = configuration("written", false, 0);
    written.setDefaultTarget(OutboundReference::entry(entry));
    EXPECT_EQ(written.defaultTarget(), OutboundReference::entry(entry));
    // Changing from an entry to block has to clear the id as well, or the write itself would leave
    // the kind of leftover that normalizing removes.
    written.setDefaultTarget(OutboundReference::block());
    EXPECT_EQ(written.object()->value("defaultMode"), Value(std::string("block")));
    EXPECT_EQ(written.defaultProxyID(), std::nullopt);
}

TEST_F(Models, DeletingWithRulesHandsTheActiveFlagToTheLowestSortOrder) {
    auto deleted = configuration("Active", true, 0);
    // Five is made before Two, so picking the successor by creation order would give the wrong
    // one. Sort order 2 beats 5.
    auto five = configuration("Five", false, 5);
    auto two = configuration("Two", false, 2);
    auto parent = rule(deleted.id(), "com.a");
    rule(deleted.id(), "com.a.child", parent->id());
    rule(five.id(), "com.other");
    // Saving first leaves the context without pending changes, so the later hasChanges check
    // speaks for the deletion alone.
    context.save();

    const auto deletion = deleted.deleteWithRules(context);
    // The count covers the nested rule too: com.a and its child make 2.
    EXPECT_EQ(deletion.deletedRuleCount, 2);
    ASSERT_TRUE(deletion.newlyActive);
    EXPECT_EQ(deletion.newlyActive->id(), two.id());
    EXPECT_TRUE(two.isActive());
    EXPECT_FALSE(context.hasChanges()) << "the deletion is saved";
    // The one rule left is com.other, which belongs to Five. Deleting a configuration leaves the
    // rules of others alone.
    EXPECT_EQ(context.fetchCount({ConfigurationModel::appRule}), 1);

    // Five is not active, so its deletion hands nothing over and Two stays active.
    const auto inactive = five.deleteWithRules(context);
    EXPECT_EQ(inactive.deletedRuleCount, 1);
    EXPECT_FALSE(inactive.newlyActive);
    const auto last = two.deleteWithRules(context);
    EXPECT_EQ(last.deletedRuleCount, 0);
    EXPECT_FALSE(last.newlyActive) << "no other configuration is left to become active";
    EXPECT_EQ(context.fetchCount({ConfigurationModel::appConfiguration}), 0);
}

TEST_F(Models, StoredProxySettingsAreTheirJSONAndStampTheChange) {
    auto configuration = this->configuration("Work", true, 0);
    // Time stands still until the test moves it. Without this step the stamp of the change would
    // equal the one from creation and the last check would fail.
    vt.advance(platform::runtime::Seconds(90));
    const Date before = configuration.updatedAt();
    ProxySettings settings = ProxySettings::maxPrivacy();
    configuration.updateProxySettings(settings);
    ASSERT_TRUE(configuration.proxySettingsData());
    // The stored bytes are decoded and compared as settings, which leaves the exact layout of the
    // JSON open.
    EXPECT_EQ(json::decodeJSON<ProxySettings>(*configuration.proxySettingsData()), settings);
    EXPECT_EQ(configuration.updatedAt(), vt.clock().wallNow());
    EXPECT_NE(configuration.updatedAt(), before);
}

TEST_F(Models, DirectEntriesWithoutAnInterfaceAreNeverSentAndAbsentFlagsReadTheirDefaults) {
    DirectEntryProfile::Values values;
    values.name = "Phone";
    auto entry = DirectEntryProfile::insert(context, values);
    // An empty interface name counts as no interface, even with a display name beside it. The
    // entry then yields no DTO.
    entry.object()->setValue("outboundInterfaceName", std::string(""));
    entry.object()->setValue("outboundInterfaceDisplayName", std::string("Shown"));
    EXPECT_EQ(entry.outboundInterface(), std::nullopt);
    EXPECT_EQ(entry.makeDTO(), std::nullopt);

    entry.object()->setValue("outboundInterfaceName", std::string("usb0"));
    // With the display name absent, the interface name stands in for it, so usb0 appears twice in
    // the result. The absent fallback flag reads as false.
    entry.object()->setValue("outboundInterfaceDisplayName", Value());
    const auto dto = entry.makeDTO();
    ASSERT_TRUE(dto);
    EXPECT_EQ(dto->outboundInterface, (OutboundInterface{"usb0", "usb0", false}));
    EXPECT_TRUE(dto->dnsFollowsInterface) << "absent: through the interface";
    EXPECT_FALSE(dto->routesPrivateNetworks) << "absent: the system's way";

    entry.setOutboundInterface(OutboundInterface{"wlan1", "wlan1", true});
    EXPECT_EQ(entry.object()->value("outboundInterfaceDisplayName"), Value(std::string("wlan1")))
        << "a display name equal to the name is stored as given";
    // Removing the interface clears all three properties together to absent, not to empty texts,
    // so no display name or flag is left behind.
    entry.setOutboundInterface(std::nullopt);
    for (const char* property : {"outboundInterfaceName", "outboundInterfaceDisplayName", "outboundInterfaceFallsBack"}) {
        EXPECT_EQ(entry.object()->value(property), Value()) << property;
    }
}

// The stored kind decides whether the group is usable at all: while it is absent or unknown, both
// the settings and the DTO are absent, whatever the other properties hold.
TEST_F(Models, GroupSettingsReadTheirStoredTextsWithDefaultsAndWriteThemBack) {
    ProxyGroupProfile::Values values;
    values.name = "Auto";
    auto group = ProxyGroupProfile::insert(context, values);
    EXPECT_EQ(group.settings(), std::nullopt) << "no kind: no usable group";
    group.object()->setValue("kindRaw", std::string("URL-TEST"));
    EXPECT_EQ(group.settings(), std::nullopt) << "the kind's text is case-sensitive";
    EXPECT_EQ(group.makeDTO("http://t", {}), std::nullopt);

    group.object()->setValue("kindRaw", std::string("select"));
    // With just the kind stored, each other property is absent and reads its default, so the
    // result equals freshly constructed settings.
    auto defaults = group.settings();
    ASSERT_TRUE(defaults);
    EXPECT_EQ(*defaults, ProxyGroupSettings{}) << "600 s, 100 ms, 5000 ms, consistent hashing, notifying, nothing else";

    const UUID member = uuid(3);
    group.object()->setValue("kindRaw", std::string("url-test"));
    // Parts are trimmed, and bogus and the empty part are skipped without spoiling the rest.
    // Lower-case direct is accepted although it is written in capitals, REJECT reads as block, and
    // a UUID reads as an entry. Five parts give three members in their stored order.
    group.object()->setValue("members", std::string("bogus, direct ,REJECT,,c0000000-0000-0000-0000-000000000003"));
    group.object()->setValue("selection", std::string(" direct "));
    auto read = group.settings();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->kind, ProxyGroupKind::urlTest);
    EXPECT_EQ(read->members, (std::vector<OutboundReference>{OutboundReference::direct(), OutboundReference::block(),
                                                             OutboundReference::entry(member)}));
    EXPECT_EQ(read->selection, OutboundReference::direct());

    ProxyGroupSettings written;
    written.members = {OutboundReference::direct(), OutboundReference::block()};
    group.setSettings(written);
    // Writing uses the capital words, joined by commas without spaces, whatever spelling was read
    // before.
    EXPECT_EQ(group.object()->value("members"), Value(std::string("DIRECT,REJECT")));
    EXPECT_EQ(group.object()->value("subscriptionSources"), Value()) << "no sources: absent";
    written.members.clear();
    group.setSettings(written);
    EXPECT_EQ(group.object()->value("members"), Value(std::string(""))) << "no members: the empty text";
    // Setting no settings clears the kind, so the group reads as unusable again, and the interval
    // goes with it.
    group.setSettings(std::nullopt);
    EXPECT_EQ(group.object()->value("kindRaw"), Value());
    EXPECT_EQ(group.object()->value("intervalSeconds"), Value());
}

TEST_F(Models, AGroupsMembersGainTheFilteredNodesOfItsSubscriptionsOnce) {
    const UUID source = uuid(40);
    const UUID tokyo = uuid(41), osaka = uuid(42), paris = uuid(43);
    SubscriptionPools pools;
    // The filters work on the node names given here, while the result refers to nodes by id.
    pools[source].members = {{tokyo, "JP Tokyo", {}, false}, {osaka, "JP Osaka", {}, false}, {paris, "FR Paris", {}, false}};
    struct Case {
        const char* name;
        std::optional<std::string> filter;
        std::optional<std::string> exclude;
        std::vector<OutboundReference> added;
    };
    // Both filters are regular expressions searched in the name, and an empty filter admits all
    // nodes. Broken patterns differ in effect: a broken filter lets no node in, a broken exclusion
    // takes none out. So JP with the exclusion [ still yields Tokyo and Osaka.
    const Case cases[] = {
        {"no filter", std::nullopt, std::nullopt,
         {OutboundReference::entry(tokyo), OutboundReference::entry(osaka), OutboundReference::entry(paris)}},
        {"a filter found anywhere", "JP", std::nullopt, {OutboundReference::entry(tokyo), OutboundReference::entry(osaka)}},
        {"an exclusion", "", "Osaka", {OutboundReference::entry(tokyo), OutboundReference::entry(paris)}},
        {"case counts", "jp", std::nullopt, {}},
        {"an invalid filter admits none", "(", std::nullopt, {}},
        {"an invalid exclusion removes none", "JP", "[",
         {OutboundReference::entry(tokyo), OutboundReference::entry(osaka)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyGroupSettings settings;
        settings.members = {OutboundReference::entry(tokyo), OutboundReference::direct()};
        // No pool exists for the first source, uuid(99). It must add nothing and must not keep the
        // second source from being read.
        settings.subscriptionSources = {uuid(99), source};
        settings.nodeFilter = c.filter;
        settings.nodeExcludeFilter = c.exclude;
        // The group's own members come first and in their order, and a node already among them is
        // not added again. Without a filter the result is Tokyo, direct, Osaka, Paris: Tokyo keeps
        // its place at the front.
        std::vector<OutboundReference> expected = settings.members;
        for (const auto& added : c.added) {
            if (std::find(expected.begin(), expected.end(), added) == expected.end()) expected.push_back(added);
        }
        EXPECT_EQ(settings.effectiveMembers(pools), expected);
    }
}

} // namespace
} // namespace muvelo
