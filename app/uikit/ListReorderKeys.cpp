#include "app/uikit/ListReorderKeys.h"

#include "app/shell/AppLanguage.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QKeyEvent>
#include <QWidget>

#include <utility>

namespace muvelo {

namespace {

QString reorderKeysText(std::string_view key) { return AppLanguage::localizedForCurrentChoice(key); }

// -1 for Alt+Up, +1 for Alt+Down, 0 for any other key.
int reorderStep(const QKeyEvent& key) {
    if ((key.modifiers() & ~Qt::KeypadModifier) != Qt::AltModifier) return 0;
    if (key.key() == Qt::Key_Up) return -1;
    if (key.key() == Qt::Key_Down) return 1;
    return 0;
}

} // namespace

ListReorderKeys::ListReorderKeys(Rows rows, QObject* parent) : QObject(parent), rows_(std::move(rows)) {}

void ListReorderKeys::watch(QWidget& widget) { widget.installEventFilter(this); }

ListReorderKeys* ListReorderKeys::forView(QAbstractItemView& view, std::function<bool()> reordering,
                                          std::function<void(int from, int destination)> move) {
    QAbstractItemView* shown = &view;
    Rows rows{std::move(reordering),
              [shown] { return shown->model() ? shown->model()->rowCount() : 0; },
              [shown] { return shown->currentIndex().isValid() ? shown->currentIndex().row() : -1; },
              std::move(move),
              [shown](int row) -> QWidget* {
                  QAbstractItemModel* model = shown->model();
                  if (!model || row >= model->rowCount()) return shown;
                  const QModelIndex index = model->index(row, 0);
                  shown->setCurrentIndex(index);
                  shown->scrollTo(index);
                  shown->setFocus(Qt::OtherFocusReason);
                  return shown;
              }};
    auto* keys = new ListReorderKeys(std::move(rows), &view);
    keys->watch(view);
    keys->watch(*view.viewport());
    return keys;
}

QString ListReorderKeys::movedText(int place, int count) {
    return reorderKeysText("Moved to %1 of %2").arg(place).arg(count);
}

QString ListReorderKeys::keysText() { return reorderKeysText("Alt+Up and Alt+Down move the selected row."); }

bool ListReorderKeys::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    // Once the user goes elsewhere, a later redraw leaves the current row alone.
    if (type == QEvent::MouseButtonPress) moved_ = -1;
    if (type != QEvent::KeyPress && type != QEvent::ShortcutOverride) return QObject::eventFilter(watched, event);
    const auto* key = static_cast<QKeyEvent*>(event);
    const int step = reorderStep(*key);
    if (step == 0 || !rows_.reordering()) {
        if (type == QEvent::KeyPress) moved_ = -1;
        return QObject::eventFilter(watched, event);
    }
    // Claimed before any shortcut, so the keys reach the list first while it reorders.
    if (type == QEvent::ShortcutOverride) {
        event->accept();
        return true;
    }
    const int count = rows_.count();
    const int from = rows_.current();
    if (from < 0 || from >= count) return true;
    const int to = from + step;
    const bool moves = to >= 0 && to < count;
    // At either end the row stays where it is; the reader is told its place all the same.
    moved_ = moves ? to : from;
    told_ = movedText(moved_ + 1, count);
    if (moves) rows_.move(from, step > 0 ? from + 2 : to);
    settle(moved_);
    return true;
}

void ListReorderKeys::rowsRedrawn() {
    if (moved_ < 0) return;
    if (!rows_.reordering()) {
        moved_ = -1;
        return;
    }
    settle(moved_);
}

void ListReorderKeys::settle(int row) {
    if (row >= rows_.count()) return;
    QWidget* focused = rows_.focus(row);
    if (!focused) return;
    focused->setAccessibleDescription(told_);
    QAccessibleEvent described(focused, QAccessible::DescriptionChanged);
    QAccessible::updateAccessibility(&described);
}

} // namespace muvelo
