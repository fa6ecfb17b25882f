// The wizard's navigation row over its model, offscreen: which buttons a step offers, and what each
// press does.
#include "app/onboarding/OnboardingChoiceCard.h"
#include "app/onboarding/OnboardingNavigationButtons.h"
#include "app/onboarding/OnboardingViewModel.h"
#include "tests/support/QtApplication.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <stdexcept>

namespace muvelo {
namespace onboardingnavigationtest {

// Navigation reaches none of the services.
struct Unreached final : OnboardingDependencies, OnboardingBackupRestore {
    // The overrides throw with their own name as the message, so a navigation press that did reach
    // a service would fail the test and tell which call it was.
    ProxyEditingService::Dependencies& proxies() override { throw std::logic_error("proxies"); }
    EditingEnvironment& rules() override { throw std::logic_error("rules"); }
    EditingEnvironment& configurations() override { throw std::logic_error("configurations"); }
    // This function has no co_await or co_return in its body, so it is a plain function returning
    // an awaitable: it throws at the call itself, not when the result is awaited. The two
    // resolvers below work the same way.
    asio::awaitable<std::optional<TLSPreflightFailure>> tlsPreflight(ProxyDraft, std::optional<ProxyServerProfile>) override {
        throw std::logic_error("tlsPreflight");
    }
    asio::awaitable<ResolvedApp> resolveApp(std::string) override { throw std::logic_error("resolveApp"); }
    asio::awaitable<RuleTargetResolver::Target> resolveTarget(std::string) override { throw std::logic_error("resolveTarget"); }
    BackupImportPlan loadPlan(const std::string&, platform::store::ModelContext&) override { throw std::logic_error("loadPlan"); }
};

// Qt takes a single ampersand in a button's text as the mark of a shortcut on the character after
// it, and a doubled one as a plain ampersand. An empty mnemonic shows that the label made no
// shortcut.
TEST(OnboardingNavigationTest, AnAmpersandInTheMainLabelIsShownAndIsNoShortcut) {
    testsupport::qtApplication();
    Unreached services;
    OnboardingViewModel model(services, services);
    OnboardingNavigationButtons row(model, "Save & Continue", false);
    EXPECT_TRUE(QKeySequence::mnemonic(row.nextButton()->text()).isEmpty()) << row.nextButton()->text().toStdString();
    row.setNextLabel("Saving\u2026");
    EXPECT_EQ(row.nextButton()->text(), QString::fromUtf8("Saving\u2026"));
}

TEST(OnboardingNavigationTest, BackSkipAndTheMainButton) {
    testsupport::qtApplication();
    Unreached services;
    OnboardingViewModel model(services, services);
    OnboardingNavigationButtons plain(model, "Continue", false);
    // The row is not shown in this test, so isVisible() would be false for its buttons in any
    // case. isHidden() reports the button's own state and can tell the steps apart.
    EXPECT_TRUE(plain.backButton()->isHidden()) << "no Back on the first step";
    EXPECT_TRUE(plain.skipButton()->isHidden());

    // No event loop runs between a press and its checks, so the model's move and the row's answer
    // to it must both happen within click().
    plain.nextButton()->click();
    EXPECT_EQ(model.currentStep(), OnboardingStep::installExtension);
    EXPECT_FALSE(plain.backButton()->isHidden());
    plain.backButton()->click();
    EXPECT_EQ(model.currentStep(), OnboardingStep::welcome);

    model.goTo(OnboardingStep::addRule);
    int ownActions = 0;
    // The callback replaces the main button's default move to the next step. Skip does not go
    // through it and still moves the model.
    OnboardingNavigationButtons own(model, "Continue", true, [&] { ++ownActions; });
    own.setCanGoNext(false);
    // click() on a disabled button emits nothing, so the count stays at 0 until
    // setCanGoNext(true).
    own.nextButton()->click();
    EXPECT_EQ(ownActions, 0) << "a disabled main button does nothing";
    own.setCanGoNext(true);
    own.nextButton()->click();
    EXPECT_EQ(ownActions, 1);
    EXPECT_EQ(model.currentStep(), OnboardingStep::addRule) << "the step's own action instead of the move";
    own.skipButton()->click();
    EXPECT_EQ(model.currentStep(), OnboardingStep::done);
    EXPECT_TRUE(own.backButton()->isHidden()) << "no Back on the last step";
}

} // namespace onboardingnavigationtest
} // namespace muvelo

