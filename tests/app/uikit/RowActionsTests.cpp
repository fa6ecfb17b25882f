/*
 * Drives a row's actions by key, context menu and screen reader, sending real key events to shown
 * windows and comparing what the callbacks logged. The Table fixture serves the first two tests:
 * its callback builds the actions of whichever row it is asked for, and pressing one appends its
 * name and row to the log. The other two tests set up a table with a switch and a foreign control,
 * or a plain row of buttons, with a log of their own. Each key goes on from the focus the one
 * before it left, so the order of the keys in a test matters.
 */
#include "app/uikit/RowActions.h"
#include "tests/support/QtApplication.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QHBoxLayout>
#include <QMenu>
#include <QStandardItemModel>
#include <QTableView>
#include <QTest>
#include <QToolButton>

#include <string>
#include <vector>

namespace muvelo {
namespace {

// Asks the accessibility interface rather than the button's text, so the result is what a screen
// reader is told. A widget without an interface gives an empty string, which fails the comparison
// instead of crashing the test.
QString spokenName(QWidget* widget) {
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
    return face != nullptr ? face->text(QAccessible::Name) : QString();
}

// Runs the event loop until some menu is visible, because the menu need not be up when the key
// press returns. The result is null if the wait ends without one, so callers assert on it before
// use.
QMenu* openMenu() {
    QMenu* menu = nullptr;
    testsupport::eventuallyProcessingEvents([&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            // A closed menu can stay among the top-level widgets until it is deleted, so a menu
            // counts only while visible.
            if (auto* shown = qobject_cast<QMenu*>(widget); shown != nullptr && shown->isVisible()) menu = shown;
        }
        return menu != nullptr;
    });
    return menu;
}

// The model is declared before the view, so the view is destroyed first and never has to let go of
// a dead model.
struct Table {
    QStandardItemModel model{3, 2};
    QTableView view;
    std::vector<std::string> pressed;
    RowActionBar* bar = nullptr;

    Table() {
        view.setModel(&model);
        view.setColumnWidth(1, 90);
        view.resize(300, 200);
        // The rectangles count from the top left of the action's cell. Column 1 is set to 90 wide
        // above, and the last button runs from 62 to 82, so the three fit side by side.
        bar = new RowActionBar(view, [] { return 1; }, [this](int row) {
            // The row goes into each callback as copied text, so a press logs the row its action
            // was built for, whichever row is current by then.
            const std::string at = std::to_string(row);
            // Test is disabled on row 2 alone, which gives the tests one row with an action to
            // skip. Edit and Delete leave the tool tip empty to exercise the fallback to the name.
            return std::vector<RowAction>{
                {"Test", "Test latency", QRect(2, 2, 20, 20), row != 2, [this, at] { pressed.push_back("Test " + at); }},
                {"Edit", "", QRect(32, 2, 20, 20), true, [this, at] { pressed.push_back("Edit " + at); }},
                {"Delete", "", QRect(62, 2, 20, 20), true, [this, at] { pressed.push_back("Delete " + at); }},
            };
        });
        // The view is shown, activated and focused before a row is made current, and the events
        // then run so that the first key of a test meets a table that has caught up.
        view.show();
        view.activateWindow();
        view.setFocus();
        view.setCurrentIndex(model.index(0, 0));
        QApplication::processEvents();
    }
    QWidget* focus() const { return QApplication::focusWidget(); }
    // The key goes to whatever holds the focus, not to the view, so a sequence follows the focus
    // from the row onto a button and along. Something must hold the focus when this is called.
    void key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(focus(), key, modifiers);
        QApplication::processEvents();
    }
};

