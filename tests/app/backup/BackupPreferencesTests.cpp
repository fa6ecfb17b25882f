// The preferences a backup carries: the clean-up before an import applies them, the order and the
// owners through which they are applied, and what is read for an export.
#include "app/backup/BackupPreferences.h"
#include "app/health/ProxySettingsDefaults.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

// Takes the backup preferences through three stages: sanitized() as a pure table, apply() through
// a LiveBackupPreferencesStore into real UserDefaults and a recording owner, and
// currentPreferences() back out of the same two. RecordingOwners logs each setter and the login
// refresh as text in one vector, so a test can compare the order across owners. The fixture also
// counts proxy-settings notices, and both of its helpers drain the virtual executor before they
// return, so calls and counts have settled when a test looks at them.
struct RecordingOwners final : BackupPreferenceOwners {
    std::vector<std::string> calls;
    bool atLogin = false, wifi = true;
    std::string url = "http://t.example/204";
    asio::awaitable<bool> launchAtLogin() override {
        // Logged, unlike the other two reads, so a test can check that reading the preferences
        // asks for the login state exactly once.
        calls.push_back("refresh");
        co_return atLogin;
    }
    asio::awaitable<void> setLaunchAtLogin(bool enabled) override {
        calls.push_back(std::string("login ") + (enabled ? "on" : "off"));
        co_return;
    }
    bool switchConfigurationsAutomatically() override { return wifi; }
    void setSwitchConfigurationsAutomatically(bool enabled) override { calls.push_back(std::string("wifi ") + (enabled ? "on" : "off")); }
    std::string latencyTestURL() override { return url; }
    void setLatencyTestURL(const std::string& u) override { calls.push_back("url " + u); }
    void applyAppearance(const std::string& name) override { calls.push_back("appearance " + name); }
    void applyLanguage(const std::string& name) override { calls.push_back("language " + name); }
};

struct PreferencesTest : ::testing::Test {
    testsupport::TempDir dir;
    // Backed by a file in the test's own folder. Members are built from top to bottom, so dir has
    // to come before this one, and defaults and owners before store.
    platform::defaults::UserDefaults defaults{dir.file("defaults.json")};
    RecordingOwners owners;
    LiveBackupPreferencesStore store{defaults, owners};
    platform::runtime::testing::VirtualTimeExecutor vt;
    int notices = 0;
    // Delivered on vt, so notices moves only while a test runs that executor. Declared last, it is
    // destroyed first, before the counter its callback writes to.
    platform::runtime::NotificationCenter::Observation watch = platform::runtime::NotificationCenter::defaultCenter().addObserver(
        ProxySettingsDefaults::didChangeNotification, vt.executor(), [this](const auto&) { ++notices; });

    // The coroutine captures p and done by reference, which holds because the drain finishes it
    // before this returns. The ASSERT leaves only this helper, not the calling test.
    void apply(const ConfigBackup::Preferences& p) {
        bool done = false;
        platform::runtime::Task<>::spawn(vt.executor(), [&]() -> asio::awaitable<void> {
            co_await store.apply(p);
            done = true;
        });
        vt.runUntilIdle();
        ASSERT_TRUE(done);
    }
    // The read has to finish within the one drain: the coroutine fills out, and it is unwrapped
    // right after.
    ConfigBackup::Preferences current() {
        std::optional<ConfigBackup::Preferences> out;
        platform::runtime::Task<>::spawn(vt.executor(), [&]() -> asio::awaitable<void> { out = co_await store.currentPreferences(); });
        vt.runUntilIdle();
        return *out;
    }
};

