// The root view's branches: undecided, the wizard or the pages, and the answers to a store that did not
// open at launch, on Qt's offscreen platform with the launch's slot and services of the test's own.
#include "app/activity/ActivityLogger.h"
#include "tests/support/ActivityLogSupport.h"
#include "app/window/RootView.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/QtApplication.h"
#include "tests/support/QtWaits.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <fstream>
#include <stdexcept>

namespace muvelo {
namespace {

using Outcome = PersistenceStack::Outcome;
using platform::runtime::Seconds;
using testsupport::eventuallyProcessingEvents;

// Shows RootView in a window over fake services that write what they are asked into this fixture,
// then checks its content, alerts and records. A test sets switches such as hasOutbounds or
// restoreFails, may fill the recovery slot with recover(), and calls window(). The slot has to be
// filled first, because the view takes it when it opens. The test then clicks alert buttons and
// compares the recorded lists. Work done in coroutines, such as the push and the quit, is recorded
// once the virtual executor has run it. The last test uses no fixture and covers the lookup of the
// main window.
struct Root : ::testing::Test {
    void SetUp() override {
        testsupport::qtApplication();
        // The slot is static state reached through PersistenceStack, so a recovery left by an
        // earlier test would otherwise raise an alert here.
        PersistenceStack::pendingRecovery().reset();
        testsupport::freshActivityLog(logger);
        snapshotFile = dir.file("snapshot.json");
        otherFile = dir.file("older.json");
        // The fake readSnapshot does not parse these files, but they have to exist: in the alert
        // test a path with no file behind it is not read at all.
        std::ofstream(snapshotFile) << "{}";
        std::ofstream(otherFile) << "{}";
    }
    void TearDown() override {
        // Runs whatever still waits on the virtual clock while the fixture is alive; the services
        // hold plain references to it, so work left for later would reach members already
        // destroyed.
        vt.advance(Seconds(30));
        PersistenceStack::pendingRecovery().reset();
    }

