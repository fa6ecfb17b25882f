#include "app/uikit/Alert.h"
#include "tests/support/QtApplication.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <optional>
#include <vector>

namespace muvelo {
namespace {

using Kind = AlertButtonKind;

struct AlertCase {
    const char* name;
    std::vector<AlertButton> buttons;
    std::optional<std::size_t> asked;
    int onReturn; // the button Return presses
    int onEscape; // the button Escape presses
};

const std::vector<AlertCase>& alertCases() {
    static const std::vector<AlertCase> cases{
        {"delete, no Return action named", {{"Cancel", Kind::cancel}, {"Delete", Kind::destructive}}, std::nullopt, 0, 0},
        {"delete listed first", {{"Delete", Kind::destructive}, {"Cancel", Kind::cancel}}, std::nullopt, 1, 1},
        {"a destructive Return action is refused", {{"Clear", Kind::destructive}, {"Cancel", Kind::cancel}}, 0, 1, 1},
        {"the positive action", {{"Cancel", Kind::cancel}, {"Trust", Kind::action}}, std::nullopt, 1, 0},
        {"Cancel named the Return action", {{"Cancel", Kind::cancel}, {"Continue", Kind::action}}, 0, 0, 0},
        {"the second action named", {{"Collect Log First", Kind::action}, {"Open GitHub", Kind::action}, {"Cancel", Kind::cancel}}, 1, 1, 2},
        {"three answers",
         {{"Keep Proxy Running", Kind::action}, {"Stop Proxy & Quit", Kind::action}, {"Cancel", Kind::cancel}}, 0, 0, 2},
        {"a notice", {{"OK", Kind::action}}, std::nullopt, 0, 0},
        {"two actions and no cancel", {{"Quit", Kind::action}, {"Show in File Manager", Kind::action}}, std::nullopt, 0, 0},
    };
    return cases;
}

// Presses `key` where the focus is, as a keyboard does, and gives the button the alert took.
int pressedBy(AppAlert& alert, Qt::Key key) {
    QWidget* focus = alert.focusWidget() != nullptr ? alert.focusWidget() : &alert;
    QTest::keyClick(focus, key);
    return alert.pressedIndex();
}

// Return and Escape press the buttons each alert means, from the focus it opens with, and a destructive
// button is neither the default nor focused first.
TEST(AppAlerts, ReturnAndEscapePressTheMeantButtonsAndNeverADestructiveOneFirst) {
    testsupport::qtApplication();
    for (const AlertCase& item : alertCases()) {
        for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
            SCOPED_TRACE(std::string(item.name) + (key == Qt::Key_Escape ? " / Escape" : " / Return"));
            AlertSpec spec{QMessageBox::Warning, "Delete Proxy", "Delete \"<b>Tokyo</b>\"?", item.buttons, item.asked};
            AppAlert alert(spec, nullptr);
            alert.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&alert));
            QPushButton* focused = qobject_cast<QPushButton*>(alert.focusWidget());
            ASSERT_NE(focused, nullptr);
            EXPECT_EQ(focused, alert.button(std::size_t(item.onReturn))) << "Return's button has the first focus";
            for (std::size_t i = 0; i < item.buttons.size(); ++i) {
                if (item.buttons[i].kind != Kind::destructive) continue;
                EXPECT_FALSE(alert.button(i)->isDefault());
                EXPECT_NE(alert.focusWidget(), alert.button(i));
            }
            EXPECT_EQ(pressedBy(alert, key), key == Qt::Key_Escape ? item.onEscape : item.onReturn);
            EXPECT_FALSE(alert.isVisible());
        }
    }
}

// Moved to by Tab, a button answers Space; Return still gives the alert's own Return action.
TEST(AppAlerts, TabReachesEveryButtonAndSpacePressesIt) {
    testsupport::qtApplication();
    const std::vector<AlertButton> buttons{{"Cancel", Kind::cancel}, {"Delete", Kind::destructive}};
    for (const Qt::Key key : {Qt::Key_Space, Qt::Key_Return}) {
        AppAlert alert({QMessageBox::Warning, "Delete Rule", "", buttons, std::nullopt}, nullptr);
        alert.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&alert));
        QPushButton* remove = alert.button(1);
        for (int step = 0; step < 4 && alert.focusWidget() != remove; ++step) QTest::keyClick(alert.focusWidget(), Qt::Key_Tab);
        ASSERT_EQ(alert.focusWidget(), remove);
        EXPECT_EQ(pressedBy(alert, key), key == Qt::Key_Space ? 1 : 0);
    }
}

// The title is the box's own text and the message its informative text, both shown as written: outside
// words that look like markup stay words, and "&" is no mnemonic.
TEST(AppAlerts, TitleAndMessageAreInTheBoxAsPlainText) {
    testsupport::qtApplication();
    AppAlert alert({QMessageBox::Warning, "Delete \"<i>A & B</i>\"", "<a href=\"x\">link</a>", {{"Stop & Quit", Kind::action}}, std::nullopt},
                   nullptr);
    alert.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&alert));
    EXPECT_EQ(alert.text(), "Delete \"<i>A & B</i>\"");
    EXPECT_EQ(alert.textFormat(), Qt::PlainText);
    EXPECT_EQ(alert.informativeText(), "<a href=\"x\">link</a>");
    auto* informative = alert.findChild<QLabel*>("qt_msgbox_informativelabel");
    ASSERT_NE(informative, nullptr);
    EXPECT_EQ(informative->textFormat(), Qt::PlainText);
    EXPECT_EQ(alert.button(0)->text(), "Stop && Quit");
}

// A short title no longer sets the box's width: the message keeps a reading width, so a Chinese
// sentence runs more than a few characters a line, in a box as short as its lines allow.
TEST(AppAlerts, TheMessageKeepsAReadingWidthWhateverTheTitlesLength) {
    testsupport::qtApplication();
    for (const char* title : {"删除策略组", "Delete Policy Group"}) {
        SCOPED_TRACE(title);
        AppAlert alert({QMessageBox::Warning, QString::fromUtf8(title),
                        QString::fromUtf8("确定要删除“Auto”吗？此操作无法撤销。"),
                        {{"Delete", Kind::destructive}, {"Cancel", Kind::cancel}}, std::nullopt},
                       nullptr);
        alert.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&alert));
        auto* informative = alert.findChild<QLabel*>("qt_msgbox_informativelabel");
        ASSERT_NE(informative, nullptr);
        const int oneLine = informative->fontMetrics().height();
        EXPECT_LE(informative->height(), 2 * oneLine + 4) << "the sentence in at most two lines";
    }
}

} // namespace
} // namespace muvelo