TEST(BackupPreferencesSanitized, KeepsOnlyWhatCanBeApplied) {
    struct Row {
        ConfigBackup::Preferences in;
        ConfigBackup::Preferences out;
    };
    using P = ConfigBackup::Preferences;
    const std::vector<Row> rows = {
        {P{.appearance = "Dark"}, P{}},
        {P{.appearance = "dark", .language = "zh-Hans"}, P{.appearance = "dark", .language = "zh-Hans"}},
        {P{.language = "fr"}, P{}},
        {P{.latencyTestURL = " \n\t "}, P{}},
        {P{.latencyTestURL = " http://u "}, P{.latencyTestURL = " http://u "}},
        {P{.alwaysRealIPDomains = ""}, P{}},
        {P{.alwaysRealIPDomains = "   "}, P{}},
        {P{.alwaysRealIPDomains = "bank.example.com, .example"}, P{}},
        {P{.alwaysRealIPDomains = "bank.example.com"}, P{.alwaysRealIPDomains = "bank.example.com"}},
        {P{.launchAtLogin = true, .startProxyOnLaunch = false, .switchConfigurationsAutomatically = true,
           .interruptsConnectionsOnGroupSwitch = false},
         P{.launchAtLogin = true, .startProxyOnLaunch = false, .switchConfigurationsAutomatically = true,
           .interruptsConnectionsOnGroupSwitch = false}},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].in.sanitized(), rows[i].out) << "row " << i;
}

TEST_F(PreferencesTest, AppliesEachPresentFieldInOrderWithTheLoginItemLast) {
    apply({.appearance = "dark", .language = "en", .launchAtLogin = true, .startProxyOnLaunch = true,
           .switchConfigurationsAutomatically = false, .latencyTestURL = "http://x/", .alwaysRealIPDomains = "a.example.com",
           .interruptsConnectionsOnGroupSwitch = false});
    // startProxyOnLaunch makes no owner call and shows up below as a stored default instead. The
    // login item comes last although it is the third field given.
    EXPECT_EQ(owners.calls, (std::vector<std::string>{"appearance dark", "language en", "wifi off", "url http://x/", "login on"}));
    EXPECT_EQ(defaults.string("appearance"), std::optional<std::string>("dark"));
    EXPECT_EQ(defaults.string("appLanguage"), std::optional<std::string>("en"));
    EXPECT_TRUE(defaults.boolForKey("autoStartExtension"));
    const ProxySettings settings = ProxySettingsDefaults::load(defaults);
    EXPECT_EQ(settings.alwaysRealIPDomains, std::optional<std::string>("a.example.com"));
    EXPECT_FALSE(settings.interruptsConnectionsOnGroupSwitch);
    EXPECT_EQ(notices, 2) << "one save, and one notice, for each carried proxy-settings field";

    notices = 0;
    apply({.interruptsConnectionsOnGroupSwitch = true});
    EXPECT_EQ(notices, 1);
}

TEST_F(PreferencesTest, NothingCarriedChangesNothingAndUnknownNamesAreSkipped) {
    // Neither value went through sanitized(), so the second call shows that apply() itself passes
    // over names it does not know.
    apply({});
    apply({.appearance = "Dark", .language = "fr"});
    EXPECT_TRUE(owners.calls.empty());
    EXPECT_EQ(notices, 0);
    EXPECT_FALSE(defaults.string("appearance"));
    EXPECT_FALSE(defaults.string("appLanguage"));
}

TEST_F(PreferencesTest, TheCurrentPreferencesOfAFreshUser) {
    // With nothing stored, both names read as "system" and not as absent, while
    // alwaysRealIPDomains stays unset. The switch and the URL are what the owners answer.
    const ConfigBackup::Preferences p = current();
    EXPECT_EQ(owners.calls, std::vector<std::string>{"refresh"});
    EXPECT_EQ(p, (ConfigBackup::Preferences{.appearance = "system", .language = "system", .launchAtLogin = false,
                                            .startProxyOnLaunch = false, .switchConfigurationsAutomatically = true,
                                            .latencyTestURL = "http://t.example/204",
                                            .interruptsConnectionsOnGroupSwitch = true}));
    defaults.set("appearance", "light");
    defaults.set("appLanguage", "zh-Hans");
    EXPECT_EQ(current().appearance, std::optional<std::string>("light"));
    EXPECT_EQ(current().language, std::optional<std::string>("zh-Hans"));
}

} // namespace
} // namespace muvelo