    // The services, recorded on the fixture.
    struct RecordedServices final : RootViewServices {
        // A reference, not ownership: the view may share the services, but the fixture has to
        // outlive them both.
        Root& test;
        explicit RecordedServices(Root& test) : test(test) {}
        // Plain pages, no crash notice, What's New over the fixture's seen features.
        struct Pages final : MainWindowServices {
            Root& test;
            explicit Pages(Root& test) : test(test) {}
            // The label has no parent when it is returned, so the caller has to take it over.
            QWidget* makePage(NavigationItem, AppNavigation&) override { return new QLabel("page"); }
            SidebarPages sidebarPages() override { return SidebarPages{}; }
            void recordPage(NavigationItem) override {}
            bool takePendingCrashNotice() override { return false; }
            asio::awaitable<void> presentCrashNotice(AppNavigation&) override { co_return; }
            void reportBug(AppNavigation&) override {}
            SeenFeatureDefaults& whatsNewDefaults() override { return test.seen; }
        };
        std::shared_ptr<MainWindowServices> pages() override { return std::make_shared<Pages>(test); }
        bool hasOutbounds() override { return test.hasOutbounds; }
        bool hasRules() override { return false; }
        // Records the inputs before answering, so a test can count decisions as well as read them.
        // With outbounds and no rules it notes "outbounds" and returns false, which gives the
        // pages; with neither it notes "none" and returns true, which gives the wizard.
        bool shouldShowOnboarding(bool outbounds, bool rules) override {
            test.decisions.push_back(std::string(outbounds ? "outbounds" : "none") + (rules ? "+rules" : ""));
            return !outbounds && !rules;
        }
        // Keeps the callback that ends the wizard, so a test can finish onboarding by calling
        // finishOnboarding() without any real wizard steps.
        QWidget* makeOnboarding(std::function<void()> done) override {
            test.finishOnboarding = std::move(done);
            return new QLabel("wizard");
        }
        // The path is recorded before the readable check, so an attempt on an unreadable snapshot
        // shows up in the list too. A readable one reports 3 proxies and 0 rules, the counts the
        // alert's text must repeat.
        std::optional<Snapshot> readSnapshot(const std::string& path) override {
            test.read.push_back(path);
            if (!test.snapshotReadable) return std::nullopt;
            return Snapshot{Date::fromTimeIntervalSince1970(1735787045), 3, 0, {}};
        }
        // The counts differ on purpose from those in readSnapshot (2 proxies here, 3 there), so an
        // activity entry saying "2 proxies" can only have come from the result of the restore.
        Restored restore(const Snapshot&) override {
            if (test.restoreFails) throw std::runtime_error("the store refused the save");
            return {2, 1, 4, test.issues};
        }
        void refreshActiveConfiguration() override { test.calls.push_back("refresh"); }
        // The body of an asio coroutine starts when it is awaited, so "push" is recorded at that
        // point and not when the awaitable is made. The failure is thrown after the record and
        // reaches whoever awaits it.
        asio::awaitable<void> pushActiveConfiguration() override {
            test.calls.push_back("push");
            if (test.pushFails) throw std::runtime_error("the extension did not answer");
            co_return;
        }
        void releaseRecoveryHold(const std::string& answer) override { test.answers.push_back(answer); }
        asio::awaitable<void> quitAfterStoppingProxy() override {
            test.calls.push_back("quit");
            co_return;
        }
        void revealFiles(const std::vector<std::string>& files) override { test.revealed = files; }
        void askNotificationPermission() override { test.calls.push_back("permission"); }
    };
    std::shared_ptr<RootViewServices> services() { return std::make_shared<RecordedServices>(*this); }
    // The main window, owning its root view.
    std::unique_ptr<QWidget> window(RootView*& root) {
        auto main = std::make_unique<QWidget>();
        // RootView looks the main window up among the open ones, and this name is what sets it
        // apart from windows such as "settings" in the last test.
        main->setObjectName("main");
        root = new RootView(services(), logger, MainActor(vt.executor(), vt.clock()), main.get());
        main->resize(900, 700);
        main->show();
        root->show();
        return main;
    }
    // Call this before window(); a view that is already open has looked at the slot.
    void recover(Outcome outcome, std::optional<std::string> preserved, std::optional<std::string> restore) {
        PersistenceStack::pendingRecovery() = PersistenceStack::PendingRecovery{std::move(outcome), std::move(preserved), std::move(restore)};
    }
    // Keeps the order that alert.buttons() gives, which the expected lists and the click on the
    // last button both depend on.
    static std::vector<std::string> buttons(QMessageBox& alert) {
        std::vector<std::string> titles;
        for (QAbstractButton* button : alert.buttons()) titles.push_back(button->text().toStdString());
        return titles;
    }
    // Matches the exact title and gives nullptr when no button has it.
    static QAbstractButton* button(QMessageBox& alert, const char* title) {
        for (QAbstractButton* b : alert.buttons()) {
            if (b->text() == title) return b;
        }
        return nullptr;
    }
    // Joins each entry as "title: details"; an entry without details ends after the colon and the
    // space.
    std::vector<std::string> activity() const {
        std::vector<std::string> all;
        for (const auto& e : logger.entries()) all.push_back(e.title + ": " + e.details.value_or(""));
        return all;
    }

