// Every page's rows walked by the keyboard alone while the app's pictures show them: from a row, Tab reaches
// its actions, the arrows walk them and the rows, and a screen reader hears each action's name.
#include "app/shell/AppLanguage.h"
#include "app/uikit/HelpGlyph.h"
#include "tests/app/screenshots/CatalogueWalk.h"
#include "tests/support/QtApplication.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleTableInterface>
#include <QAction>
#include <QMenu>
#include <QEvent>
#include <QPointer>
#include <QTest>
#include <QToolButton>

#include <map>
#include <set>
#include <string>

namespace muvelo {
namespace {

QString heard(QWidget* widget) {
    QAccessibleInterface* face = widget != nullptr ? QAccessible::queryAccessibleInterface(widget) : nullptr;
    return face != nullptr ? face->text(QAccessible::Name) : QString();
}

// The actions each page's rows offer, by the list's name, and those every row offers.
struct PageRows {
    std::set<QString> somewhere;
    std::set<QString> everyRow;
    // The context-menu key on an action offers the row's actions in a menu.
    bool menuKey = false;
};
const std::map<QString, PageRows>& pageRows() {
    static const std::map<QString, PageRows> pages{
        {"ProxyTable", {{"Test latency", "Edit", "Delete"}, {"Edit", "Delete"}, true}},
        {"RuleTable", {{"Kill Switch", "Manage child components", "Copy to another configuration", "Edit", "Delete"}, {"Edit", "Delete"}, true}},
        {"connections-list", {{"View connection details", "Add Rule"}, {}, true}},
        // A group's members button is named by its count ("3 members").
        {"groupRow", {{"Test the members", "Edit", "Delete"}, {"Edit", "Delete"}, true}},
        {"ChildRuleRow", {{"Enabled", "Edit", "Delete"}, {"Edit", "Delete"}, true}},
        {"SubscriptionListView table", {{"Update", "Edit", "Delete"}, {"Edit", "Delete"}, true}},
        // The row's actions button opens Edit, Duplicate and Delete; a row not active offers Activate.
        {"ConfigurationRowView", {{"Activate", "Actions", "Edit", "Duplicate", "Delete"}, {"Actions", "Edit", "Delete"}}},
        {"wifiRule", {{"Remove"}, {"Remove"}}},
        // A line that opens says so and opens and closes by the arrows.
        {"TrafficTableView", {{"Expand", "Collapse"}, {}}},
    };
    return pages;
}

// A list by its name, or a table that has none by the page it lies in.
QString listName(const QWidget& widget) {
    if (!widget.objectName().isEmpty() || qobject_cast<const QAbstractItemView*>(&widget) == nullptr) return widget.objectName();
    for (const QWidget* up = widget.parentWidget(); up != nullptr; up = up->parentWidget()) {
        if (up->objectName().endsWith("ListView")) return up->objectName() + " table";
    }
    return QString();
}

// The names a focused control offers: its own, and a menu's actions where it opens one.
std::set<QString> offered(QWidget* control) {
    std::set<QString> names{heard(control)};
    if (auto* tool = qobject_cast<QToolButton*>(control); tool != nullptr && tool->menu() != nullptr) {
        for (QAction* action : tool->menu()->actions()) {
            if (!action->isSeparator() && action->isVisible()) names.insert(QString(action->text()).remove('&'));
        }
    }
    return names;
}

class RowWalk final : public QObject {
public:
    std::map<QString, std::set<QString>> reached; // list -> action names
    std::set<QString> walked;
    std::vector<std::string> faults;

    // A list is walked again once its rows changed while some of its actions were never reached: a
    // later picture can show rows that offer them (Discovery's Add Rule).
    bool wantsWalk(const QString& list) const {
        if (!walked.count(list)) return true;
        if (!changed_.count(list)) return false;
        for (const QString& name : pageRows().at(list).somewhere) {
            if (!reached.count(list) || !reached.at(list).count(name)) return true;
        }
        return false;
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Paint || busy_) return false;
        auto* widget = qobject_cast<QWidget*>(watched);
        // A list paints in its viewport.
        if (widget != nullptr && !pageRows().count(listName(*widget)) && widget->parentWidget() != nullptr) widget = widget->parentWidget();
        if (widget == nullptr || !pageRows().count(listName(*widget)) || !wantsWalk(listName(*widget))) return false;
        const QString list = listName(*widget);
        if (queued_.count(list)) return false;
        queued_.insert(list);
        QPointer<QWidget> target = widget;
        // Not inside a paint: once the picture's pause handles its events, one walk at a time.
        QMetaObject::invokeMethod(this, [this, target, list] {
            queued_.erase(list);
            if (busy_ || !target || !target->isVisible() || !wantsWalk(list)) return;
            walk(*target);
        }, Qt::QueuedConnection);
        return false;
    }

private:
    bool busy_ = false;
    std::set<QString> untipped_;

