// The install sheet offscreen: the page its readiness and the extension's state choose, the title and
// button fixed as it appears, the guard while installing, the automatic start held back, the approval
// watch, a sheet that closes by itself, failures shown and cleared, and a cancel that reports nothing.
#include "app/extension/ExtensionApprovalGuidance.h"
#include "app/killswitch/KillSwitchFilterSystem.h"
#include "app/killswitch/KillSwitchInstallSheet.h"
#include "app/killswitch/KillSwitchShortfallViews.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/QtApplication.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace muvelo {
namespace installsheettest {

using platform::runtime::Seconds;

// Shows the real install sheet over a scripted model and checks its widgets, the calls it makes
// and what it reports back. The sheet asks the model for readiness, extension state and filter
// state, and looks again when a test emits changed(), so fields are set first and the signal
// follows. Installs and approval watches are coroutines sleeping on the shared virtual clock,
// which lets a test stop halfway through one. The sheet refers to the model, so the sheet must go
// first and its tasks must end before the model is replaced. The last test covers the shortfall
// card, warning and mark without a sheet.
struct Model final : KillSwitchInstallSheetModel {
    explicit Model(platform::runtime::testing::VirtualTimeExecutor& vt) : vt(vt) {}
    platform::runtime::testing::VirtualTimeExecutor& vt;
    KillSwitchExtensionReadiness ready = KillSwitchExtensionReadiness::available;
    ExtensionState state = ExtensionState(ExtensionState::installed);
    // Empty means the filter has not been read yet, which the sheet treats like a filter still to
    // be installed.
    std::optional<KillSwitchFilterState> filterState;
    bool installing = false;
    AutoStartWatcher::Phase phase = AutoStartWatcher::Phase::watching;
    std::vector<std::string> stoodDown;
    // One entry for each watch started: the first interval, how long it applies, and the interval
    // after that, all in seconds.
    std::vector<std::array<double, 3>> approvalWatches;
    int approvalWatchesRunning = 0;
    int installs = 0, upgrades = 0, extensionInstalls = 0, systemHostInstalls = 0;
    // How long an install takes in virtual time, and whether it then fails.
    Seconds installTakes{5};
    bool installFails = false;
    int installsCompleted = 0;

    KillSwitchExtensionReadiness readiness() override { return ready; }
    ExtensionState extensionState() override { return state; }
    ExtensionApprovalStatus approvalStatus() override { return ExtensionApprovalStatus::awaitingApproval; }
    std::optional<KillSwitchFilterState> filter() override { return filterState; }
    bool isInstalling() override { return installing; }
    AutoStartWatcher::Phase autoStartPhase() override { return phase; }
    void standDownAutoStart(const std::string& reason) override {
        stoodDown.push_back(reason);
        // Moves the phase on as well as noting the reason. The sheet leaves a finalized watcher
        // alone, so looking again adds no second entry.
        phase = AutoStartWatcher::Phase::finalized;
    }
    asio::awaitable<void> watchApproval(Seconds every, Seconds span, Seconds thenEvery) override {
        approvalWatches.push_back({every.count(), span.count(), thenEvery.count()});
        ++approvalWatchesRunning;
        // Sleeps far longer than a test waits while its sheet is open, so the watch ends early
        // only by cancellation. The count below must drop in that case too, as that is how a test
        // sees the watch end with the sheet.
        co_await platform::runtime::sleepUnlessCancelled(Seconds(100000), platform::runtime::ClockKind::continuous, vt.clock());
        --approvalWatchesRunning;
    }
    void requestUpgrade() override { ++upgrades; }
    void requestInstall() override { ++extensionInstalls; }
    void requestSystemHostInstall() override { ++systemHostInstalls; }
    void openRecommendedSettings() override {}
    void openFilterSettings() override {}
    asio::awaitable<void> installOrConfirm() override {
        // Counted before the sleep, so a test can see that an install has begun while it is still
        // running.
        ++installs;
        // The coordinator's queued install runs to its end whatever happens to the sheet.
        co_await platform::runtime::sleepUnlessCancelled(installTakes, platform::runtime::ClockKind::continuous, vt.clock());
        ++installsCompleted;
        // Thrown after the sleep, so a failure arrives as late as a success would. The markup in
        // the message shows whether the sheet displays it as plain text.
        if (installFails) throw std::runtime_error("<b>boom</b>");
    }
};

struct InstallSheet : ::testing::Test {
    platform::runtime::testing::VirtualTimeExecutor vt;
    std::unique_ptr<Model> model = std::make_unique<Model>(vt);
    // Counts the sheet's reports of a finished install. renew() does not reset it.
    int installed = 0;
    // Declared after the model it refers to, so it is destroyed before it.
    std::unique_ptr<KillSwitchInstallSheet> sheet;

