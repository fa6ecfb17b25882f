/*
 * Checks how Wi-Fi triggers are stored, validated, resolved to a configuration and edited.
 * Configurations are made in the fixture's store, passed as a fetched list to the functions under
 * test, and then read back through the same handles. Edits go through a scripted environment that
 * counts saves, can fail one of them and supplies a fixed time. Since configurations start with a
 * different date, comparing dates shows which of them an edit touched.
 */
#include "app/automation/WiFiSwitchTarget.h"

#include "tests/app/automation/AutomationTestSupport.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

UUID uuid(uint8_t last) {
    UUID::Bytes16 bytes{};
    bytes[0] = 0xC0;
    bytes[15] = last;
    return UUID(bytes);
}

// Saves through the context, or fails the saves it is told to; records entries as lines.
class TriggerEnvironment final : public EditingEnvironment {
public:
    // Compared with a count that starts at 0, so -1 matches no save and 0 fails the first.
    int failingSave = -1; // the index of the save to fail
    int saves = 0;
    std::vector<std::string> entries;
    Date clock{5000};

    void save(platform::store::ModelContext& context) override {
        // A failed save is counted too, and it throws before the context is saved, so the changes
        // are still pending when the caller gets the error.
        if (saves++ == failingSave) throw Error("disk full");
        context.save();
    }
    void recordActivity(ActivityLogCategory category, const std::string& title,
                        const std::optional<std::string>& details) override {
        // An entry reads as category, title and details, for example "app Automation Added: ...",
        // with "-" where there are no details.
        entries.push_back(std::string(rawValue(category)) + " " + title + ": " + details.value_or("-"));
    }
    PushTask startPush(ExtensionPush, platform::store::ModelContext&) override {
        // A push that ends at once, so an edit never waits for an extension here.
        return PushTask::spawn(MainActor::current().executor(), []() -> asio::awaitable<void> { co_return; });
    }
    Date now() override { return clock; }
    void activeConfigurationEdited() override {}
};

struct WiFiTriggers : automationtest::StoreFixture {
    TriggerEnvironment environment;

    AppConfiguration named(const std::string& name, std::int64_t sortOrder, std::optional<std::string> ssids,
                           bool other = false, std::optional<UUID> id = {}) {
        AppConfiguration c = configuration(name, false, sortOrder, id);
        c.setTriggerSSIDs(ssids);
        c.setSwitchesOnOtherWiFi(other);
        // Set after the other setters, so the date is 100 whatever they did to it. The
        // environment's time is 5000, which keeps an edited configuration distinguishable from an
        // untouched one.
        c.setUpdatedAt(Date{100});
        return c;
    }
    std::vector<AppConfiguration> all() { return AppConfiguration::fetchAll(context); }
};

// The empty part between the two commas is dropped, and the no-break space and the tab are
// trimmed. The line break after Cafe stays, as it is part of the name.
TEST_F(WiFiTriggers, StoredListsReadTrimmedOfSpaceSeparatorsButNotLineBreaks) {
    AppConfiguration c = named("A", 0, "Home,, Office \u00a0,\tCafe\n");
    EXPECT_EQ(c.triggerSSIDList(), (std::vector<std::string>{"Home", "Office", "Cafe\n"}));
}

