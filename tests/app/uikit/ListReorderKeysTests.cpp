/*
 * Checks that Alt+Up and Alt+Down move list rows, once in a table view whose model is rebuilt
 * during the move and once in a list of separate row widgets that are rebuilt later. The key press
 * becomes a row and a destination, which go to the owner's move call. The owner alone holds the
 * order and redraws from it, then reports the redraw through rowsRedrawn(). The moved row has to
 * be current or focused afterwards and its new position told as an accessible description. The
 * last test reads the texts in a second language and sets the language back.
 */
#include "app/uikit/ListReorderKeys.h"

#include "app/shell/AppLanguage.h"
#include "app/uikit/ListColumnViews.h"
#include "tests/support/QtApplication.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QStandardItemModel>
#include <QTableView>
#include <QTest>
#include <QVBoxLayout>

#include <memory>
#include <string>
#include <vector>

namespace muvelo {
namespace {

// A page as the list pages build it: the order lives in the page's own list, a move goes through the
// drop call and the rows are drawn anew from it (as a save's redraw does).
struct ReorderPage {
    std::vector<std::string> order{"A", "B", "C", "D"};
    bool reordering = true;
    int moves = 0;
    QStandardItemModel model;
    QTableView view;

    ReorderPage() {
        redraw();
        view.setModel(&model);
        // The destination is an insertion point counted before the row is taken out. Moving row 0
        // down one place therefore arrives as 2: after the erase it is lowered to 1 and the order
        // is B, A, C, D. Moving row 2 up arrives as 1 and is used as it is.
        ListReorderKeys* keys = ListReorderKeys::forView(view, [this] { return reordering; }, [this](int from, int destination) {
            ++moves;
            const std::string moved = order[std::size_t(from)];
            order.erase(order.begin() + from);
            order.insert(order.begin() + (destination > from ? destination - 1 : destination), moved);
            redraw();
        });
        // clear() emits modelReset before redraw() appends the rows, so rowsRedrawn() is called
        // while the model is still empty. It is connected after the first redraw(), which is no
        // move and need not be reported.
        QObject::connect(&model, &QAbstractItemModel::modelReset, keys, &ListReorderKeys::rowsRedrawn);
        view.show();
        view.activateWindow();
        view.setFocus();
    }
    void redraw() {
        // Clearing the model also loses the view's current index, so after each move the current
        // row has to be set anew.
        model.clear();
        for (const std::string& name : order) model.appendRow(new QStandardItem(QString::fromStdString(name)));
    }
};

TEST(ListReorderKeys, AltArrowsMoveTheCurrentRowOnlyWhileReorderingAndNeverPastTheEnds) {
    testsupport::qtApplication();
    // A current of -1 marks the cases where the key must do nothing; the checks on the current
    // row, its description and the focus are skipped for them.
    struct Case {
        const char* name;
        bool reordering;
        int start;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        std::vector<std::string> order;
        int current;
        const char* told;
    };
    const std::vector<Case> cases{
        {"down from the first", true, 0, Qt::Key_Down, Qt::AltModifier, {"B", "A", "C", "D"}, 1, "Moved to 2 of 4"},
        {"up from the third", true, 2, Qt::Key_Up, Qt::AltModifier, {"A", "C", "B", "D"}, 1, "Moved to 2 of 4"},
        {"up from the first", true, 0, Qt::Key_Up, Qt::AltModifier, {"A", "B", "C", "D"}, 0, "Moved to 1 of 4"},
        {"down from the last", true, 3, Qt::Key_Down, Qt::AltModifier, {"A", "B", "C", "D"}, 3, "Moved to 4 of 4"},
        {"outside reorder mode", false, 0, Qt::Key_Down, Qt::AltModifier, {"A", "B", "C", "D"}, -1, ""},
        {"without Alt", true, 0, Qt::Key_Down, Qt::NoModifier, {"A", "B", "C", "D"}, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReorderPage page;
        page.reordering = c.reordering;
        page.view.setCurrentIndex(page.model.index(c.start, 0));
        QTest::keyClick(&page.view, c.key, c.modifiers);
        EXPECT_EQ(page.order, c.order);
        // The number of moves follows from the expected order: unchanged means that the move call
        // was not made, not that a row was moved onto itself.
        EXPECT_EQ(page.moves, (c.order == std::vector<std::string>{"A", "B", "C", "D"} ? 0 : 1)) << "the ends call no move";
        if (c.current >= 0) {
            EXPECT_EQ(page.view.currentIndex().row(), c.current) << "the moved row stays current";
            EXPECT_EQ(page.view.currentIndex().data().toString().toStdString(), page.order[std::size_t(c.current)]);
            // Positions are told from 1, so row 1 of four is "2 of 4". At either end the position
            // is still told although nothing moves.
            EXPECT_EQ(page.view.accessibleDescription().toStdString(), c.told);
            EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] { return page.view.hasFocus(); }));
        }
    }
}