    // Qt needs its application object before the first widget is made.
    void SetUp() override { testsupport::qtApplication(); }
    // A new model: the sheet that reads the old one goes first, and its tasks end.
    void renew() {
        sheet.reset();
        // Outlasts the approval watch's 100000 seconds and any install, so no coroutine still uses
        // the old model when the next line destroys it.
        vt.advance(Seconds(200000));
        model = std::make_unique<Model>(vt);
    }
    void TearDown() override {
        sheet.reset();
        vt.advance(Seconds(200000));
    }
    KillSwitchInstallSheet& open(std::optional<KillSwitchInstallFailureCopy> failure = std::nullopt) {
        // The sheet's tasks run on the virtual executor and clock, so nothing in them moves on
        // until the test drives it.
        sheet = std::make_unique<KillSwitchInstallSheet>(*model, [this] { ++installed; }, failure,
                                                         MainActor(vt.executor(), vt.clock()));
        sheet->show();
        // Runs what showing the sheet started, up to the first sleep: a five-second install begun
        // here would still be running.
        vt.runUntilIdle();
        return *sheet;
    }
    template <class W = QWidget>
    W* find(const char* name) {
        // A name can belong to a widget on a page that is not showing, so hidden matches are
        // skipped. isVisibleTo asks about visibility relative to the sheet, which keeps the lookup
        // meaningful after the sheet itself has closed. Null when nothing matches.
        for (W* found : sheet->findChildren<W*>(name))
            if (found->isVisibleTo(sheet.get())) return found;
        return nullptr;
    }
    QString text(const char* name) {
        auto* label = find<QLabel>(name);
        // A missing label gives an empty string, so a comparison fails with a message instead of a
        // crash.
        return label ? label->text() : QString();
    }
};

TEST_F(InstallSheet, ThePageFollowsTheReadinessAndTheExtensionsState) {
    struct Case {
        KillSwitchExtensionReadiness readiness;
        ExtensionState state;
        const char* page;
        const char* shows;
        bool standsDown;
        bool watchesApproval;
    };
    using R = KillSwitchExtensionReadiness;
    // Readiness is decided first, and the extension's state picks the content when it is
    // unavailable. Two rows show killSwitchPleaseWait but differ: unknown readiness leaves the
    // automatic start alone, since the extension may yet prove ready, while unavailable with a
    // starting extension stands it down.
    const Case cases[] = {
        {R::available, ExtensionState::installed, "available", "killSwitchInstallButton", false, false},
        {R::needsUpgrade, ExtensionState::installed, "notReady", "killSwitchUpdate", true, false},
        {R::unknown, ExtensionState::notInstalled, "notReady", "killSwitchPleaseWait", false, false},
        {R::unavailable, ExtensionState::error("Activation failed <b>now</b>"), "notReady", "killSwitchExtensionError", true, false},
        {R::unavailable, ExtensionState::notInstalled, "notReady", "killSwitchInstallExtension", true, false},
        {R::unavailable, ExtensionState::pendingApproval, "notReady", "extensionApprovalGuidance", true, true},
        {R::unavailable, ExtensionState::disabled, "notReady", "extensionApprovalGuidance", true, true},
        {R::unavailable, ExtensionState::awaitingApproval(), "notReady", "extensionApprovalGuidance", true, true},
        {R::unavailable, ExtensionState::starting, "notReady", "killSwitchPleaseWait", true, false},
    };
    for (const Case& c : cases) {
        renew();
        model->ready = c.readiness;
        model->state = c.state;
        open();
        EXPECT_EQ(sheet->pageShown().toStdString(), c.page) << c.shows;
        EXPECT_TRUE(find(c.shows)) << c.shows;
        // Exactly one entry, so standing down twice for the same sheet would fail as well.
        EXPECT_EQ(model->stoodDown.size(), c.standsDown ? 1u : 0u) << c.shows;
        if (c.standsDown) EXPECT_EQ(model->stoodDown[0], "Kill Switch enablement keeps the proxy stopped");
        // An assertion that stops the test, because the next line reads the first entry.
        ASSERT_EQ(model->approvalWatches.size(), c.watchesApproval ? 1u : 0u) << c.shows;
        // Every 3 seconds for 600 seconds, then every 30.
        if (c.watchesApproval) EXPECT_EQ(model->approvalWatches[0], (std::array<double, 3>{3, 600, 30}));
        if (c.state.is(ExtensionState::Case::error)) {
            auto* error = find<QLabel>("killSwitchExtensionError");
            EXPECT_EQ(error->textFormat(), Qt::PlainText) << "the system's message is no markup";
            EXPECT_EQ(error->text().toStdString(), c.state.displayName());
        }
        if (c.watchesApproval) {
            sheet->reject();
            vt.runUntilIdle();
            EXPECT_EQ(model->approvalWatchesRunning, 0) << "the watch ends with the sheet";
        }
    }

    // A watcher already finalized or attempting is left alone.
    for (AutoStartWatcher::Phase phase : {AutoStartWatcher::Phase::finalized, AutoStartWatcher::Phase::attempting}) {
        renew();
        model->ready = R::needsUpgrade;
        model->phase = phase;
        open();
        // With the phase at watching, the same readiness did stand the watcher down in the table
        // above, so the phase alone makes the difference.
        EXPECT_TRUE(model->stoodDown.empty());
    }
}

TEST_F(InstallSheet, TitleAndButtonAreFixedAsTheSheetAppearsAndTheButtonWaitsForTheInstall) {
    // A filter that is there but off gives the wording for enabling it again; the state not yet
    // read, at the end of this test, gives the wording for installing.
    model->filterState = KillSwitchFilterState::disabled;
    open();
    EXPECT_EQ(text("killSwitchSheetTitle"), "Re-enable Content Filter");
    auto* button = find<QPushButton>("killSwitchInstallButton");
    EXPECT_EQ(button->text(), "Enable");
    EXPECT_TRUE(button->isDefault());

    QTest::mouseClick(button, Qt::LeftButton);
    // Starts the install without passing any virtual time, so its five seconds are all still to
    // come.
    vt.runUntilIdle();
    EXPECT_EQ(model->installs, 1);
    EXPECT_FALSE(button->isEnabled()) << "disabled while the install runs";
    // Called directly, because the disabled button would swallow a click. This tests the sheet's
    // own guard and not the button's.
    sheet->startInstallation();
    vt.runUntilIdle();
    EXPECT_EQ(model->installs, 1) << "a second start is refused";
    // Both fields are set before the signal, so the sheet sees them together when it looks again.
    model->installing = true;
    model->filterState = KillSwitchFilterState::enabled;
    emit model->changed();
    EXPECT_TRUE(find("killSwitchInstalling"));
    EXPECT_EQ(text("killSwitchSheetTitle"), "Re-enable Content Filter") << "the filter's new state changes nothing";
    model->installing = false;
    // Covers the whole install. No changed() follows the reset of installing, so the sheet closes
    // on the end of its own install call.
    vt.advance(Seconds(5));
    EXPECT_EQ(installed, 1);
    EXPECT_EQ(sheet->result(), QDialog::Accepted);
    EXPECT_FALSE(sheet->isVisible());

    // The state not read yet reads as an install.
    renew();
    open();
    EXPECT_EQ(text("killSwitchSheetTitle"), "Install Content Filter");
    EXPECT_EQ(find<QPushButton>("killSwitchInstallButton")->text(), "Install");
}

TEST_F(InstallSheet, AFailureStaysInTheSheetAsPlainTextUntilTheNextPress) {
    // The flag brings the button that opens the settings, and the empty last value leaves out the
    // technical line. The failure below has the opposite of both.
    open(KillSwitchInstallFailureCopy{"Enable the network extension before enabling Kill Switch.", true, std::nullopt});
    ASSERT_TRUE(find("killSwitchFailureNote")) << "an initial failure shows from the first frame";
    EXPECT_EQ(text("killSwitchFailureExplanation"), "Enable the network extension before enabling Kill Switch.");
    EXPECT_TRUE(find("killSwitchOpenSettings"));
    EXPECT_FALSE(find("killSwitchFailureTechnical"));

    model->installFails = true;
    QTest::mouseClick(find<QPushButton>("killSwitchInstallButton"), Qt::LeftButton);
    vt.runUntilIdle();
    // The install is still sleeping here, so it is the press that removes the note and not the
    // outcome.
    EXPECT_FALSE(find("killSwitchFailureNote")) << "the press clears it";
    vt.advance(Seconds(5));
    ASSERT_TRUE(find("killSwitchFailureNote"));
    // For an exception the explanation is a general sentence, and the exception's own message goes
    // to the technical line.
    EXPECT_EQ(text("killSwitchFailureExplanation"), "The content filter could not be installed.");
    auto* technical = find<QLabel>("killSwitchFailureTechnical");
    ASSERT_TRUE(technical);
    EXPECT_EQ(technical->textFormat(), Qt::PlainText);
    EXPECT_EQ(technical->text(), "<b>boom</b>");
    EXPECT_FALSE(find("killSwitchOpenSettings"));
    // A failed install gives the button back and leaves the sheet open, so the user can try again,
    // and nothing is reported as installed.
    EXPECT_TRUE(find<QPushButton>("killSwitchInstallButton")->isEnabled());
    EXPECT_EQ(installed, 0);
    EXPECT_TRUE(sheet->isVisible());
}

// The failure may name an action or a command: the keyboard reaches its text and copies it, as a mouse
// does. Refused under the local proxy, it names the window's own action, never a source checkout's command.
TEST_F(InstallSheet, TheKeyboardCopiesTheCommandAFailureNames) {
    EXPECT_NE(std::string(killSwitchTransparentCaptureStep).find("Install System Host"), std::string::npos);
    EXPECT_EQ(std::string(killSwitchTransparentCaptureStep).find("scripts/"), std::string::npos);
    open(KillSwitchInstallFailureCopy{killSwitchTransparentCaptureStep, false, std::string("refused by the host")});
    sheet->activateWindow();
    // Keyboard focus exists only in an active window; without this wait the Tab presses below
    // might reach nothing.
    ASSERT_TRUE(QTest::qWaitForWindowActive(sheet.get()));
    for (const char* name : {"killSwitchFailureExplanation", "killSwitchFailureTechnical"}) {
        auto* label = find<QLabel>(name);
        ASSERT_TRUE(label) << name;
        // Emptied for each label, so text copied from the first cannot pass for the second's.
        QApplication::clipboard()->clear();
        QWidget* reached = nullptr;
        // Starts with nothing reached, so at least one Tab is pressed for each label. Ten presses
        // bound the search when a label is not in the order. With no focus yet, the key goes to
        // the sheet itself.
        for (int presses = 0; presses < 10 && reached != label; ++presses) {
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : sheet.get(), Qt::Key_Tab);
            reached = QApplication::focusWidget();
        }
        ASSERT_EQ(reached, label) << name << " is in the Tab order";
        // Selects the whole text before copying, so the clipboard must match the label in full.
        QTest::keyClick(label, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(label, Qt::Key_C, Qt::ControlModifier);
        EXPECT_EQ(QApplication::clipboard()->text(), label->text()) << name;
    }
}

// Refused under the local proxy, the note offers the system host's install; other failures do not.
TEST_F(InstallSheet, AFilterRefusedUnderTheLocalProxyOffersTheSystemHost) {
    // The last value asks for the system host's button. It is left out in the second half of the
    // test, where the button must not appear.
    open(KillSwitchInstallFailureCopy{killSwitchTransparentCaptureStep, false, std::string("refused by the host"), true});
    auto* install = find<QPushButton>("killSwitchInstallSystemHost");
    ASSERT_TRUE(install);
    EXPECT_EQ(install->text(), "Install System Host");
    install->click();
    // The two install requests are separate calls on the model, and this button must reach the
    // host's one and not the extension's.
    EXPECT_EQ(model->systemHostInstalls, 1);
    EXPECT_EQ(model->extensionInstalls, 0);
    EXPECT_TRUE(sheet->isVisible());
    renew();
    open(KillSwitchInstallFailureCopy{"The content filter could not be installed.", false, std::nullopt});
    EXPECT_FALSE(find("killSwitchInstallSystemHost"));
}

TEST_F(InstallSheet, AnEnabledFilterClosesTheSheetOnceTheExtensionIsReady) {
    model->filterState = KillSwitchFilterState::enabled;
    // An enabled filter is not enough by itself: while readiness is unknown, the sheet must start
    // nothing.
    model->ready = KillSwitchExtensionReadiness::unknown;
    open();
    EXPECT_EQ(model->installs, 0);
    model->ready = KillSwitchExtensionReadiness::available;
    emit model->changed();
    // The second signal arrives while the first one's install is under way or about to start, and
    // must not begin another.
    emit model->changed();
    vt.advance(Seconds(5));
    // The sheet closes by way of installOrConfirm, so it still takes the install's five seconds
    // and reports once, without a press.
    EXPECT_EQ(model->installs, 1);
    EXPECT_EQ(installed, 1);
    EXPECT_FALSE(sheet->isVisible());
}

TEST_F(InstallSheet, ACancelDuringTheInstallNeverReportsIt) {
    open();
    QTest::mouseClick(find<QPushButton>("killSwitchInstallButton"), Qt::LeftButton);
    // One second into an install of five, so Escape lands in the middle of it.
    vt.advance(Seconds(1));
    QTest::keyClick(sheet.get(), Qt::Key_Escape);
    EXPECT_TRUE(sheet->isCancelled());
    EXPECT_FALSE(sheet->isVisible());
    // Goes past the install's end at five seconds. The model's part finishes, yet the cancelled
    // sheet must neither report it nor show a failure.
    vt.advance(Seconds(10));
    EXPECT_EQ(installed, 0);
    EXPECT_FALSE(find("killSwitchFailureNote"));
    // Cancelling is final for this sheet: a direct start is refused too, and the count stays at
    // the first install.
    sheet->startInstallation();
    vt.advance(Seconds(10));
    EXPECT_EQ(model->installs, 1) << "a cancelled sheet installs nothing again";
}

// Uses no fixture, so it has to set up the application object itself before making widgets.
TEST(ShortfallViews, FixLabelsByCauseAndTheMarksPopover) {
    testsupport::qtApplication();
    int fixes = 0;
    struct Case {
        KillSwitchShortfall::Cause cause;
        const char* label;
        const char* title;
        const char* subtitle;
    };
    // A missing filter and one that is off share title and subtitle and differ in the button. An
    // unanswered check gets its own wording, as the filter may still be holding and merely cannot
    // be confirmed.
    const Case cases[] = {
        {KillSwitchShortfall::Cause::filterMissing, "Install", "Kill Switch Not in Effect",
         "Enable the system content filter to use Kill Switch."},
        {KillSwitchShortfall::Cause::filterOff, "Re-enable", "Kill Switch Not in Effect",
         "Enable the system content filter to use Kill Switch."},
        {KillSwitchShortfall::Cause::unanswered, "Try Again", "Kill Switch Not Confirmed",
         "MuveloCore is not answering, so nothing confirms that the content filter holds apps with Kill Switch on."},
    };
    for (const Case& c : cases) {
        KillSwitchShortfallCard card({c.cause, 3}, [&] { ++fixes; });
        KillSwitchShortfallWarning warning(c.cause, [&] { ++fixes; });
        EXPECT_EQ(card.findChild<QPushButton*>("killSwitchShortfallFix")->text(), c.label);
        EXPECT_EQ(card.findChild<QLabel*>("killSwitchShortfallTitle")->text(), c.title);
        EXPECT_EQ(card.findChild<QLabel*>("killSwitchShortfallSubtitle")->text(), c.subtitle);
        // The card's tile is the struck shield, not the desktop's warning sign.
        EXPECT_EQ(card.findChild<QLabel*>("killSwitchShortfallSymbol")->property("symbol").toString(), "shield.slash.fill");
        EXPECT_EQ(warning.findChild<QPushButton*>("killSwitchShortfallFix")->text(), c.label);
        EXPECT_EQ(warning.findChild<QLabel*>("killSwitchShortfallSentence")->text(), killSwitchShortfallSentence(c.cause));
        // The warning's sign is the orange triangle at its sentence's size, not the desktop's warning icon.
        auto* glyph = warning.findChild<QLabel*>("killSwitchShortfallGlyph");
        ASSERT_NE(glyph, nullptr);
        EXPECT_EQ(glyph->property("symbol").toString(), "exclamationmark.triangle.fill");
        EXPECT_LE(glyph->height(), warning.findChild<QLabel*>("killSwitchShortfallSentence")->fontMetrics().height());
        // Presses the card's button and not the warning's, so three causes give exactly three
        // fixes.
        QTest::mouseClick(card.findChild<QPushButton*>("killSwitchShortfallFix"), Qt::LeftButton);
    }
    EXPECT_EQ(fixes, 3);
    EXPECT_EQ(KillSwitchShortfallMark(KillSwitchShortfall::Cause::unanswered, {}).accessibleName(), "Kill Switch Not Confirmed");

    QWidget host;
    // The host widget owns the mark and deletes it. The counter is declared before the host, so it
    // outlives the callback that refers to it.
    auto* mark = new KillSwitchShortfallMark(KillSwitchShortfall::Cause::filterOff, [&] { ++fixes; }, &host);
    host.show();
    EXPECT_EQ(mark->accessibleName(), "Kill Switch Not in Effect");
    mark->click();
    ASSERT_TRUE(mark->isPresented());
    // Clicking the mark toggles its popover: open, closed, then open again for the fix below.
    mark->click();
    EXPECT_FALSE(mark->isPresented());
    mark->click();
    ASSERT_TRUE(mark->isPresented());
    // Looked up under the popover, which is where the button lives, and not under the mark.
    auto* fix = mark->popover()->findChild<QPushButton*>("killSwitchShortfallFix");
    ASSERT_TRUE(fix);
    EXPECT_EQ(fix->text(), "Re-enable");
    fix->click();
    EXPECT_FALSE(mark->isPresented()) << "closed before the host's fix runs";
    // Three from the cards and one from the popover, so a click on the mark alone runs no fix.
    EXPECT_EQ(fixes, 4);
}

} // namespace installsheettest
} // namespace muvelo