TEST_F(WiFiTriggers, ValidateTable) {
    const UUID work = uuid(1);
    named("Work", 0, "Home, Caf\u00e9", false, work);
    struct Case {
        std::string typed;
        std::optional<WiFiTriggerService::Problem> expected;
    };
    // The problem names the configuration that holds the network, so expected values need its
    // fixed identifier.
    const WiFiTriggerService::Problem taken = WiFiTriggerService::AlreadyAssigned{work, "Work"};
    const std::vector<Case> cases = {
        {"  Home  ", taken},
        {"\u00a0Home\t", taken},
        {"home", std::nullopt},
        {"Cafe\u0301", taken},             // e with a combining accent equals the precomposed é
        {" \t ", WiFiTriggerService::EmptyName{}},
        {"", WiFiTriggerService::EmptyName{}},
        {"Ho,me", WiFiTriggerService::CommaInName{}},
        {",", WiFiTriggerService::CommaInName{}},
        {"Home\n", std::nullopt},          // a line break is part of the name
        {"Library", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(WiFiTriggerService::validate(c.typed, all()), c.expected) << c.typed;
}

// B sorts after A and still wins for a name in its list, so naming a network outranks sort order.
// Cafe and Café are different names, while the decomposed spelling of Café equals the precomposed
// one. Had it not matched, the answer would have been A.
TEST_F(WiFiTriggers, ResolvePrefersANamingConfigurationAndComparesUnchanged) {
    AppConfiguration a = named("A", 0, std::nullopt, true);
    AppConfiguration b = named("B", 5, "Cafe, Caf\u00e9");
    auto cafe = WiFiSwitchTarget::resolve("Cafe", all());
    ASSERT_TRUE(cafe);
    EXPECT_EQ(cafe->configuration.name(), "B");
    EXPECT_EQ(cafe->reason, WiFiSwitchTarget::Reason::namesNetwork);
    auto decomposed = WiFiSwitchTarget::resolve("Cafe\u0301", all());
    ASSERT_TRUE(decomposed);
    EXPECT_EQ(decomposed->configuration.name(), "B");
    // The network's name is neither trimmed nor case-folded, so a trailing space or a small c
    // makes it another network, unlike the typed text that validate trims.
    for (const std::string ssid : {"Library", "Cafe ", "cafe"}) {
        auto other = WiFiSwitchTarget::resolve(ssid, all());
        ASSERT_TRUE(other) << ssid;
        EXPECT_EQ(other->configuration.name(), "A");
        EXPECT_EQ(other->reason, WiFiSwitchTarget::Reason::otherNetworks);
    }
    a.setSwitchesOnOtherWiFi(false);
    EXPECT_FALSE(WiFiSwitchTarget::resolve("Library", all()));
}

TEST_F(WiFiTriggers, TiesOnSortOrderGoByIdentifierTextAndNormalizingKeepsThatOne) {
    UUID::Bytes16 low{}, high{};
    low[0] = 0x1A;   // "1A..." sorts before "A1..."
    high[0] = 0xA1;
    // The one that should lose is created first, so order of creation cannot produce the expected
    // answer.
    AppConfiguration second = named("Second", 3, std::nullopt, true, UUID(high));
    AppConfiguration first = named("First", 3, std::nullopt, true, UUID(low));
    EXPECT_EQ(WiFiSwitchTarget::otherNetworksTarget(all())->name(), "First");
    WiFiSwitchTarget::normalizeOtherNetworksFlags(all());
    EXPECT_TRUE(first.switchesOnOtherWiFi());
    EXPECT_FALSE(second.switchesOnOtherWiFi());
    // Normalizing clears the surplus flag without dating the configuration, as it is not an edit
    // by the user.
    EXPECT_EQ(second.updatedAt(), Date{100});
}

TEST_F(WiFiTriggers, SetOtherNetworksTargetTable) {
    struct Case {
        const char* name;
        bool aFlagged, bFlagged;
        std::optional<char> target;
        std::vector<std::string> entries;
        bool aFlagAfter, bFlagAfter;
        bool aDated, bDated;
    };
    const std::string removedA = "app Automation Removed: Other Wi-Fi networks \u2192 \"A\"";
    const std::string addedB = "app Automation Added: Other Wi-Fi networks \u2192 \"B\"";
    // The entries describe the change of effective target, while the dates follow the flags. With
    // both flagged, A is in effect because it sorts first. Choosing B therefore records a removal
    // and an addition, though B's own flag and date stay. Choosing A records nothing, yet B loses
    // its flag and is dated.
    const std::vector<Case> cases = {
        {"already the only one", true, false, 'A', {}, true, false, false, false},
        {"none while A", true, false, std::nullopt, {removedA}, false, false, true, false},
        {"B while A", true, false, 'B', {removedA, addedB}, false, true, true, true},
        {"both, target B", true, true, 'B', {removedA, addedB}, false, true, true, false},
        {"both, target A", true, true, 'A', {}, true, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Configurations from the previous row would take part in the choice of target, so they
        // are removed and the removal saved.
        for (const auto& existing : all()) context.remove(existing.object());
        context.save();
        environment = TriggerEnvironment{};
        AppConfiguration a = named("A", 1, std::nullopt, c.aFlagged);
        AppConfiguration b = named("B", 2, std::nullopt, c.bFlagged);
        context.save();
        std::optional<AppConfiguration> target;
        if (c.target) target = *c.target == 'A' ? a : b;
        WiFiTriggerService::setOtherNetworksTarget(target, all(), context, environment, ChangeOrigin::window);
        EXPECT_EQ(environment.entries, c.entries);
        EXPECT_EQ(a.switchesOnOtherWiFi(), c.aFlagAfter);
        EXPECT_EQ(b.switchesOnOtherWiFi(), c.bFlagAfter);
        EXPECT_EQ(a.updatedAt() == environment.clock, c.aDated);
        EXPECT_EQ(b.updatedAt() == environment.clock, c.bDated);
        EXPECT_FALSE(context.hasChanges());
        // Both flags change within a single save, and a row that changes nothing does not save at
        // all.
        EXPECT_EQ(environment.saves, c.aDated || c.bDated ? 1 : 0);
    }
}

TEST_F(WiFiTriggers, AFailedSaveRollsBackAndRecordsNothing) {
    AppConfiguration a = named("A", 1, std::nullopt, true);
    AppConfiguration b = named("B", 2, std::nullopt, false);
    // Saved directly through the context, so it is not counted by the environment. It also gives
    // the rollback a stored state to return to, and index 0 below then means the save made by the
    // edit itself.
    context.save();
    environment.failingSave = 0;
    // The environment throws a plain Error, but the caller must see EditingSaveFailure. The
    // entries stay empty because they are recorded after the save has succeeded.
    EXPECT_THROW(WiFiTriggerService::setOtherNetworksTarget(b, all(), context, environment, ChangeOrigin::window),
                 EditingSaveFailure);
    EXPECT_TRUE(a.switchesOnOtherWiFi());
    EXPECT_FALSE(b.switchesOnOtherWiFi());
    EXPECT_EQ(a.updatedAt(), Date{100});
    EXPECT_TRUE(environment.entries.empty());
}

} // namespace
} // namespace muvelo