namespace muvelo {
namespace onboardingcardtest {

TEST(OnboardingChoiceCardTest, OneButtonWhoseMarkKeepsItsPlace) {
    testsupport::qtApplication();
    OnboardingChoiceCard plain("hand.raised", "Set Up Manually", std::nullopt, Qt::blue, false);
    OnboardingChoiceCard described("clock.arrow.circlepath", "Restore from Backup", std::string("Use a backup file"), Qt::green,
                                   true);
    plain.show();
    described.show();
    EXPECT_TRUE(plain.descriptionLabel()->isHidden()) << "no description, only the title row";
    EXPECT_TRUE(plain.badgeLabel()->isHidden());
    EXPECT_FALSE(described.descriptionLabel()->isHidden());
    EXPECT_FALSE(described.badgeLabel()->isHidden());

    // A hidden widget normally gives up its place in a layout, so a card that merely hid its mark
    // would ask for more width once selected. The hint is taken before the selection to compare
    // with the one after it.
    const int unselectedWidth = plain.sizeHint().width();
    EXPECT_TRUE(plain.checkMark()->isHidden());
    plain.setSelected(true);
    EXPECT_FALSE(plain.checkMark()->isHidden());
    EXPECT_EQ(plain.sizeHint().width(), unselectedWidth) << "the mark's place is kept either way";

    int clicks = 0;
    QObject::connect(&plain, &QAbstractButton::clicked, [&] { ++clicks; });
    QTest::mouseClick(&plain, Qt::LeftButton, {}, plain.titleLabel()->geometry().center());
    EXPECT_EQ(clicks, 1) << "a press on the title is a press on the card";
}

// A keyboard reaches a card and sees where it is; a screen reader reads its title, its description and
// whether it is the chosen one.
TEST(OnboardingChoiceCardTest, TheKeyboardAndAScreenReaderReachACard) {
    testsupport::qtApplication();
    QWidget step;
    auto* column = new QVBoxLayout(&step);
    // Both cards have the step as their parent, so they are deleted with it at the end of the
    // test.
    auto* first = new OnboardingChoiceCard("hand.raised", "Set Up Manually", std::nullopt, Qt::blue, false, &step);
    auto* second = new OnboardingChoiceCard("arrow.down.doc", "Restore from Backup", std::string("Use a backup file"), Qt::blue,
                                            false, &step);
    column->addWidget(first);
    column->addWidget(second);
    step.show();
    step.activateWindow();
    // hasFocus() is true only for a widget in the active window, so the Tab check further down
    // depends on this wait.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&step));

    // Qt's accessibility cache owns the interface, so the test does not delete it. state() is
    // computed at the call, which lets the same pointer show the state before and after the
    // selection.
    QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(second);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->text(QAccessible::Name), QStringLiteral("Restore from Backup"));
    EXPECT_EQ(reader->text(QAccessible::Description), QStringLiteral("Use a backup file"));
    EXPECT_FALSE(reader->state().checked);
    second->setSelected(true);
    EXPECT_TRUE(reader->state().checkable);
    EXPECT_TRUE(reader->state().checked) << "the chosen card reads as chosen";

    // The picture is taken after the selection, so the selected look is in both pictures and does
    // not account for the difference.
    const QImage unfocused = second->grab().toImage();
    first->setFocus(Qt::TabFocusReason);
    QTest::keyClick(first, Qt::Key_Tab);
    ASSERT_TRUE(second->hasFocus());
    EXPECT_NE(second->grab().toImage(), unfocused) << "the focused card shows its focus";

    int clicks = 0;
    QObject::connect(second, &QAbstractButton::clicked, [&] { ++clicks; });
    // A checkable button by default toggles itself on a press, which would turn this selected card
    // off. The card reports the click once and keeps its selection.
    QTest::keyClick(second, Qt::Key_Space);
    EXPECT_EQ(clicks, 1);
    EXPECT_TRUE(second->isSelected()) << "only the step changes the choice, not a press";
    EXPECT_TRUE(reader->state().checked);
}

} // namespace onboardingcardtest
} // namespace muvelo
