// The weekly full re-scan of app rules against an in-memory store: when it is due, which rules it
// walks, one save for every parent, and the date, the activity entry and the push only after a run
// that completed.
#include "app/rules/RuleRescanSchedule.h"
#include "platform/foundation/InternetDate.h"
#include "tests/support/ConfigurationTestSupport.h"
#include "tests/support/TempDir.h"

#include <filesystem>

namespace muvelo {
namespace {

using namespace configtest;

// Seconds in a day, because Date counts in seconds: an offset of 8 days is 8 * 86400 = 691200.
constexpr double rescanDay = 86400;

// Answers each bundle walk with the components the test lists for that bundle.
struct ListedBundles final : RuleRescanService {
    // Keyed by the parent's path. A path the test never listed yields an empty component list,
    // which stands for a walk that found nothing.
    std::map<std::string, std::vector<ComponentScanner::ScannedComponent>> bundles;
    std::vector<std::string> walked;
    explicit ListedBundles(const ComponentScanner& scanner) : RuleRescanService(scanner) {}
    // Replaces just the walk of the disk. The changes still go through the real applyChanges and
    // stay unsaved in the context, so the schedule decides when to save and the saves counter can
    // show one save for several parents.
    asio::awaitable<RuleRescanCounts> rescanUnsaved(AppRule parent, const std::vector<AppRule>& all, ModelContext& context,
                                                    Date now) override {
        walked.push_back(parent.appName());
        ComponentScanner::ScanResult scan;
        scan.appBundlePath = parent.appPath().value_or("");
        scan.components = bundles[scan.appBundlePath];
        co_return applyChanges(parent, scan, all, context, now);
    }
};

// Member order matters here: the temp folder comes before the defaults file inside it, and the
// schedule comes last because it is built from rescan, environment and defaults, which must exist
// first and outlive it.
struct RuleRescanWeekly : StoreFixture {
    testsupport::TempDir dir;
    platform::defaults::UserDefaults defaults{dir.file("defaults.json")};
    SignatureExtractor signatures{SignatureExtractor::Identities{}};
    ComponentScanner scanner{signatures, vt.executor()};
    ListedBundles rescan{scanner};
    std::vector<std::string> recorded;
    std::vector<ExtensionPush> pushes;
    int saves = 0;
    bool saveFails = false;
    // Day 100 after the reference date. Tests move it by hand, apart from the virtual-time
    // executor, and the largest offset used, 30 days back, still gives a positive date.
    Date clock{100 * rescanDay};

    struct Recorded final : EditingEnvironment {
        RuleRescanWeekly& test;
        explicit Recorded(RuleRescanWeekly& test) : test(test) {}
        void save(ModelContext& context) override {
            // Counted before the throw, so a failed attempt shows up as saves == 1 with nothing
            // written.
            ++test.saves;
            if (test.saveFails) throw std::runtime_error("disk full");
            context.save();
        }
        void recordActivity(ActivityLogCategory, const std::string& title, const std::optional<std::string>& details) override {
            test.recorded.push_back(title + ": " + details.value_or("-"));
        }
        // Notes the push and returns a task that finishes without doing anything, so a run never
        // waits for a real extension.
        PushTask startPush(ExtensionPush push, ModelContext&) override {
            test.pushes.push_back(push);
            return PushTask::spawn(test.vt.executor(), []() -> asio::awaitable<void> { co_return; });
        }
        Date now() override { return test.clock; }
        void activeConfigurationEdited() override {}
    } environment{*this};
    RuleRescanSchedule schedule{rescan, environment, defaults};