// From the row, Tab reaches its actions; the arrows walk them, skipping what cannot be pressed, and
// the rows; Return and Space press; each says its name and shows its tool tip.
TEST(RowActions, TheKeyboardWalksARowsActionsByNameAndPressesThem) {
    testsupport::qtApplication();
    Table table;
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&table.view));
    table.key(Qt::Key_Tab);
    EXPECT_EQ(spokenName(table.focus()), "Test");
    EXPECT_EQ(table.focus()->toolTip(), "Test latency");
    table.key(Qt::Key_Right);
    EXPECT_EQ(spokenName(table.focus()), "Edit");
    EXPECT_EQ(table.focus()->toolTip(), "Edit") << "an action without its own tip shows its name";
    table.key(Qt::Key_Return);
    // The press is waited for before the row changes, so that its entry is in the log first.
    testsupport::eventuallyProcessingEvents([&] { return !table.pressed.empty(); });
    table.key(Qt::Key_Down);
    EXPECT_EQ(table.view.currentIndex().row(), 1);
    EXPECT_EQ(spokenName(table.focus()), "Edit") << "the same action on the next row";
    // From Edit on row 1, Right reaches Delete and Space presses it, logging "Delete 1". Down
    // keeps Delete on row 2, the first Left goes to Edit, and the second finds only the disabled
    // Test and stays.
    table.key(Qt::Key_Right);
    table.key(Qt::Key_Space);
    table.key(Qt::Key_Down);
    table.key(Qt::Key_Left);
    table.key(Qt::Key_Left);
    EXPECT_EQ(spokenName(table.focus()), "Edit") << "a disabled action is passed over";
    testsupport::eventuallyProcessingEvents([&] { return table.pressed.size() >= 2; });
    EXPECT_EQ(table.pressed, (std::vector<std::string>{"Edit 0", "Delete 1"}));
    // The actions are buttons a screen reader can press too.
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(table.focus());
    ASSERT_NE(face, nullptr);
    ASSERT_NE(face->actionInterface(), nullptr);
    // Presses through the accessibility interface with no key or pointer event. The focus is still
    // on row 2's Edit, hence "Edit 2".
    face->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    testsupport::eventuallyProcessingEvents([&] { return table.pressed.size() >= 3; });
    EXPECT_EQ(table.pressed.back(), "Edit 2");
}

// The context-menu key offers the row's actions that can be pressed, from the row as from an action.
TEST(RowActions, TheContextMenuKeyOffersTheRowsActions) {
    testsupport::qtApplication();
    for (const bool fromAction : {false, true}) {
        SCOPED_TRACE(fromAction ? "from an action" : "from the row");
        Table table;
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&table.view));
        // Row 2 is the one whose Test is disabled, so the menu must come out with two entries
        // instead of three.
        table.view.setCurrentIndex(table.model.index(2, 0));
        QApplication::processEvents();
        if (fromAction) table.key(Qt::Key_Tab);
        table.key(Qt::Key_Menu);
        QMenu* menu = openMenu();
        ASSERT_NE(menu, nullptr);
        QStringList names;
        for (QAction* action : menu->actions()) names << action->text();
        EXPECT_EQ(names, (QStringList{"Edit", "Delete"}));
        // Triggering an action from code does not dismiss its menu, so it is closed by hand before
        // the next round looks for an open one.
        menu->actions().back()->trigger();
        menu->close();
        testsupport::eventuallyProcessingEvents([&] { return !table.pressed.empty(); });
        EXPECT_EQ(table.pressed, (std::vector<std::string>{"Delete 2"}));
    }
}

