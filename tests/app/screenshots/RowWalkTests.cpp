// Every page's rows walked by the keyboard alone while the app's pictures show them: from a row, Tab reaches
// its actions, the arrows walk them and the rows, and a screen reader hears each action's name.
#include "app/shell/AppLanguage.h"
#include "tests/app/screenshots/CatalogueWalk.h"
#include "tests/support/QtApplication.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QEvent>
#include <QPointer>
#include <QTest>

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
};
const std::map<QString, PageRows>& pageRows() {
    static const std::map<QString, PageRows> pages{
        {"ProxyTable", {{"Test latency", "Edit", "Delete"}, {"Edit", "Delete"}}},
        {"RuleTable", {{"Kill Switch", "Copy to another configuration", "Edit", "Delete"}, {"Edit", "Delete"}}},
        {"connections-list", {{"Connection Details", "Add Rule"}, {}}},
        // A group's members button is named by its count ("3 members").
        {"groupRow", {{"Test the members", "Edit", "Delete"}, {"Edit", "Delete"}}},
        {"ChildRuleRow", {{"Enabled", "Edit", "Delete"}, {"Edit", "Delete"}}},
    };
    return pages;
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
        if (widget != nullptr && !pageRows().count(widget->objectName()) && widget->parentWidget() != nullptr) widget = widget->parentWidget();
        if (widget == nullptr || !pageRows().count(widget->objectName()) || !wantsWalk(widget->objectName())) return false;
        if (queued_.count(widget->objectName())) return false;
        queued_.insert(widget->objectName());
        QPointer<QWidget> target = widget;
        const QString list = widget->objectName();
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

    // The names Left then Right reach from the focused action, staying inside `row`.
    std::set<QString> rowNames(QWidget& row) {
        std::set<QString> names;
        for (int i = 0; i < 8; ++i) press(focus(row), Qt::Key_Left);
        QWidget* last = nullptr;
        for (int i = 0; i < 8 && focus(row) != last; ++i) {
            last = focus(row);
            if (last == nullptr || !row.isAncestorOf(last)) break;
            names.insert(heard(last));
            press(last, Qt::Key_Right);
        }
        return names;
    }

    void walk(QWidget& widget) {
        busy_ = true;
        const QString list = widget.objectName();
        if (!activate(widget)) {
            busy_ = false;
            return;
        }
        if (auto* view = qobject_cast<QAbstractItemView*>(&widget)) walkList(*view);
        else walkWidgetRows(widget);
        busy_ = false;
    }

    void walkList(QAbstractItemView& view) {
        const QString list = view.objectName();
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
            reached[list].insert(names.begin(), names.end());
            for (const QString& name : pageRows().at(list).everyRow) {
                if (!names.count(name)) faults.push_back(list.toStdString() + " row " + std::to_string(row) + ": no \"" + name.toStdString() + "\"");
            }
            if (row + 1 < rows) press(focus(view), Qt::Key_Down);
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
        for (QWidget* at = &row; at != nullptr && rowsSeen < 12; ++rowsSeen) {
            const std::set<QString> names = rowNames(*at);
            reached[list].insert(names.begin(), names.end());
            for (const QString& name : pageRows().at(list).everyRow) {
                if (!names.count(name)) faults.push_back(list.toStdString() + " row " + std::to_string(rowsSeen) + ": no \"" + name.toStdString() + "\"");
            }
            // Tab on past the row's last action to the next row.
            QWidget* next = nullptr;
            for (int i = 0; i < 8 && next == nullptr; ++i) {
                press(focus(*page), Qt::Key_Tab);
                QWidget* now = focus(*page);
                if (now == nullptr || !page->isAncestorOf(now)) break;
                for (QWidget* up = now; up != nullptr && up != page; up = up->parentWidget()) {
                    if (up->objectName() == list && up != at) next = up;
                }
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
