// A set-up app with no subscription: its main window lists Subscriptions in the sidebar, the page's
// empty state and its "+" open the add form, and so does the dashboard's subscription count.
#include "app/dashboard/DashboardStatsCard.h"
#include "app/launch/AppScenes.h"
#include "app/launch/LaunchAlerts.h"
#include "app/launch/MuveloApp.h"
#include "app/launch/QuitFlow.h"
#include "app/onboarding/OnboardingView.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/MainActor.h"
#include "app/store/PersistenceStack.h"
#include "app/subscriptions/SubscriptionListView.h"
#include "app/subscriptions/SubscriptionSheetViews.h"
#include "app/uikit/ElidedLabel.h"
#include "app/window/MainNavigationView.h"
#include "app/window/SidebarView.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/Eventually.h"
#include "tests/support/PlatformAnswers.h"
#include "tests/support/QtApplication.h"
#include "tests/support/QuietLaunchServices.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <memory>
#include <optional>

namespace muvelo {
namespace {

// Puts the main actor on virtual time: its executor and clock both come from `vt`, so work queued
// there waits until a test drains it. Members are destroyed in reverse order, so `app` goes before
// the configuration, services, notices and executor declared above it.
struct FirstSubscription : ::testing::Test {
    void SetUp() override {
        testsupport::isolateUserFolders();
        MainActorExecutor::install(&testsupport::qtApplication());
        // Saved after the Qt executor is installed and before the virtual one replaces it, so
        // TearDown can put back exactly this actor.
        previous.emplace(MainActor::current());
        // Has to come before `configuration.make`, which is handed `MainActor::current()` and
        // would otherwise receive the real actor.
        MainActor::install(MainActor(vt.executor(), vt.clock()));
        // Past the first-run wizard: the window shows its pages.
        platform::defaults::UserDefaults::standard().set(onboardingCompletedKey, true);
        // This state and the termination flag are reached without a fixture object, so a value
        // left by an earlier test in the same process would still be there.
        PersistenceStack::pendingRecovery().reset();
        allowTermination() = false;
        configuration.make(MainActor::current(), notices.notifier.get());
        app = std::make_unique<MuveloApp>(services, *configuration);
    }
    void TearDown() override {
        // `openForms` returns its own vector, so closing a form cannot disturb this loop. It finds
        // something when a test stopped early with a form still up.
        for (QWidget* form : openForms()) form->close();
        configuration.recoveryHold().release("dismissed");
        PersistenceStack::pendingRecovery().reset();
        testsupport::settlePlatformAnswers(vt);
        // Restored last, because the platform answers are settled on `vt` while the virtual actor
        // is still installed.
        MainActor::install(*previous);
    }
    // Both the main actor's work and Qt's events run until `condition` holds.
    template <typename Condition>
    bool eventuallyRunning(Condition condition) {
        return testsupport::eventuallyProcessingEvents([&] {
            vt.runUntilIdle();
            return condition();
        });
    }
    // Searches all widgets of the application, so a form is found whatever its parent. The
    // visibility check leaves out a form that was closed but not yet deleted.
    static std::vector<SubscriptionFormView*> openForms() {
        std::vector<SubscriptionFormView*> forms;
        for (QWidget* widget : QApplication::allWidgets()) {
            auto* form = qobject_cast<SubscriptionFormView*>(widget);
            if (form && form->isVisible()) forms.push_back(form);
        }
        return forms;
    }
    // The add form opened by the last click, then closed again.
    bool addFormOpensAndCloses() {
        // Needs exactly one visible form, so a form left open by an earlier step would make this
        // fail.
        if (!eventuallyRunning([] { return openForms().size() == 1; })) return false;
        SubscriptionFormView* form = openForms().front();
        // Read before `reject`, while the form is sure to exist.
        const bool adding = form->model().title() == "Add Subscription";
        form->reject();
        // The wait stands before `adding`, so a wrong title still lets the form close before false
        // is returned.
        return eventuallyRunning([] { return openForms().empty(); }) && adding;
    }

    platform::runtime::testing::VirtualTimeExecutor vt;
    std::optional<MainActor> previous;
    testsupport::RecordedNotices notices{vt};
    testsupport::QuietLaunchServices services;
    testsupport::TestConfiguration configuration;
    std::unique_ptr<MuveloApp> app;
};

TEST_F(FirstSubscription, IsAddedFromTheSidebarsPageAndFromTheDashboard) {
    AppScenes scenes(*app, false);
    scenes.showMainWindow();
    ASSERT_TRUE(eventuallyRunning([&] { return scenes.mainWindow().isVisible(); }));
    auto* sidebar = scenes.mainWindow().findChild<SidebarView*>();
    ASSERT_NE(sidebar, nullptr);
    SidebarRow* row = sidebar->row(NavigationItem::subscriptions);
    ASSERT_NE(row, nullptr) << "listed with no subscription";
    EXPECT_EQ(row->titleLabel().text(), "Subscriptions");

    // The dashboard opens first: its subscription count reads 0 and carries the plus.
    DashboardStatColumn* stat = nullptr;
    // The card may not exist at the first poll, so the search starts afresh until a column for
    // subscriptions turns up.
    ASSERT_TRUE(eventuallyRunning([&] {
        auto* card = scenes.mainWindow().findChild<DashboardStatsCard*>();
        if (!card) return false;
        for (DashboardStatColumn* column : card->columns()) {
            if (column->stat().page == NavigationItem::subscriptions) stat = column;
        }
        return stat != nullptr;
    }));
    EXPECT_EQ(stat->stat().count, 0);
    ASSERT_NE(stat->addButton(), nullptr);
    stat->addButton()->click();
    EXPECT_TRUE(addFormOpensAndCloses()) << "from the dashboard";

    QTest::mouseClick(row, Qt::LeftButton);
    SubscriptionListView* page = nullptr;
    ASSERT_TRUE(eventuallyRunning([&] {
        page = scenes.mainWindow().findChild<SubscriptionListView*>();
        return page && page->isVisible();
    }));
    EXPECT_EQ(scenes.mainWindow().windowTitle(), "Subscriptions");
    QPushButton* emptyAdd = nullptr;
    // Looks inside the body now on show and matches by accessible name. The page's plus is a
    // QToolButton, so it cannot be mistaken for this one.
    for (QPushButton* button : page->currentBody()->findChildren<QPushButton*>()) {
        if (button->accessibleName() == "Add Subscription") emptyAdd = button;
    }
    ASSERT_NE(emptyAdd, nullptr) << "the empty state shows with no subscription";
    ASSERT_TRUE(emptyAdd->isVisible());
    emptyAdd->click();
    EXPECT_TRUE(addFormOpensAndCloses()) << "from the empty state";
    auto* plus = page->findChild<QToolButton*>("add");
    ASSERT_NE(plus, nullptr);
    ASSERT_TRUE(plus->isVisible() && plus->isEnabled());
    plus->click();
    EXPECT_TRUE(addFormOpensAndCloses()) << "from the page's plus";
}

} // namespace
} // namespace muvelo
