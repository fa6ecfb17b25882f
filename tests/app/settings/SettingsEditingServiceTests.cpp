#include "app/health/ProxySettingsDefaults.h"
#include "app/settings/LiveSettingsEnvironment.h"
#include "app/settings/SettingsPush.h"
#include "app/settings/SettingsViewModel.h"
#include "app/settings/UpdaterService.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/app/settings/SettingsTestSupport.h"

#include <QCoreApplication>

namespace muvelo::settingstest {
namespace {

class RecordingAppearance : public AppearanceApplier {
public:
    std::vector<AppearanceMode> applied;
    void apply(AppearanceMode mode) override { applied.push_back(mode); }
};

class QuietNotices : public UpdateNoticeSink {
public:
    // One list for the three methods, so a test can check the order of calls between them.
    std::vector<std::string> calls;
    void postUpdateAvailable(const std::string& version) override { calls.push_back("post " + version); }
    void withdrawUpdateAvailable() override { calls.push_back("withdraw"); }
    void allowTermination() override { calls.push_back("allowTermination"); }
};

// Refuses what the real list refuses first: an entry with a leading dot.
class LeadingDotCheck : public AlwaysRealIPCheck {
public:
    // Absent and empty texts pass before front() is reached, because front() on an empty view is
    // undefined. The sentence is fixed and does not quote the text it was given.
    void check(std::optional<std::string_view> text) override {
        if (text && !text->empty() && text->front() == '.') throw Error("\".example\" is not a domain");
    }
};

// Members are built in the order written and torn down in reverse, and the later ones take the
// earlier ones: the defaults need the folder's path, the push its client, the environment the six
// before it, and the service the environment. Moving a member up can hand out an object that is
// not built yet.
struct SettingsServiceFixture : ::testing::Test {
    TemporaryFolder folder;
    platform::runtime::testing::VirtualTimeExecutor vt;
    platform::defaults::UserDefaults defaults{folder.path + "/defaults.json"};
    FakeSettingsPushClient client;
    SettingsPush push{client};
    ListActivity activity;
    RecordingAppearance appearance;
    QuietNotices notices;
    UpdaterService updater{defaults, notices};
    LeadingDotCheck check;
    LiveSettingsEnvironment environment{{defaults, push, activity, appearance, updater, check}};
    SettingsEditingService service{environment};