// Actions in several cells of a row, a switch among them and a control the row already shows: the keys
// walk them in the given order, a screen reader hears the switch's position, the control is the row's own
// and the drawn buttons lie over their cells, leaving the control free for the pointer.
TEST(RowActions, ASwitchInAnotherCellAndTheRowsOwnControlJoinTheActions) {
    testsupport::qtApplication();
    QStandardItemModel model{2, 3};
    QTableView view;
    view.setModel(&model);
    for (int column = 0; column < 3; ++column) view.setColumnWidth(column, 90);
    view.resize(400, 200);
    auto* mark = new QToolButton(view.viewport());
    mark->setAccessibleName("Mark");
    // The switch below covers 2 to 32 of the same cell, so a mark starting at 40 stays clear of
    // it.
    mark->setGeometry(view.columnViewportPosition(1) + 40, 4, 16, 16);
    std::vector<std::string> pressed;
    bool on = true;
    auto* bar = new RowActionBar(view, [] { return 2; }, [&](int row) {
        std::vector<RowAction> actions;
        // The position is read when the list is built and flipped by the callback, so a list built
        // after a press carries the new one.
        RowAction toggle{"Enabled", "", QRect(2, 2, 30, 16), true, [&] { on = !on; pressed.push_back("Enabled"); }};
        toggle.column = 1;
        toggle.checked = on;
        actions.push_back(toggle);
        // Only row 0 offers the mark, so it has three actions and row 1 has two; the waits on the
        // button count below rest on this.
        if (row == 0) {
            // The rectangle and callback stay empty because the existing control stands for this
            // action.
            RowAction own{"Mark", "", {}, true, {}};
            own.control = mark;
            actions.push_back(own);
        }
        actions.push_back({"Edit", "", QRect(2, 2, 20, 20), true, [&] { pressed.push_back("Edit"); }});
        return actions;
    });
    view.show();
    view.activateWindow();
    view.setFocus();
    view.setCurrentIndex(model.index(0, 0));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return bar->buttons().size() == 3; }));
    const auto key = [](Qt::Key pressedKey) {
        QTest::keyClick(QApplication::focusWidget(), pressedKey);
        QApplication::processEvents();
    };
    key(Qt::Key_Tab);
    QAbstractButton* toggle = bar->buttons()[0];
    EXPECT_EQ(QApplication::focusWidget(), toggle);
    EXPECT_EQ(toggle->geometry().topLeft(), view.visualRect(model.index(0, 1)).topLeft() + QPoint(2, 2)) << "over its own cell";
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(toggle);
    ASSERT_NE(face, nullptr);
    EXPECT_TRUE(face->state().checkable);
    EXPECT_TRUE(face->state().checked);
    EXPECT_EQ(bar->buttons()[1], mark) << "the row's own control, not one drawn over it";
    EXPECT_EQ(view.viewport()->childAt(mark->geometry().center()), mark) << "the pointer still reaches it";
    key(Qt::Key_Right);
    EXPECT_EQ(QApplication::focusWidget(), mark);
    key(Qt::Key_Right);
    EXPECT_EQ(spokenName(QApplication::focusWidget()), "Edit");
    // The first Left goes from Edit back to the mark and the second to the switch, which Space
    // then presses.
    key(Qt::Key_Left);
    key(Qt::Key_Left);
    key(Qt::Key_Space);
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return !pressed.empty(); }));
    EXPECT_EQ(pressed, (std::vector<std::string>{"Enabled"}));
    // The next row has no such control: the mark is left out, and left in place.
    key(Qt::Key_Down);
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return bar->buttons().size() == 2; }));
    EXPECT_EQ(view.currentIndex().row(), 1);
    EXPECT_EQ(spokenName(QApplication::focusWidget()), "Enabled") << "the same action on the next row";
    EXPECT_TRUE(mark->isVisible());
}

// A row of real buttons joined the same way: arrows between them, Return presses, the menu key offers them.
TEST(RowActions, ARowsOwnButtonsAnswerTheSameKeys) {
    testsupport::qtApplication();
    QWidget row;
    auto* layout = new QHBoxLayout(&row);
    std::vector<QAbstractButton*> buttons;
    std::vector<std::string> pressed;
    for (const char* name : {"Members", "Edit", "Delete"}) {
        auto* button = new QToolButton(&row);
        button->setAccessibleName(name);
        button->setFocusPolicy(Qt::TabFocus);
        // The name points at a string literal, so the captured pointer stays valid after the loop.
        QObject::connect(button, &QToolButton::clicked, [&pressed, name] { pressed.emplace_back(name); });
        layout->addWidget(button);
        buttons.push_back(button);
    }
    new RowActionKeys(buttons, &row);
    row.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&row));
    buttons[0]->setFocus();
    QTest::keyClick(buttons[0], Qt::Key_Right);
    EXPECT_EQ(QApplication::focusWidget(), buttons[1]);
    QTest::keyClick(buttons[1], Qt::Key_Return);
    // The log is compared without a wait, so Return has to click within the key event itself.
    EXPECT_EQ(pressed, (std::vector<std::string>{"Edit"}));
    // Shift+F10 is the usual chord for the context menu on keyboards without a menu key.
    QTest::keyClick(buttons[1], Qt::Key_F10, Qt::ShiftModifier);
    QMenu* menu = openMenu();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->actions().size(), 3);
    menu->close();
}

} // namespace
} // namespace muvelo
