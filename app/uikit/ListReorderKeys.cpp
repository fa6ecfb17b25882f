/*
 * Turns Alt+Up and Alt+Down into one-place moves of the current row, working through a rows
 * adapter so that an item view or another kind of list can be driven the same way. The event
 * filter claims the shortcut, finds the target, records the row and its spoken text, asks for the
 * move, then makes that row current and focused. The recorded row outlasts the key press, so a
 * later redraw can settle it again, until a mouse press, another key or the end of reordering
 * clears it.
 */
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
    // The keypad flag is masked out because arrow keys can carry it. Any further modifier, as in
    // Alt+Shift+Up, gives 0.
    if ((key.modifiers() & ~Qt::KeypadModifier) != Qt::AltModifier) return 0;
    if (key.key() == Qt::Key_Up) return -1;
    if (key.key() == Qt::Key_Down) return 1;
    return 0;
}

// An item view's rows are its model's rows.
class ViewRows final : public ReorderableRows {
public:
    ViewRows(QAbstractItemView& view, std::function<bool()> reordering, std::function<void(int from, int destination)> move)
        : view_(view), reordering_(std::move(reordering)), move_(std::move(move)) {}

    bool reordering() override { return reordering_(); }
    int count() override { return view_.model() ? view_.model()->rowCount() : 0; }
    int current() override { return view_.currentIndex().isValid() ? view_.currentIndex().row() : -1; }
    void move(int from, int destination) override { move_(from, destination); }
    QWidget* focus(int row) override {
        QAbstractItemModel* model = view_.model();
        // The row may have gone since the move: the view is still returned, with its current index
        // left alone.
        if (!model || row >= model->rowCount()) return &view_;
        const QModelIndex index = model->index(row, 0);
        view_.setCurrentIndex(index);
        view_.scrollTo(index);
        view_.setFocus(Qt::OtherFocusReason);
        return &view_;
    }

private:
    QAbstractItemView& view_;
    std::function<bool()> reordering_;
    std::function<void(int from, int destination)> move_;
};

} // namespace

ListReorderKeys::ListReorderKeys(std::unique_ptr<ReorderableRows> rows, QObject* parent)
    : QObject(parent), rows_(std::move(rows)) {}

ListReorderKeys::~ListReorderKeys() = default;

void ListReorderKeys::watch(QWidget& widget) { widget.installEventFilter(this); }

ListReorderKeys* ListReorderKeys::forView(QAbstractItemView& view, std::function<bool()> reordering,
                                          std::function<void(int from, int destination)> move) {
    // Parented to the view, so the view outlives its rows.
    auto* keys = new ListReorderKeys(std::make_unique<ViewRows>(view, std::move(reordering), std::move(move)), &view);
    keys->watch(view);
    // Key presses reach the view itself, but mouse presses arrive at its viewport, and those must
    // clear the remembered row.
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
    if (step == 0 || !rows_->reordering()) {
        if (type == QEvent::KeyPress) moved_ = -1;
        return QObject::eventFilter(watched, event);
    }
    // Claimed before any shortcut, so the keys reach the list first while it reorders.
    if (type == QEvent::ShortcutOverride) {
        event->accept();
        return true;
    }
    const int count = rows_->count();
    const int from = rows_->current();
    // With no current row the key is still used up, so the view does not act on it.
    if (from < 0 || from >= count) return true;
    const int to = from + step;
    const bool moves = to >= 0 && to < count;
    // At either end the row stays where it is; the reader is told its place all the same.
    moved_ = moves ? to : from;
    // Row and text are both set before the move, because the page may redraw and call rowsRedrawn
    // from within it.
    told_ = movedText(moved_ + 1, count);
    // The destination counts rows as they stood before the move: row 2 going down passes 4 and
    // lands at 3, going up it passes 1.
    if (moves) rows_->move(from, step > 0 ? from + 2 : to);
    settle(moved_);
    return true;
}

void ListReorderKeys::rowsRedrawn() {
    if (moved_ < 0) return;
    if (!rows_->reordering()) {
        moved_ = -1;
        return;
    }
    settle(moved_);
}

void ListReorderKeys::settle(int row) {
    if (row >= rows_->count()) return;
    QWidget* focused = rows_->focus(row);
    if (!focused) return;
    focused->setAccessibleDescription(told_);
    // Sent even when the text is the same as last time, as when the key is pressed again at an
    // end.
    QAccessibleEvent described(focused, QAccessible::DescriptionChanged);
    QAccessible::updateAccessibility(&described);
}

} // namespace muvelo