    ProxySettings stored() { return ProxySettingsDefaults::load(defaults); }
};

TEST_F(SettingsServiceFixture, UpdateSwitchesRecordOnlyRealChangesWithTheirOrigin) {
    // Checking is off in fresh defaults, so switching it off changes nothing and leaves no
    // activity line.
    EXPECT_FALSE(service.setChecksForUpdates(false, ChangeOrigin::window));
    EXPECT_TRUE(service.setDownloadsUpdates(true, ChangeOrigin::menuBar));
    // The origin differs from the call before but the value does not, and the value alone decides.
    EXPECT_FALSE(service.setDownloadsUpdates(true, ChangeOrigin::window));
    EXPECT_TRUE(service.setChecksForUpdates(true, ChangeOrigin::window));
    EXPECT_TRUE(updater.automaticallyDownloadsUpdates());
    // Lines stand in the order of the calls. A change from the menu bar carries its origin as
    // details, one from the window has none and shows "-".
    EXPECT_EQ(activity.lines, (std::vector<std::string>{"info settings Auto-download Updates Enabled: via Menu Bar",
                                                        "info settings Auto-check Updates Enabled: -"}));
}

TEST_F(SettingsServiceFixture, AppearanceIsStoredAppliedAndRecordedFromOldToNew) {
    // System is the value of fresh defaults, so this is no change: it is neither applied nor
    // recorded below.
    EXPECT_FALSE(service.setAppearance(AppearanceMode::system, ChangeOrigin::window));
    EXPECT_TRUE(service.setAppearance(AppearanceMode::dark, ChangeOrigin::window));
    EXPECT_TRUE(service.setAppearance(AppearanceMode::light, ChangeOrigin::automatic));
    EXPECT_EQ(defaults.string("appearance"), "light");
    EXPECT_EQ(appearance.applied, (std::vector<AppearanceMode>{AppearanceMode::dark, AppearanceMode::light}));
    // The old value comes from what was stored, so the second line starts at Dark. An automatic
    // change adds its origin at the end, a change from the window adds nothing.
    EXPECT_EQ(activity.lines, (std::vector<std::string>{
                                  "info settings Appearance Changed: System \u2192 Dark",
                                  "info settings Appearance Changed: Dark \u2192 Light, automatically"}));
}

TEST_F(SettingsServiceFixture, DomainListIsNormalisedValidatedStoredAndPushed) {
    // The rows run in order on the same defaults, so each starts from what the row before left.
    // The last field is a running total: it stays at 1 in the second row because nothing more was
    // sent.
    struct Row {
        std::optional<std::string> text;
        bool changed;
        std::optional<std::string> storedAfter;
        std::size_t sentAfter;
    };
    const std::vector<Row> rows{
        {"  a.example\nb.example \n", true, "a.example\nb.example", 1},
        {"a.example\nb.example", false, "a.example\nb.example", 1}, // only the blanks around differ
        {" \n\t ", true, std::nullopt, 2},                          // only blanks: cleared
        {std::nullopt, false, std::nullopt, 2},
    };
    for (const Row& row : rows) {
        // For the first row the blanks around the text go and the line break between the two
        // domains stays, which makes the second row's text equal to the stored one.
        EXPECT_EQ(runToEnd(vt, service.setAlwaysRealIPDomains(row.text, ChangeOrigin::window)), row.changed);
        EXPECT_EQ(stored().alwaysRealIPDomains, row.storedAfter);
        EXPECT_EQ(client.sent.size(), row.sentAfter);
    }
    // Four rows give two lines, one for each row that changed something; a cleared list is written
    // as "(none)".
    EXPECT_EQ(activity.lines,
              (std::vector<std::string>{"info settings Always Real IP Domains Changed: a.example\nb.example",
                                        "info settings Always Real IP Domains Changed: (none)"}));
}

TEST_F(SettingsServiceFixture, RefusedListKeepsTheStoredOne) {
    // Leaves a stored list and one push behind, against which the refusal is measured.
    runToEnd(vt, service.setAlwaysRealIPDomains("kept.example", ChangeOrigin::window));
    try {
        runToEnd(vt, service.setAlwaysRealIPDomains(".example", ChangeOrigin::window));
        FAIL() << "a leading dot was taken";
    } catch (const SettingsEditingFailure& failure) {
        EXPECT_EQ(failure.kind, SettingsEditingFailure::Kind::invalidAlwaysRealIP);
        // The sentence of the check is passed on as it is, so the user reads the reason and not a
        // general failure.
        EXPECT_EQ(failure.message, "\".example\" is not a domain");
    }
    // The check comes before the store and the push, so a refused text touches neither.
    EXPECT_EQ(stored().alwaysRealIPDomains, "kept.example");
    EXPECT_EQ(client.sent.size(), 1u);
}

TEST_F(SettingsServiceFixture, WithTheExtensionStoppedTheChangeIsStoredButNotSent) {
    client.current.running = false;
    EXPECT_TRUE(runToEnd(vt, service.setAlwaysRealIPDomains("a.example", ChangeOrigin::window)));
    runToEnd(vt, service.setInterruptsConnectionsOnGroupSwitch(false));
    EXPECT_TRUE(client.sent.empty());
    // A push left out because the extension is stopped is not a failed one, so nothing is marked
    // for sending again.
    EXPECT_FALSE(push.hasPending());
    EXPECT_FALSE(stored().interruptsConnectionsOnGroupSwitch);
    EXPECT_EQ(activity.lines.back(), "info settings Close Connections When Switching a Group: Off");
}

// A push the running extension did not take is reported, and the settings stored by then are sent
// again the next time the extension takes pushes.
TEST_F(SettingsServiceFixture, FailedPushIsReportedAndSentAgainWhenTheExtensionNextTakesPushes) {
    // Makes one push fail. The failed attempt is still listed in client.sent, which is why the
    // count is 1 below before any push has got through.
    client.failuresLeft = 1;
    try {
        runToEnd(vt, service.setAlwaysRealIPDomains("a.example", ChangeOrigin::window));
        FAIL() << "the failed push was not reported";
    } catch (const SettingsEditingFailure& failure) {
        EXPECT_EQ(failure.kind, SettingsEditingFailure::Kind::pushFailed);
        EXPECT_EQ(failure.message, IPCError(IPCError::Case::timeout).description());
    }
    // A failed push does not undo the save: the setting stays stored and its activity line stays
    // too, although the caller sees an exception.
    EXPECT_EQ(stored().alwaysRealIPDomains, "a.example");
    EXPECT_EQ(activity.lines.size(), 1u);
    EXPECT_TRUE(push.hasPending());

    client.current.running = false;
    // The pending mark survives this call, since the next one, with the extension running, does
    // send.
    runToEnd(vt, push.resendPending(stored()));
    EXPECT_EQ(client.sent.size(), 1u); // not while it takes no pushes

    client.current.running = true;
    runToEnd(vt, push.resendPending(stored()));
    ASSERT_EQ(client.sent.size(), 2u);
    EXPECT_EQ(client.sent.back().alwaysRealIPDomains, "a.example");
    EXPECT_FALSE(push.hasPending());
    // The successful send cleared the mark, so a further call has nothing to do.
    runToEnd(vt, push.resendPending(stored()));
    EXPECT_EQ(client.sent.size(), 2u); // once
}

TEST_F(SettingsServiceFixture, ViewModelSignalsOnlyRealChanges) {
    SettingsViewModel model(environment, defaults, MainActor(vt.executor(), vt.clock()));
    // The defaults file is still empty, so the model starts from the default settings.
    EXPECT_EQ(model.settings(), ProxySettings::defaultSettings());
    int changes = 0;
    QObject::connect(&model, &SettingsViewModel::settingsChanged, [&] { ++changes; });
    model.setSettings(model.settings());
    EXPECT_EQ(changes, 0);
    ProxySettings changed = model.settings();
    // Flips the value instead of naming one, so the settings differ whatever the default is.
    changed.interruptsConnectionsOnGroupSwitch = !changed.interruptsConnectionsOnGroupSwitch;
    model.setSettings(changed);
    EXPECT_EQ(changes, 1);
    ProxySettingsDefaults::save(changed, defaults);
    // The defaults now hold what the model already has. The reload finds equal settings and stays
    // silent, so a save does not echo as a second signal.
    model.reload();
    EXPECT_EQ(changes, 1);
}

TEST_F(SettingsServiceFixture, UpdaterTurnsAnUnshownUpdateIntoANoticeUntilAttention) {
    EXPECT_TRUE(updater.shouldShowScheduledUpdate(true));
    EXPECT_FALSE(updater.shouldShowScheduledUpdate(false));
    EXPECT_FALSE(updater.canCheckForUpdates());
    // The update is shown to the user directly, so there is no notice to post and no version is
    // kept as pending.
    updater.willShowUpdate(true, "2.0");
    EXPECT_FALSE(updater.pendingUpdateVersion());
    updater.willShowUpdate(false, "2.0");
    EXPECT_EQ(updater.pendingUpdateVersion(), "2.0");
    // Attention clears the pending version and withdraws the notice, the first "withdraw" in the
    // list below.
    updater.didGiveUpdateAttention();
    EXPECT_FALSE(updater.pendingUpdateVersion());
    updater.willShowUpdate(false, "2.1");
    // The end of a session withdraws a notice as well, even if the user never looked at the
    // update.
    updater.willFinishUpdateSession();
    updater.willRelaunchApplication();
    // Each posted version is followed by its withdrawal before the next is posted, and leave to
    // terminate comes last, from the relaunch.
    EXPECT_EQ(notices.calls,
              (std::vector<std::string>{"post 2.0", "withdraw", "post 2.1", "withdraw", "allowTermination"}));
}

} // namespace
} // namespace muvelo::settingstest

namespace muvelo::settingstest {
namespace {

TEST(CompiledAlwaysRealIPCheck, RefusesWhatMuveloCoreRefuses) {
    CompiledAlwaysRealIPCheck check;
    // Entries may stand on lines of their own, and a star is allowed as the leading label of a
    // domain.
    EXPECT_NO_THROW(check.check(std::string_view("a.example\n*.cdn.example")));
    EXPECT_NO_THROW(check.check(std::string_view("")));
    // A leading dot, an address in place of a domain, and a star with no domain after it are
    // refused.
    for (std::string_view bad : {".example", "10.0.0.1", "*"}) {
        EXPECT_THROW(check.check(bad), Error) << bad;
    }
}

} // namespace
} // namespace muvelo::settingstest