    // Reports the four feature ids as seen whatever key is asked for, so the pages have no
    // introduction of their own to put over the alerts, and drops what is written.
    struct Seen : SeenFeatureDefaults {
        std::optional<std::vector<std::string>> stringArray(const std::string&) const override { return std::vector<std::string>{"discovery", "killSwitch", "traffic", "frontProxy"}; }
        bool boolValue(const std::string&) const override { return false; }
        void setStringArray(const std::string&, std::vector<std::string>) override {}
    } seen;
    // Time moves when a test advances it, so delays in the views take no real waiting.
    platform::runtime::testing::VirtualTimeExecutor vt;
    ActivityLogger logger;
    testsupport::TempDir dir;
    std::string snapshotFile;
    std::string otherFile;
    bool hasOutbounds = true;
    bool snapshotReadable = true;
    bool restoreFails = false;
    bool pushFails = false;
    // Handed back by restore() as the rules that need attention; empty unless a test fills it.
    std::vector<std::string> issues;
    std::vector<std::string> decisions;
    std::vector<std::string> read;
    std::vector<std::string> calls;
    std::vector<std::string> answers;
    std::vector<std::string> revealed;
    std::function<void()> finishOnboarding;
};

TEST_F(Root, WithoutARecoveryItDecidesOnceBetweenTheWizardAndThePages) {
    // Two windows are used in turn: the first with outbounds, which goes straight to the pages,
    // the second without, which starts in the wizard and moves on to the pages when that ends.
    RootView* root = nullptr;
    auto main = window(root);
    EXPECT_EQ(root->content(), RootView::Content::pages);
    EXPECT_EQ(decisions, std::vector<std::string>{"outbounds"});
    EXPECT_EQ(calls, std::vector<std::string>{"permission"});
    EXPECT_EQ(root->recoveryAlert(), nullptr);
    ASSERT_NE(root->pages(), nullptr);
    // Hiding and showing again sends the view a second show event, which must not make it decide
    // again.
    root->hide();
    root->show();
    EXPECT_EQ(decisions.size(), 1u) << "the decision is made once per root view";

    hasOutbounds = false;
    // Drops the first window's "permission", which would otherwise hide whether the wizard asked
    // for it.
    calls.clear();
    RootView* fresh = nullptr;
    auto second = window(fresh);
    EXPECT_EQ(fresh->content(), RootView::Content::onboarding);
    EXPECT_TRUE(calls.empty()) << "no permission is asked while the wizard shows";
    second->setGeometry(100, 100, 600, 600);
    ASSERT_TRUE(finishOnboarding);
    // Both windows carry the name "main". With the first one gone, the lookup that enlarges the
    // window after the wizard can find no other than the second.
    main.reset();
    finishOnboarding();
    EXPECT_EQ(fresh->content(), RootView::Content::pages);
    // Waits with events running, as the new size need not be there when finishOnboarding()
    // returns. The 600 by 600 window grows in both directions.
    ASSERT_TRUE(eventuallyProcessingEvents([&] { return second->size() == QSize(980, 646); })) << "enlarged to the default size";

    // About its centre (on a window the platform does not place).
    QWidget small;
    small.setGeometry(100, 100, 600, 600);
    RootView::growMainWindow(small);
    // The centre stays where it was, at (400, 400): 400 - 980/2 = -90 and 400 - 646/2 = 77. The
    // left edge may go below zero, since the result is not fitted to the screen.
    EXPECT_EQ(small.geometry(), QRect(-90, 77, 980, 646));
    QWidget big;
    big.setGeometry(10, 10, 1000, 700);
    RootView::growMainWindow(big);
    // Larger than 980 by 646 in both directions, so it is neither shrunk nor moved.
    EXPECT_EQ(big.geometry(), QRect(10, 10, 1000, 700));
}

// Opens a new window for each row, compares the alert's buttons and the snapshot paths tried, then
// clicks the last button. Answers pile up over the whole loop and are compared at the end in the
// order of the rows.
TEST_F(Root, TheAlertFollowsTheOutcomeAndTheSnapshot) {
    struct Case {
        const char* name;
        Outcome outcome;
        std::optional<std::string> preserved;
        std::optional<std::string> restore;
        bool readable;
        std::vector<std::string> buttons;
        // The paths passed to readSnapshot. When both paths are given, as in "a snapshot", the
        // restore path is read and the preserved one is left alone; with no restore path the
        // preserved one is used. The missing file leads to no read.
        std::vector<std::string> read;
    };
    // Just a path: no file is created there, and the alert still offers to show it in the last
    // row.
    const std::string backup = dir.file("Configuration.store.broken");
    const Case cases[] = {
        {"in memory", Outcome::memory("disk full"), std::nullopt, snapshotFile, true, {"Quit Muvelo"}, {snapshotFile}},
        {"in memory, the store kept", Outcome::memoryKeepingStore("attempt to write a readonly database"), std::nullopt,
         snapshotFile, true, {"Quit Muvelo", "Continue in Memory"}, {snapshotFile}},
        {"in memory on a copy of the store", Outcome::memoryCopyingStore("its folder or file is read-only"), std::nullopt,
         snapshotFile, true, {"Quit Muvelo", "Continue in Memory"}, {snapshotFile}},
        {"a snapshot", Outcome::recovered(backup, "damaged"), otherFile, snapshotFile, true,
         {"Restore from Snapshot", "Cancel"}, {snapshotFile}},
        {"the preserved one", Outcome::recovered(std::nullopt, "damaged"), otherFile, std::nullopt, true,
         {"Restore from Snapshot", "Cancel"}, {otherFile}},
        {"replaced, none readable", Outcome::replaced({}), std::nullopt, snapshotFile, false, {"Continue"}, {snapshotFile}},
        {"fresh, nothing set aside", Outcome::recovered(std::nullopt, "damaged"), std::nullopt, dir.file("missing.json"), true,
         {"Continue"}, {}},
        {"fresh, both set aside", Outcome::recovered(backup, "damaged"), otherFile, std::nullopt, false,
         {"Show Files in File Manager", "Continue"}, {otherFile}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per row, unlike answers and calls, because each row has its own expected reads.
        read.clear();
        snapshotReadable = c.readable;
        recover(c.outcome, c.preserved, c.restore);
        RootView* root = nullptr;
        auto main = window(root);
        // The alert is not expected at once after show(); the wait also stops the test before the
        // lines below use a null pointer.
        ASSERT_TRUE(eventuallyProcessingEvents([&] { return root->recoveryAlert() != nullptr; }));
        EXPECT_EQ(buttons(*root->recoveryAlert()), c.buttons);
        EXPECT_EQ(read, c.read);
        EXPECT_FALSE(PersistenceStack::pendingRecovery()) << "the launch's slot is emptied when taken";
        EXPECT_TRUE(root->pages()->whatsNew() == std::nullopt);
        // Rows that offer a restore must name the snapshot's date and counts. The date goes
        // through the view's own formatter, so the check does not depend on the locale or time
        // zone of the machine.
        if (c.buttons.front() == "Restore from Snapshot") {
            EXPECT_EQ(root->recoveryAlert()->informativeText(),
                      "Found a snapshot from " + RootView::snapshotDateText(Date::fromTimeIntervalSince1970(1735787045)) +
                          " with 3 proxies and 0 rules. Restore from it?");
        }
        if (c.outcome.storeCopied) {
            EXPECT_EQ(root->recoveryAlert()->informativeText(),
                      "Muvelo cannot save to its configuration store (its folder or file is read-only). The store is left "
                      "as it is; this launch runs with a copy of its configuration in memory, and no change is kept. Quit, "
                      "make the store's folder writable, then open Muvelo again.")
                << "the cause, and that the app runs on a copy in memory";
        } else if (c.outcome.storeKept) {
            EXPECT_TRUE(root->recoveryAlert()->informativeText().startsWith(
                "Muvelo could not open its configuration store (attempt to write a readonly database). The store is left "
                "as it is;"))
                << "the cause, and that the app runs in memory";
        }
        // The last button is the one that changes least: Cancel or a continue where there is one.
        // In the first row it is the quit button, the sole choice.
        root->recoveryAlert()->buttons().back()->click();
        // Checked without running events in between, so the alert has to be let go within the
        // click itself.
        EXPECT_EQ(root->recoveryAlert(), nullptr);
    }
    // The quit is a coroutine on the virtual executor, so "quit" is not sure to be in calls until
    // this has run.
    vt.runUntilIdle();
    // Eight answers for eight rows. The quit in the first row counts as "dismissed", the two
    // Cancel clicks as "declined the restore", and the other five as continuing without one.
    EXPECT_EQ(answers, (std::vector<std::string>{"dismissed", "continued without a restore", "continued without a restore",
                                                 "declined the restore", "declined the restore",
                                                 "continued without a restore", "continued without a restore",
                                                 "continued without a restore"}));
    EXPECT_EQ(calls.front(), "permission");
    EXPECT_NE(std::find(calls.begin(), calls.end(), "quit"), calls.end());

    // A later root view of the same launch shows no alert.
    RootView* later = nullptr;
    auto again = window(later);
    // An absent alert proves nothing until the events that could have opened it have run.
    ASSERT_TRUE(testsupport::queuedEventsHaveRun()) << "what showing the view queued";
    EXPECT_EQ(later->recoveryAlert(), nullptr);
}

TEST_F(Root, ShowingTheFilesRevealsTheSetAsideStoreThenTheSnapshot) {
    const std::string backup = dir.file("Configuration.store.broken");
    // A readable snapshot would bring up the restore question instead of the button that shows the
    // files.
    snapshotReadable = false;
    recover(Outcome::recovered(backup, "damaged"), otherFile, std::nullopt);
    RootView* root = nullptr;
    auto main = window(root);
    ASSERT_TRUE(eventuallyProcessingEvents([&] { return root->recoveryAlert() != nullptr; }));
    button(*root->recoveryAlert(), "Show Files in File Manager")->click();
    // The order matters: the store set aside comes first, then the snapshot. Both records are made
    // within the click, with no run of the executor.
    EXPECT_EQ(revealed, (std::vector<std::string>{backup, otherFile}));
    EXPECT_EQ(answers, std::vector<std::string>{"showed the set-aside files"});
}

// The push is made to fail on purpose: the restore must still count as done, with its answer, its
// entry and its notice, while the push failure goes to the log alone.
TEST_F(Root, ARestoreRecordsRefreshesPushesAndListsRulesThatNeedAttention) {
    auto sink = std::make_shared<platform::log::testing::MemoryLogSink>();
    platform::log::testing::ScopedLogSink scoped(sink);
    issues = {"Rule \u201cMail\u201d was restored with an invalid Target Hosts entry: bad. Edit the rule to correct it."};
    pushFails = true;
    recover(Outcome::recovered(std::nullopt, "damaged"), std::nullopt, snapshotFile);
    RootView* root = nullptr;
    auto main = window(root);
    ASSERT_TRUE(eventuallyProcessingEvents([&] { return root->recoveryAlert() != nullptr; }));
    // Removes the "permission" recorded on opening, so the list below holds just what the restore
    // caused.
    calls.clear();
    button(*root->recoveryAlert(), "Restore from Snapshot")->click();
    // Lets the push coroutine run to its exception, which is then logged.
    vt.runUntilIdle();
    EXPECT_EQ(answers, std::vector<std::string>{"restored from the snapshot"});
    ASSERT_EQ(activity().size(), 1u);
    // The numbers 2, 1 and 4 come from restore() and the last 1 from the single text in issues.
    // The check stops before the snapshot's date, whose text varies.
    EXPECT_TRUE(activity()[0].starts_with("Configuration Restored from Snapshot: 2 proxies, 1 configurations, 4 rules, 1 invalid filters (snapshot from "))
        << activity()[0];
    EXPECT_EQ(calls, (std::vector<std::string>{"refresh", "push"}));
    EXPECT_EQ(sink->texts(), std::vector<std::string>{"Could not push the restored configuration to the extension: the extension did not answer"});
    ASSERT_TRUE(eventuallyProcessingEvents([&] { return root->restoredRulesNotice() != nullptr; }));
    // The notice's lines are found by the object name "issue", so its heading and other labels are
    // not counted.
    auto lines = root->restoredRulesNotice()->findChildren<QLabel*>("issue");
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines[0]->text().toStdString(), issues[0]);
    EXPECT_EQ(root->restoredRulesNotice()->width(), 520);
    vt.advance(Seconds(1));
    EXPECT_FALSE(root->pages()->whatsNew()) << "the pages wait while the notice is open";
    root->restoredRulesNotice()->reject();
    // The notice is let go through the event loop after reject(), so the pointer is checked after
    // events have run.
    QApplication::processEvents();
    EXPECT_TRUE(root->restoredRulesNotice() == nullptr);
    EXPECT_TRUE(root->restoredRuleFilterIssues().empty()) << "a dismissal empties the list as Done does";

    // A failed restore: its entry, no refresh or push, and the hold hears that it failed, not that the
    // configuration was restored.
    testsupport::freshActivityLog(logger);
    answers.clear();
    calls.clear();
    restoreFails = true;
    recover(Outcome::recovered(std::nullopt, "damaged"), std::nullopt, snapshotFile);
    RootView* failing = nullptr;
    auto other = window(failing);
    ASSERT_TRUE(eventuallyProcessingEvents([&] { return failing->recoveryAlert() != nullptr; }));
    button(*failing->recoveryAlert(), "Restore from Snapshot")->click();
    EXPECT_EQ(activity(), std::vector<std::string>{"Configuration Restore Failed: the store refused the save"});
    EXPECT_EQ(answers, std::vector<std::string>{"the restore from the snapshot failed"});
    EXPECT_EQ(failing->recoveryAlert(), nullptr);
    // Counts "refresh" rather than expecting an empty list, because opening this second window may
    // record "permission" again.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "refresh"), 0);
    // The user is told why, and where the snapshot is to try again.
    ASSERT_NE(failing->restoreFailureAlert(), nullptr);
    EXPECT_EQ(failing->restoreFailureAlert()->text(), "Configuration Restore Failed");
    // The reason is the text of the exception thrown by restore(), and the path is the one put in
    // the recovery slot, so the user can find the file.
    EXPECT_EQ(failing->restoreFailureAlert()->informativeText().toStdString(),
              "Nothing was restored from the snapshot: the store refused the save.\nThe snapshot stays at " + snapshotFile +
                  ". To try again, import it with Import\u2026 under Configuration Backup in Settings.");
    failing->restoreFailureAlert()->close();
}

// Neither open window is named "main", so the action must be dropped and a single log line must
// list the windows there are.
TEST(RootViewWindowTest, WithoutAMainWindowTheActionIsDroppedAndTheWindowsAreNamed) {
    testsupport::qtApplication();
    auto sink = std::make_shared<platform::log::testing::MemoryLogSink>();
    platform::log::testing::ScopedLogSink scoped(sink);
    QWidget named;
    named.setObjectName("settings");
    named.show();
    QWidget unnamed;
    unnamed.show();
    bool ran = false;
    RootView::withMainWindow([&](QWidget&) { ran = true; });
    // Gives an action put off to the event loop its chance to run, so that ran staying false means
    // it was dropped and not just late.
    QApplication::processEvents();
    EXPECT_FALSE(ran);
    ASSERT_EQ(sink->texts().size(), 1u);
    EXPECT_TRUE(sink->texts()[0].starts_with("Main window not found by its scene id; windows: [")) << sink->texts()[0];
    EXPECT_NE(sink->texts()[0].find("\"settings\""), std::string::npos);
    // A window with an empty object name is still listed, as "(none)".
    EXPECT_NE(sink->texts()[0].find("\"(none)\""), std::string::npos);
}

} // namespace
} // namespace muvelo