TEST(ListReorderKeys, RowsOfTheirOwnKeepTheMovedRowFocusedAfterALaterRedraw) {
    testsupport::qtApplication();
    std::vector<std::string> order{"A", "B", "C"};
    // The stored order and the drawn one are kept apart here. A move changes only this copy, and
    // the rows show it after order = saved and another redraw.
    std::vector<std::string> saved = order;
    QWidget list;
    auto* layout = new QVBoxLayout(&list);
    std::vector<QWidget*> rows;
    // redraw() uses this pointer for each row, so it has to be set before the first redraw.
    ListReorderKeys* keys = nullptr;
    const auto redraw = [&] {
        // The old widgets live on until events run, and one of them may still have the focus. The
        // vector is emptied at once, so that only the new rows are counted and asked for focus.
        for (QWidget* row : rows) row->deleteLater();
        rows.clear();
        for (const std::string& name : order) {
            auto* row = new QWidget(&list);
            row->setObjectName(QString::fromStdString(name));
            row->setFocusPolicy(Qt::StrongFocus);
            layout->addWidget(row);
            keys->watch(*row);
            rows.push_back(row);
        }
        keys->rowsRedrawn();
    };
    // Holds references to the test's vectors and so sees the rows of the latest redraw. The
    // vectors are declared before the list widget and outlive it.
    struct OwnRows final : ReorderableRows {
        std::vector<QWidget*>& rows;
        std::vector<std::string>& saved;
        OwnRows(std::vector<QWidget*>& rows, std::vector<std::string>& saved) : rows(rows), saved(saved) {}
        bool reordering() override { return true; }
        int count() override { return int(rows.size()); }
        // The focused row is the current one; -1 means that none has the focus.
        int current() override {
            for (std::size_t i = 0; i < rows.size(); ++i) {
                if (rows[i]->hasFocus()) return int(i);
            }
            return -1;
        }
        // The store takes the order now; the rows follow only on the next redraw.
        void move(int from, int destination) override {
            const std::string moved = saved[std::size_t(from)];
            saved.erase(saved.begin() + from);
            saved.insert(saved.begin() + (destination > from ? destination - 1 : destination), moved);
        }
        QWidget* focus(int row) override {
            rows[std::size_t(row)]->setFocus();
            return rows[std::size_t(row)];
        }
    };
    keys = new ListReorderKeys(std::make_unique<OwnRows>(rows, saved), &list);
    redraw();
    list.show();
    list.activateWindow();
    rows[0]->setFocus();
    // The key press must wait for the focus: without it current() gives -1 and there is no row to
    // move.
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return rows[0]->hasFocus(); }));
    QTest::keyClick(rows[0], Qt::Key_Down, Qt::AltModifier);
    EXPECT_EQ(saved, (std::vector<std::string>{"B", "A", "C"}));
    order = saved;
    redraw();
    // rows[1] is a widget that did not exist when the key was pressed, so the focus must have been
    // passed on by the redraw.
    EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] { return rows[1]->hasFocus(); })) << "the new row A holds the focus";
    EXPECT_EQ(rows[1]->objectName(), "A");
    EXPECT_EQ(rows[1]->accessibleDescription(), ListReorderKeys::movedText(2, 3));
}

TEST(ListReorderKeys, TheToggleNamesTheKeysAndTheMoveIsToldInTheInterfaceLanguage) {
    testsupport::qtApplication();
    ListReorderToggle toggle;
    EXPECT_EQ(toggle.accessibleDescription(), "Alt+Up and Alt+Down move the selected row.");
    AppLanguage::setStoredChoice("zh-Hans");
    AppLanguage::applyToApplication();
    // Lets the language change reach the toggle before its text is read.
    QApplication::processEvents();
    EXPECT_EQ(toggle.toolTip(), QString::fromUtf8("重新排序\nAlt+上箭头和 Alt+下箭头移动所选的行。"));
    EXPECT_EQ(ListReorderKeys::movedText(3, 7), QString::fromUtf8("已移到第 3 位，共 7 位"));
    // These tests have no fixture to clean up after them. The checks above are EXPECTs, which do
    // not leave the body, so this is reached even when one of them fails.
    AppLanguage::setStoredChoice("system");
    AppLanguage::applyToApplication();
    QApplication::processEvents();
}

} // namespace
} // namespace muvelo