    // A button that shows no words of its own tells the pointer what it does (a help glyph's click shows
    // its explanation).
    void untipped(QWidget* control) {
        auto* button = qobject_cast<QAbstractButton*>(control);
        if (button == nullptr || qobject_cast<HelpGlyph*>(button) != nullptr || !button->text().isEmpty() || !button->toolTip().isEmpty()) return;
        if (untipped_.insert(heard(button)).second) faults.push_back("no tool tip on \"" + heard(button).toStdString() + "\"");
    }
    std::set<QString> queued_;
    std::set<QString> changed_;
    std::set<const QAbstractItemModel*> followed_;

    static QWidget* focus(QWidget& inside) {
        QWidget* window = inside.window();
        return window->focusWidget();
    }
    static void press(QWidget* at, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        if (at == nullptr) return;
        QTest::keyClick(at, key, modifiers);
        QApplication::processEvents();
    }
    static bool activate(QWidget& widget) {
        widget.window()->activateWindow();
        return testsupport::eventuallyProcessingEvents([&] { return QApplication::activeWindow() == widget.window(); },
                                                       std::chrono::seconds(10));
    }

    // The names Left then Right reach from the focused action, staying inside `row`: an arrow that leaves
    // the row (to the next row's action) is taken back.
    std::set<QString> rowNames(QWidget& row) {
        std::set<QString> names;
        QWidget* inside = focus(row);
        for (int i = 0; i < 8 && inside != nullptr; ++i) {
            press(inside, Qt::Key_Left);
            QWidget* now = focus(row);
            if (now == inside) break;
            if (now == nullptr || !row.isAncestorOf(now)) {
                inside->setFocus(Qt::OtherFocusReason);
                break;
            }
            inside = now;
        }
        std::set<QWidget*> heardHere;
        for (QWidget* at = inside; at != nullptr && row.isAncestorOf(at) && heardHere.insert(at).second;) {
            const std::set<QString> here = offered(at);
            untipped(at);
            names.insert(here.begin(), here.end());
            press(at, Qt::Key_Right);
            QWidget* now = focus(row);
            if (now != nullptr && !row.isAncestorOf(now)) {
                at->setFocus(Qt::OtherFocusReason);
                break;
            }
            at = now;
        }
        return names;
    }

    // The menu the context-menu key opens on the focused action of `row`, closed again; a fault where
    // none opens or it lacks an action every row offers.
    void checkMenu(QWidget& row, const QString& list, int at) {
        QWidget* from = focus(row);
        if (from == nullptr || !row.isAncestorOf(from)) return;
        press(from, Qt::Key_Menu);
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        const std::string where = list.toStdString() + " row " + std::to_string(at);
        if (menu == nullptr) {
            faults.push_back(where + ": the context-menu key opened no menu");
            return;
        }
        std::set<QString> names;
        for (QAction* action : menu->actions()) names.insert(action->text());
        for (const QString& name : pageRows().at(list).everyRow) {
            if (!names.count(name)) faults.push_back(where + ": the context menu has no \"" + name.toStdString() + "\"");
        }
        menu->close();
        QApplication::processEvents();
        if (from) from->setFocus(Qt::OtherFocusReason);
    }

    void walk(QWidget& widget) {
        busy_ = true;
        if (!activate(widget)) {
            busy_ = false;
            return;
        }
        auto* view = qobject_cast<QAbstractItemView*>(&widget);
        if (view != nullptr && pageRows().at(listName(widget)).somewhere.count("Expand")) walkDisclosures(*view);
        else if (view != nullptr) walkList(*view);
        else walkWidgetRows(widget);
        busy_ = false;
    }

    void walkList(QAbstractItemView& view) {
        const QString list = listName(view);
        const int rows = view.model() != nullptr ? std::min(view.model()->rowCount(), 12) : 0;
        if (rows == 0) return;
        view.setFocus(Qt::TabFocusReason);
        press(&view, Qt::Key_Home);
        press(&view, Qt::Key_Tab);
        if (focus(view) == &view || focus(view) == nullptr || !view.isAncestorOf(focus(view))) {
            // Rows whose actions rest (a reorder) or offer none yet: the next picture tries again.
            return;
        }
        walked.insert(list);
        changed_.erase(list);
        if (QAbstractItemModel* model = view.model(); model != nullptr && !followed_.count(model)) {
            followed_.insert(model);
            const auto mark = [this, list] { changed_.insert(list); };
            connect(model, &QAbstractItemModel::modelReset, this, mark);
            connect(model, &QAbstractItemModel::rowsInserted, this, mark);
        }
        for (int row = 0; row < rows; ++row) {
            if (view.currentIndex().row() != row) {
                faults.push_back(list.toStdString() + ": Down from an action did not reach row " + std::to_string(row));
                break;
            }
            const std::set<QString> names = rowNames(view);
            if (pageRows().at(list).menuKey) checkMenu(view, list, row);
            reached[list].insert(names.begin(), names.end());
            for (const QString& name : pageRows().at(list).everyRow) {
                if (!names.count(name)) faults.push_back(list.toStdString() + " row " + std::to_string(row) + ": no \"" + name.toStdString() + "\"");
            }
            if (row + 1 < rows) press(focus(view), Qt::Key_Down);
        }
    }

