// The approval guidance offscreen, state by state: its title, the steps it numbers, its buttons in the
// order Tab visits them, and the missed-dialog help that opens under them.
#include "app/extension/ExtensionApprovalGuidance.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/MainActor.h"
#include "app/uikit/FocusChain.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/QtApplication.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <gtest/gtest.h>

namespace muvelo {
namespace {

// The views get their time from a virtual clock and report button presses through callbacks into
// the two counters. Those callbacks hold a pointer to the fixture, so a view must not outlive the
// test that made it.
struct ApprovalGuidance : ::testing::Test {
    platform::runtime::testing::VirtualTimeExecutor vt;
    int retries = 0;
    int settingsOpened = 0;

    void SetUp() override {
        testsupport::qtApplication();
        // The expected titles and button texts are English, so the language is fixed before any
        // view is built.
        AppLanguage::setStoredChoice("en");
    }
    // A view made without the settings callback shows no button for opening settings. The 12
    // seconds are the wait before the missed-dialog help appears.
    std::unique_ptr<ExtensionApprovalGuidanceView> guidance(ExtensionState state, ExtensionApprovalStatus status, bool settings) {
        // The lambda is wrapped in std::function because a capturing lambda and nullptr have no
        // common type for the conditional operator.
        auto view = std::make_unique<ExtensionApprovalGuidanceView>(
            state, status, std::chrono::seconds(12), settings ? std::function<void()>([this] { ++settingsOpened; }) : nullptr,
            [this] { ++retries; }, nullptr, MainActor(vt.executor(), vt.clock()));
        view->show();
        // Pending events are handled before the view is returned, so the checks see it after its
        // show and layout events.
        QApplication::processEvents();
        return view;
    }
    // The texts of the labels of `parent` named `name` that show, in the order they were made.
    static QStringList shownTexts(const QWidget& parent, const char* name) {
        QStringList texts;
        for (QLabel* label : parent.findChildren<QLabel*>(name))
            if (label->isVisibleTo(&parent)) texts << label->text();
        return texts;
    }
    static QStringList tabNames(const QWidget& view) {
        QStringList names;
        // The names follow the order of the focus chain, so comparing them checks the tab order as
        // well as which buttons show.
        for (QWidget* stop : tabStopsIn(view))
            if (stop->isVisibleTo(&view)) names << stop->objectName();
        return names;
    }
};

TEST_F(ApprovalGuidance, EachStateShowsItsTitleStepsAndButtons) {
    struct Case {
        const char* what;
        ExtensionState state;
        bool settings;
        QString title;
        bool busy;
        std::size_t steps;
        QStringList tabs;
        QString approved;
    };
    // The first two cases differ in the settings callback alone, which adds openSettings ahead of
    // approved. The last one has the callback too, yet shows no button and no steps, since its
    // message belongs to neither the waiting nor the turned-off state.
    const Case cases[] = {
        {"awaiting, no settings page", ExtensionState::awaitingApproval(), false, "Waiting for your approval\u2026", true, 3, {"approved"},
         "I've Approved It"},
        {"awaiting with a settings page", ExtensionState::awaitingApproval(), true, "Waiting for your approval\u2026", true, 3,
         {"openSettings", "approved"}, "I've Approved It"},
        {"queued", ExtensionState(ExtensionState::pendingApproval), false, "Waiting for your approval\u2026", true, 3, {"approved"},
         "I've Approved It"},
        {"turned off", ExtensionState(ExtensionState::disabled), true,
         "The system extension is turned off. Turn it back on to continue.", false, 2, {"openSettings", "approved"}, "I've Turned It On"},
        {"another message", ExtensionState::needsUserAction("Restart required"), true, "Restart required", false, 0, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto view = guidance(c.state, ExtensionApprovalStatus::unknown, c.settings);
        EXPECT_EQ(shownTexts(*view, "guidanceTitle"), QStringList{c.title});
        EXPECT_EQ(view->findChild<QProgressBar*>() != nullptr, c.busy);
        EXPECT_EQ(view->steps().size(), c.steps);
        const QFrame* box = view->findChild<QFrame*>("guidanceSteps");
        EXPECT_EQ(box != nullptr, c.steps > 0);
        if (box) {
            // Each step after its number, in order.
            QStringList numbered;
            // The box holds two labels for each step, first the number and then the text, so two
            // steps give four labels: 1, the first text, 2, the second text.
            for (QLabel* label : box->findChildren<QLabel*>()) numbered << label->text();
            QStringList expected;
            for (std::size_t i = 0; i < c.steps; ++i) expected << QString::number(i + 1) << QString::fromStdString(view->steps()[i]);
            EXPECT_EQ(numbered, expected);
        }
        EXPECT_EQ(tabNames(*view), c.tabs);
        auto* approved = view->findChild<QPushButton*>("approved");
        // A missing button compares as an empty text, which is what the case without buttons
        // expects.
        EXPECT_EQ(approved ? approved->text() : QString(), c.approved);
        if (approved) {
            // The button runs the retry callback once per click, under either of its two texts.
            approved->click();
            EXPECT_EQ(retries, 1);
        }
        if (auto* open = view->findChild<QPushButton*>("openSettings")) {
            open->click();
            EXPECT_EQ(settingsOpened, 1);
            // Where the settings button exists it is the default one, ahead of the approval
            // button.
            EXPECT_TRUE(open->isDefault());
        }
        // All cases share one fixture, so the counters go back to zero for the next case to expect
        // exactly 1 again.
        retries = 0;
        settingsOpened = 0;
    }
    auto other = guidance(ExtensionState::needsUserAction("Restart required"), ExtensionApprovalStatus::unknown, false);
    QStringList centred;
    // The title has its own object name and is left out, so what remains is the centred text below
    // it.
    for (QLabel* label : other->findChildren<QLabel*>())
        if (label->objectName() != "guidanceTitle" && label->alignment() == Qt::AlignCenter) centred << label->text();
    EXPECT_EQ(centred, QStringList{"Restart required"}) << "the state's name under its title";
}

// The status picks the explanation, and the button to ask again is offered for notFound alone. In
// the other two cases the help is text without a further button.
TEST_F(ApprovalGuidance, TheMissedDialogHelpExplainsTheStatusAndOffersTheRequestOnlyWhenItIsUnknownToTheSystem) {
    struct Case {
        ExtensionApprovalStatus status;
        const char* start;
        bool again;
    };
    const Case cases[] = {
        {ExtensionApprovalStatus::awaitingApproval, "Muvelo is already waiting for your answer", false},
        {ExtensionApprovalStatus::notFound, "This computer has no record of the request.", true},
        {ExtensionApprovalStatus::unknown, "The desktop shows no dialog when no authentication agent runs", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        auto view = guidance(ExtensionState::awaitingApproval(), c.status, false);
        EXPECT_FALSE(view->findChild<QWidget*>("missedDialogHelp"));
        // One second more than the 12 given to the view. The clock is virtual, so the wait takes
        // no real time.
        vt.advance(platform::runtime::Seconds(13));
        QApplication::processEvents();
        ASSERT_TRUE(view->findChild<QWidget*>("missedDialogHelp"));
        EXPECT_EQ(tabNames(*view), (QStringList{"approved", "missedDialogDisclosure"}));
        // The help appears closed: the disclosure can be reached by Tab, but its text does not
        // exist until it is expanded.
        EXPECT_FALSE(view->findChild<QLabel*>("missedDialogText"));
        view->setMissedDialogHelpExpanded(true);
        QApplication::processEvents();
        // Ordinary event processing does not carry out deleteLater here, so widgets replaced by
        // the expansion could still be found. Sending the deferred deletions explicitly removes
        // them before the labels are counted.
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ASSERT_EQ(shownTexts(*view, "missedDialogText").size(), 1);
        // Only the start of the text is compared, enough to tell which of the three explanations
        // was chosen.
        EXPECT_TRUE(shownTexts(*view, "missedDialogText").front().startsWith(c.start));
        QStringList tabs{"approved", "missedDialogDisclosure"};
        if (c.again) tabs << "requestAgain";
        EXPECT_EQ(tabNames(*view), tabs);
        if (c.again) {
            // Asking again goes through the same retry callback as the approval button, so it
            // raises the same counter.
            view->findChild<QPushButton*>("requestAgain")->click();
            EXPECT_EQ(retries, 1);
            retries = 0;
        }
    }
}

} // namespace
} // namespace muvelo