    // Inserts without saving. A test calls context.save() itself, which bypasses the environment
    // and so leaves the saves counter at 0 for the run.
    AppRule rule(const std::string& name, std::optional<std::string> path, std::optional<UUID> parent = {}, AppType type = AppType::app) {
        AppRule::Values values;
        values.appName = name;
        values.bundleID = "org.example." + name;
        values.appPath = std::move(path);
        values.parentRuleID = parent;
        values.appType = type;
        values.proxyMode = ProxyMode::direct;
        return AppRule::insert(context, values);
    }
    std::string bundle(const std::string& name) {
        const std::string path = dir.file(name + ".app");
        std::filesystem::create_directories(path);
        return path;
    }
    static ComponentScanner::ScannedComponent component(const std::string& name, const std::string& path) {
        ComponentScanner::ScannedComponent found;
        found.id = path;
        // Uses the same identifier pattern as rule(), so a component and a child rule of the same
        // name would count as the same program.
        found.bundleID = "org.example." + name;
        found.name = name;
        found.path = path;
        found.type = ComponentScanner::ComponentType::helperApp;
        return found;
    }
    // Runs the schedule to its end: the task is held in a local while the executor works until
    // nothing is left, so the assertions that follow see the finished state.
    void run() {
        auto task = platform::runtime::Task<void>::spawn(vt.executor(), schedule.rescanIfDue(context));
        vt.runUntilIdle();
    }
    std::optional<std::string> stamp() const { return defaults.string(RuleRescanSchedule::lastRescanKey); }
    // Writes the stored date relative to the clock: with the clock at day 100, 8 stores day 92,
    // and -1 stores day 101, a date ahead.
    void stampDaysAgo(double days) {
        defaults.set(RuleRescanSchedule::lastRescanKey, internetdate::format(Date{clock.timeIntervalSinceReferenceDate - days * rescanDay}));
    }
};

TEST_F(RuleRescanWeekly, IsDueWithoutADateAndSevenDaysAfterTheLastButNotBeforeNorForADateAhead) {
    EXPECT_TRUE(schedule.isRescanDue(clock)) << "first launch";
    // A stored text that does not parse counts like no date at all, so a damaged value cannot stop
    // the re-scan for good.
    defaults.set(RuleRescanSchedule::lastRescanKey, "not a date");
    EXPECT_TRUE(schedule.isRescanDue(clock));
    struct Case {
        double daysAgo;
        bool due;
    };
    // The first case is one hour short of seven days (6 days 23 hours) and not due, while exactly
    // 7 is due, so the limit itself is included.
    for (const Case c : {Case{7 - 1.0 / 24, false}, Case{7, true}, Case{30, true}, Case{-1, false}, Case{0, false}}) {
        stampDaysAgo(c.daysAgo);
        EXPECT_EQ(schedule.isRescanDue(clock), c.due) << c.daysAgo;
    }
}

TEST_F(RuleRescanWeekly, WalksTopLevelAppsAndDesktopEntriesThatStillExistSavesOnceThenRecordsAndPushes) {
    const std::string editorPath = bundle("Editor");
    const std::string mailPath = bundle("Mail");
    const AppRule editor = rule("Editor", editorPath);
    const AppRule mail = rule("Mail", mailPath);
    // No such bundle is created on disk and the scan of Editor does not list it, which makes it
    // the one child to be removed.
    const AppRule gone = rule("GoneChild", editorPath + "/Contents/Gone.app", editor.id(), AppType::helperApp);
    rule("Missing", dir.file("Missing.app"));                      // its bundle was deleted: its children stay
    rule("Tool", std::string("/usr/bin/tool"), {}, AppType::cli);  // a lone program
    std::filesystem::create_directories(dir.file("Viewer"));
    dir.write("Viewer/viewer", "x");
    const std::string viewerPath = dir.file("viewer.desktop");
    dir.write("viewer.desktop", "[Desktop Entry]\nName=Viewer\nExec=" + dir.file("Viewer/viewer") + "\n");
    const AppRule viewer = rule("Viewer", viewerPath);             // an app by its desktop entry
    std::filesystem::create_directories(dir.file("Tools"));
    dir.write("Tools/one", "x");
    rule("Loose", dir.file("Tools/one"), {}, AppType::cli);        // a program by its file outside an installer's folder
    // Its folder really exists, so although the scan of Editor does not list it, it is not removed
    // and the removed count stays at 1.
    rule("Nested", bundle("Nested"), editor.id());                 // a child, not top level
    context.save();
    rescan.bundles[editorPath] = {component("Helper", editorPath + "/Contents/Helper.app")};
    rescan.bundles[mailPath] = {component("Composer", mailPath + "/Contents/Composer.app")};
    rescan.bundles[viewerPath] = {component("Renderer", dir.file("Viewer/renderer"))};
    stampDaysAgo(8);

    run();

    // Missing, Tool, Loose and Nested are absent: a bundle that is gone, two lone programs and a
    // child are not walked as parents.
    EXPECT_EQ(rescan.walked, (std::vector<std::string>{"Editor", "Mail", "Viewer"}));
    EXPECT_EQ(AppRule::fetchChildren(context, viewer.id()).size(), 1u);
    EXPECT_TRUE(gone.isDeleted());
    EXPECT_EQ(AppRule::fetchChildren(context, mail.id()).size(), 1u);
    EXPECT_EQ(saves, 1) << "one save for every parent";
    // The counts are sums over the three parents: Helper, Composer and Renderer were added, one to
    // each, and GoneChild was removed from Editor.
    EXPECT_EQ(recorded, (std::vector<std::string>{"Rules Auto-Updated: 3 apps scanned, 3 added, 1 removed"}));
    EXPECT_EQ(pushes, (std::vector<ExtensionPush>{ExtensionPush::rules()}));
    EXPECT_EQ(stamp(), internetdate::format(clock));

    // Within the week nothing is walked again.
    clock = Date{clock.timeIntervalSinceReferenceDate + 6 * rescanDay};
    run();
    // The run above stored the date at the old clock, so it is six days old now and the list keeps
    // its three earlier entries.
    EXPECT_EQ(rescan.walked.size(), 3u);
}

TEST_F(RuleRescanWeekly, ARunWithNothingToDoStoresTheDateAndAFailedSaveDoesNot) {
    // No app rules at all: the date moves on, nothing is saved, recorded or pushed.
    run();
    EXPECT_EQ(stamp(), internetdate::format(clock));
    EXPECT_EQ(saves, 0);

    // Rules but no changes: the same.
    const std::string editorPath = bundle("Editor");
    rule("Editor", editorPath);
    context.save();
    // The first run stored today's date, so the stamp has to be put back seven days or the next
    // run would not be due and would prove nothing.
    stampDaysAgo(7);
    run();
    EXPECT_EQ(stamp(), internetdate::format(clock));
    EXPECT_EQ(saves, 0);
    EXPECT_TRUE(recorded.empty());
    EXPECT_TRUE(pushes.empty());

    // A failed save rolls every insertion back and leaves the date, so the next launch tries again.
    rescan.bundles[editorPath] = {component("Helper", editorPath + "/Contents/Helper.app")};
    stampDaysAgo(7);
    // Day 93, the value that must survive. Comparing with it shows that the failed run did not
    // touch the date, not merely that some date is there.
    const auto before = stamp();
    saveFails = true;
    run();
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(stamp(), before);
    EXPECT_FALSE(context.hasChanges());
    // Editor alone remains: the Helper child inserted before the failing save is gone again and no
    // pending change is left for a later save to pick up.
    EXPECT_EQ(AppRule::fetchAll(context).size(), 1u);
    EXPECT_TRUE(recorded.empty());
    EXPECT_TRUE(pushes.empty());
}

} // namespace
} // namespace muvelo
