// The Discovery fallback sheet: the selection it opens with, when it can be confirmed, what a confirmed
// or cancelled sheet hands on, in both interface languages; and the short titles of failure reasons.
#include "app/connections/ConnectionTexts.h"
#include "app/connections/DiscoveryFallbackSheet.h"
#include "app/shell/AppLanguage.h"
#include "app/testing/LatencyFailure.h"
#include "app/uikit/Alert.h"
#include "tests/support/QtApplication.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <set>

namespace muvelo {
namespace {

using Kind = DiscoveryFallbackKind;
using Proxy = DiscoveryFallbackChoice::Proxy;

// Pads n with zeros to the twelve digits of the last UUID group, so sheetID(2) ends in
// 000000000002. Equal numbers give equal IDs, which lets a test name an expected proxy by calling
// this again. The parsed value is dereferenced without a check, so n must not be negative: a minus
// sign would spoil the text.
UUID sheetID(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-0000-0000-%012d", n);
    return *UUID::fromString(text);
}

// The order matters: Tokyo is the proxy the sheet falls back to, and in the picker, where index 0
// is the prompt, Tokyo is 1 and Paris 2. ID 9 is deliberately in neither entry and serves as a
// proxy that is no longer offered.
const std::vector<Proxy> twoProxies{{sheetID(1), "Tokyo"}, {sheetID(2), "Paris"}};

TEST(DiscoveryFallbackChoice, OpensWithTheInitialChoiceWhereItCanStillBeMade) {
    // The first three values after the name go into opening(); opensWith and selected are what
    // must come out.
    struct Case {
        const char* name;
        std::vector<Proxy> proxies;
        std::optional<Kind> kind;
        std::optional<UUID> proxyID;
        Kind opensWith;
        std::optional<UUID> selected;
    };
    // Two fallbacks meet here. Without proxies a remembered proxy kind turns into block with
    // nothing selected. With proxies an absent or unknown ID turns into the first one, so ID 9
    // gives ID 1, while the offered ID 2 is kept.
    const Case cases[] = {
        {"no proxies, no choice", {}, std::nullopt, std::nullopt, Kind::block, std::nullopt},
        {"no proxies, a proxy chosen", {}, Kind::proxy, sheetID(1), Kind::block, std::nullopt},
        {"proxies, no choice", twoProxies, std::nullopt, std::nullopt, Kind::proxy, sheetID(1)},
        {"a proxy no longer offered", twoProxies, Kind::proxy, sheetID(9), Kind::proxy, sheetID(1)},
        {"an offered proxy", twoProxies, Kind::proxy, sheetID(2), Kind::proxy, sheetID(2)},
        {"direct keeps the first proxy ready", twoProxies, Kind::direct, std::nullopt, Kind::direct, sheetID(1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto choice = DiscoveryFallbackChoice::opening(c.proxies, c.kind, c.proxyID);
        EXPECT_EQ(choice.kind, c.opensWith);
        EXPECT_EQ(choice.selectedProxyID, c.selected);
        // An opening choice can be confirmed in each row: block and direct need no proxy, and the
        // proxy kind comes with one selected.
        EXPECT_TRUE(choice.canConfirm());
    }
}

TEST(DiscoveryFallbackChoice, AProxyIsHandedOnOnlyWithTheProxyKindAndOnlyWhenOffered) {
    auto choice = DiscoveryFallbackChoice::opening(twoProxies, Kind::proxy, sheetID(2));
    EXPECT_EQ(choice.confirmedProxyID(), sheetID(2));
    // Changing the kind leaves selectedProxyID alone, so going back to the proxy kind would find
    // Paris again. Only confirmedProxyID() hides it while another kind is chosen.
    choice.select(Kind::block);
    EXPECT_TRUE(choice.canConfirm());
    EXPECT_EQ(choice.confirmedProxyID(), std::nullopt) << "the selected proxy stays, but is not sent";
    EXPECT_EQ(choice.selectedProxyID, sheetID(2));
    choice.select(Kind::proxy);
    // The proxy kind with an empty selection is the state that cannot be confirmed; it is what
    // picking the prompt in the sheet leads to.
    choice.selectedProxyID.reset();
    EXPECT_FALSE(choice.canConfirm()) << "\"Select proxy…\"";
    auto none = DiscoveryFallbackChoice::opening({}, std::nullopt, std::nullopt);
    // With an empty proxy list the selection is ignored rather than accepted and left
    // unconfirmable, so the kind stays at the block it opened with.
    none.select(Kind::proxy);
    EXPECT_EQ(none.kind, Kind::block) << "no proxy can be picked";
}

// Replies to the start question from a prepared list, in order, and counts the questions. at()
// throws once the list is used up, so a test that leaves the list empty also fails if the sheet
// asks at all.
struct Answers final : DiscoveryFallbackSheet::Confirmation {
    std::vector<bool> answers;
    int asked = 0;
    bool confirmStart(QWidget*) override { return answers.at(static_cast<std::size_t>(asked++)); }
};

struct Outcome {
    // One entry per confirmed signal. The optional keeps "no proxy handed on" apart from any real
    // ID.
    std::vector<std::pair<Kind, std::optional<UUID>>> confirmed;
    int cancelled = 0;
    // The lambdas hold this pointer and no context object ends the connections early, so an
    // Outcome must stay at its address, neither moved nor destroyed, for as long as the sheet can
    // emit.
    void watch(DiscoveryFallbackSheet& sheet) {
        QObject::connect(&sheet, &DiscoveryFallbackSheet::confirmed, [this](Kind kind, std::optional<UUID> id) {
            confirmed.emplace_back(kind, id);
        });
        QObject::connect(&sheet, &DiscoveryFallbackSheet::cancelled, [this] { ++cancelled; });
    }
};

TEST(DiscoveryFallbackSheet, WithoutProxiesOpensOnBlockWithTheProxyRowDimmedAndNoPicker) {
    testsupport::qtApplication();
    // Set before the sheet is built, because the test compares a label with literal English text.
    AppLanguage::setStoredChoice("en");
    Answers answers;
    DiscoveryFallbackSheet sheet({}, std::nullopt, std::nullopt, answers);
    EXPECT_EQ(sheet.choice().kind, Kind::block);
    EXPECT_EQ(sheet.proxyPicker(), nullptr);
    EXPECT_FALSE(sheet.optionRow(Kind::proxy)->isEnabled());
    // The disabled state and the dimmed look are separate things: the row is checked for both, the
    // look through its graphics effect.
    ASSERT_NE(sheet.optionRow(Kind::proxy)->graphicsEffect(), nullptr);
    bool saysNone = false;
    // Looks through every label, since the test has no direct access to the one with the hint; one
    // match is enough.
    for (QLabel* label : sheet.findChildren<QLabel*>()) saysNone |= label->text() == "No proxies configured";
    EXPECT_TRUE(saysNone);
    QTest::mouseClick(sheet.optionRow(Kind::proxy), Qt::LeftButton);
    EXPECT_EQ(sheet.choice().kind, Kind::block);
    // The direct row does react to the same kind of click, which shows that the unchanged kind
    // above comes from the disabled row and not from clicks that fail to arrive.
    QTest::mouseClick(sheet.optionRow(Kind::direct), Qt::LeftButton);
    EXPECT_EQ(sheet.choice().kind, Kind::direct);
    EXPECT_GE(sheet.minimumWidth(), 460);
    // The choice is stored beyond this test, so it is set back for those that run after it.
    AppLanguage::setStoredChoice("system");
}

TEST(DiscoveryFallbackSheet, ConfirmAsksFirstAndHandsOnTheKindWithItsProxyOnly) {
    testsupport::qtApplication();
    for (const char* language : {"en", "zh-Hans"}) {
        SCOPED_TRACE(language);
        AppLanguage::setStoredChoice(language);
        Answers answers;
        // The first press of Confirm is answered with Cancel, the second with Continue.
        answers.answers = {false, true};
        // ID 9 is not offered, so the sheet opens on Tokyo. The picker then holds three items, the
        // prompt and two proxies, with index 1 current.
        DiscoveryFallbackSheet sheet(twoProxies, Kind::proxy, sheetID(9), answers);
        Outcome outcome;
        outcome.watch(sheet);
        EXPECT_EQ(sheet.confirmButton()->text(), connectionsText("Confirm"));
        EXPECT_EQ(sheet.proxyPicker()->count(), 3);
        EXPECT_EQ(sheet.proxyPicker()->currentIndex(), 1) << "the first offered proxy";
        EXPECT_EQ(sheet.proxyPicker()->itemText(0), connectionsText("Select proxy…"));
        // Index 0 is the prompt: picking it clears the selection and disables Confirm. Index 2,
        // Paris, enables it again.
        sheet.pickProxy(0);
        EXPECT_FALSE(sheet.confirmButton()->isEnabled());
        sheet.pickProxy(2);
        EXPECT_TRUE(sheet.confirmButton()->isEnabled());
        // Paris is still selected when block is chosen. The confirmed pair further down must
        // therefore have an empty ID, although the picker was used.
        QTest::mouseClick(sheet.optionRow(Kind::block), Qt::LeftButton);
        EXPECT_FALSE(sheet.proxyPicker()->isEnabled());
        sheet.confirmButton()->click();
        EXPECT_TRUE(outcome.confirmed.empty()) << "the alert's Cancel leaves the sheet as it was";
        EXPECT_EQ(sheet.choice().kind, Kind::block);
        sheet.confirmButton()->click();
        // Stops the test here on a mismatch, because the next line reads element 0.
        ASSERT_EQ(outcome.confirmed.size(), 1u);
        EXPECT_EQ(outcome.confirmed[0], std::make_pair(Kind::block, std::optional<UUID>()));
        EXPECT_EQ(outcome.cancelled, 0);
        EXPECT_EQ(answers.asked, 2);
    }
    AppLanguage::setStoredChoice("system");
}

// Each policy is chosen from the keyboard as with the pointer, and a screen reader hears which is chosen.
TEST(DiscoveryFallbackSheet, EachPolicyIsChosenFromTheKeyboard) {
    testsupport::qtApplication();
    AppLanguage::setStoredChoice("en");
    Answers answers;
    DiscoveryFallbackSheet sheet(twoProxies, Kind::proxy, sheetID(1), answers);
    sheet.show();
    // Finds an option as a keyboard user would: visible within the sheet, reachable by Tab and
    // known by its accessible name. A button that takes focus by click alone does not count. Gives
    // nullptr when nothing fits. The names are English, hence the language set above.
    const auto reached = [&](const QString& name) -> QAbstractButton* {
        for (auto* button : sheet.findChildren<QAbstractButton*>()) {
            if (button->isVisibleTo(&sheet) && (button->focusPolicy() & Qt::TabFocus) && button->accessibleName() == name) return button;
        }
        return nullptr;
    };
    struct Case {
        const char* name;
        Kind kind;
    };
    // The sheet opens on the proxy kind, so starting with Block makes each key press a real
    // change. Ending with the proxy kind leaves the picker enabled for the check after the loop.
    for (const Case& c : {Case{"Block", Kind::block}, Case{"Allow direct", Kind::direct}, Case{"Route via proxy", Kind::proxy}}) {
        SCOPED_TRACE(c.name);
        QAbstractButton* option = reached(c.name);
        ASSERT_TRUE(option) << "the keyboard reaches the option";
        EXPECT_TRUE(option->isCheckable());
        option->setFocus(Qt::TabFocusReason);
        QTest::keyClick(option, Qt::Key_Space);
        EXPECT_EQ(sheet.choice().kind, c.kind);
        EXPECT_TRUE(option->isChecked()) << "what a screen reader hears as chosen";
        // The mark must also leave the option chosen before, so exactly one of the three reads as
        // checked.
        for (const char* other : {"Block", "Allow direct", "Route via proxy"}) {
            if (QString(other) != c.name) EXPECT_FALSE(reached(other)->isChecked()) << other;
        }
    }
    EXPECT_TRUE(sheet.proxyPicker()->isEnabled());
    QTest::mouseClick(sheet.optionRow(Kind::block), Qt::LeftButton);
    EXPECT_TRUE(reached("Block")->isChecked()) << "a tap on the row moves the mark too";
    AppLanguage::setStoredChoice("system");
}

TEST(DiscoveryFallbackSheet, CancelHandsOnOnceAndNeverConfirms) {
    testsupport::qtApplication();
    Answers answers;
    DiscoveryFallbackSheet sheet(twoProxies, Kind::direct, std::nullopt, answers);
    Outcome outcome;
    outcome.watch(sheet);
    // Rejecting the sheet counts as its one cancel. The two calls after it arrive at a finished
    // sheet: no second cancelled signal, and confirmChoice() does not even ask, which the empty
    // answers list would punish with an exception.
    sheet.reject();
    sheet.cancelChoice();
    sheet.confirmChoice();
    EXPECT_EQ(outcome.cancelled, 1);
    EXPECT_TRUE(outcome.confirmed.empty());
    EXPECT_EQ(answers.asked, 0);
}

// The page that holds the sheet can go while the alert "Before You Start Discovery" is up (the
// window hidden or minimised lets its page go, a tray action shows another page): the alert closes
// with it, nothing is handed on, and nothing the page owned is used or freed twice after.
TEST(DiscoveryFallbackSheet, ThePageGoingWhileTheAlertIsUpEndsBothAndHandsNothingOn) {
    testsupport::qtApplication();
    DiscoveryFallbackSheet::AlertConfirmation alert;
    for (const bool pressFirst : {false, true}) {
        SCOPED_TRACE(pressFirst ? "Continue pressed as the page goes" : "the page goes alone");
        // Held by a raw pointer because the timer below deletes it in the middle of
        // confirmChoice(). The sheet is its child and goes with it.
        auto* page = new QWidget;
        page->resize(800, 500);
        page->show();
        auto* sheet = new DiscoveryFallbackSheet(twoProxies, Kind::proxy, sheetID(1), alert, page);
        Outcome outcome;
        outcome.watch(*sheet);
        sheet->open();
        bool alertSeen = false;
        // confirmChoice() does not return while the alert is up, so the page can only be removed
        // from inside the alert's event loop, which is where this timer fires.
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            auto* shown = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // Ticks before the alert appears do nothing, and the sheet itself is no QMessageBox.
            // The page check keeps a later tick from deleting twice.
            if (shown == nullptr || page == nullptr) return;
            alertSeen = true;
            // Continue pressed, and the page gone before the alert's loop hands the answer back.
            if (auto* asked = dynamic_cast<AppAlert*>(shown); pressFirst && asked != nullptr) asked->button(1)->click();
            delete page;
            page = nullptr;
            watch.stop();
        });
        watch.start(1);
        // The sheet no longer exists when this returns. From here on only the test's own locals
        // may be read.
        sheet->confirmChoice();
        watch.stop();
        // Without this the test could pass with the alert never shown and the page never removed
        // under it.
        EXPECT_TRUE(alertSeen);
        EXPECT_EQ(page, nullptr);
        EXPECT_TRUE(outcome.confirmed.empty());
        QApplication::processEvents();
    }
}

TEST(ConnectionFailureLabels, EveryReasonHasATitleInBothLanguages) {
    using R = ConnectionLogDTO::FailureReason;
    // The count is fixed on purpose: a new reason fails here until its title, and the number of
    // distinct titles below, have been considered.
    EXPECT_EQ(failureReasonAllCases().size(), 26u);
    std::set<std::string_view> labels;
    for (R reason : failureReasonAllCases()) {
        const std::string_view label = failureShortLabelKey(reason);
        EXPECT_FALSE(label.empty()) << rawValue(reason);
        // A Chinese text equal to its key counts as untranslated. The length is passed along
        // because a string_view need not end in a null character.
        EXPECT_NE(AppLanguage::localized(label, AppLanguage::simplifiedChinese), QString::fromUtf8(label.data(), qsizetype(label.size())))
            << label;
        labels.insert(label);
    }
    // Each pair saves one title and the triple two: 26 - 3 - 2 = 21.
    EXPECT_EQ(labels.size(), 21u) << "three pairs and one triple share a title";
    EXPECT_EQ(failureShortLabelKey(R::proxyRealityNotAuthenticated), "Auth failed");
    EXPECT_EQ(failureShortLabelKey(R::proxyShadowTLSNotAuthenticated), "Auth failed");
    EXPECT_EQ(failureShortLabelKey(R::proxyAuthenticationFailed), "Auth failed");
    EXPECT_EQ(failureShortLabelKey(R::udpRelayFailedWithoutFallback), "UDP relay failed");
    // An unreadable proxy password reads as the latency cell reads it for the same cause, in both languages.
    const std::string_view latency = LatencyFailure::shortLabel(LatencyFailure::Reason::passwordUnreadable);
    EXPECT_EQ(failureShortLabelKey(R::proxyPasswordUnreadable), latency);
    for (auto language : {AppLanguage::english, AppLanguage::simplifiedChinese}) {
        EXPECT_EQ(AppLanguage::localized(failureShortLabelKey(R::proxyPasswordUnreadable), language),
                  AppLanguage::localized(latency, language));
    }
}

} // namespace
} // namespace muvelo