    // What a screen reader hears of a line's first cell beside its name. The offscreen platform has no
    // accessibility bridge, so the views never tell the kept cells of a new model: each question starts
    // from a table interface of its own.
    static QString cellDescription(QAbstractItemView& view, int row) {
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(&view);
        QAccessibleTableInterface* table = face != nullptr ? face->tableInterface() : nullptr;
        QAccessibleInterface* cell = table != nullptr ? table->cellAt(row, 0) : nullptr;
        const QString description = cell != nullptr ? cell->text(QAccessible::Description) : QString();
        if (face != nullptr) QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(face));
        return description;
    }

    void walkDisclosures(QAbstractItemView& view) {
        const QString list = listName(view);
        if (view.model() == nullptr || view.model()->rowCount() == 0) return;
        view.setFocus(Qt::TabFocusReason);
        press(&view, Qt::Key_Home);
        walked.insert(list);
        for (int row = 0; row < std::min(view.model()->rowCount(), 12); ++row) {
            if (view.currentIndex().row() != row) {
                faults.push_back(list.toStdString() + ": Down did not reach line " + std::to_string(row));
                break;
            }
            if (cellDescription(view, row) == "Expand") {
                reached[list].insert("Expand");
                const int closed = view.model()->rowCount();
                press(&view, Qt::Key_Right);
                if (view.model()->rowCount() <= closed || cellDescription(view, row) != "Collapse") {
                    faults.push_back(list.toStdString() + " line " + std::to_string(row) + ": Right did not open it");
                } else {
                    reached[list].insert("Collapse");
                }
                press(&view, Qt::Key_Left);
                if (view.model()->rowCount() != closed) faults.push_back(list.toStdString() + " line " + std::to_string(row) + ": Left did not close it");
            }
            press(&view, Qt::Key_Down);
        }
    }

    void walkWidgetRows(QWidget& row) {
        QWidget* page = row.parentWidget();
        const QString list = row.objectName();
        // The first row's first control, then Tab and the arrows alone.
        QAbstractButton* first = nullptr;
        for (QAbstractButton* button : row.findChildren<QAbstractButton*>()) {
            if (first == nullptr && button->isVisible() && button->isEnabled() && button->focusPolicy() & Qt::TabFocus) first = button;
        }
        if (first == nullptr || page == nullptr) return;
        first->setFocus(Qt::TabFocusReason);
        walked.insert(list);
        int rowsSeen = 0;
        std::set<QWidget*> rowsWalked;
        for (QWidget* at = &row; at != nullptr && rowsSeen < 12 && rowsWalked.insert(at).second; ++rowsSeen) {
            std::set<QString> names = rowNames(*at);
            if (pageRows().at(list).menuKey) checkMenu(*at, list, rowsSeen);
            // Tab on past the row's last action to the next row, hearing the row's controls it passes.
            QWidget* next = nullptr;
            for (int i = 0; i < 8 && next == nullptr; ++i) {
                press(focus(*page), Qt::Key_Tab);
                QWidget* now = focus(*page);
                if (now == nullptr || !page->isAncestorOf(now)) break;
                if (at->isAncestorOf(now)) {
                    const std::set<QString> here = offered(now);
                    untipped(now);
                    names.insert(here.begin(), here.end());
                }
                for (QWidget* up = now; up != nullptr && up != page; up = up->parentWidget()) {
                    if (up->objectName() == list && up != at) next = up;
                }
            }
            reached[list].insert(names.begin(), names.end());
            for (const QString& name : pageRows().at(list).everyRow) {
                if (!names.count(name)) faults.push_back(list.toStdString() + " row " + std::to_string(rowsSeen) + ": no \"" + name.toStdString() + "\"");
            }
            at = next;
        }
    }
};

TEST(RowWalk, EveryPagesRowActionsAreReachedByKeyboardAndByName) {
    RowWalk walk;
    const bool saved = cataloguewalk::walkTheCatalogue(walk);
    EXPECT_TRUE(saved);
    for (const auto& [list, rows] : pageRows()) {
        SCOPED_TRACE(list.toStdString());
        EXPECT_TRUE(walk.walked.count(list)) << "no row's actions reached by Tab";
        for (const QString& name : rows.somewhere) EXPECT_TRUE(walk.reached[list].count(name)) << "never reached: " << name.toStdString();
    }
    for (const std::string& fault : walk.faults) ADD_FAILURE() << fault;
}

} // namespace
} // namespace muvelo
