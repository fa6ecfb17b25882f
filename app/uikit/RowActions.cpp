/*
 * Gives actions painted in table cells real buttons, so that keyboard and screen reader can reach
 * them. RowActionBar follows the current row: signals from the model, selection, scroll bars and
 * header queue a single rebuild, which drops the old buttons, lays new ones over the cells and
 * links them in tab order behind the table. Each rebuild makes a RowActionKeys for that row's
 * buttons, which handles arrows, Return and the menu keys on them. Buttons can vanish at any
 * rebuild, so they are held through guarded pointers and presses are run later from the event
 * loop.
 */
#include "app/uikit/RowActions.h"

#include <QAbstractItemModel>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>
#include <QTableView>

namespace muvelo {

namespace {

bool opensRowMenu(const QKeyEvent& key) {
    return key.key() == Qt::Key_Menu || (key.key() == Qt::Key_F10 && key.modifiers() == Qt::ShiftModifier);
}

// Draws nothing but its focus ring: the cell under it paints the action's own look.
class PaintedActionButton final : public QAbstractButton {
public:
    explicit PaintedActionButton(QWidget* parent) : QAbstractButton(parent) {
        // Tab reaches the button but a mouse click does not focus it, so clicking an action leaves
        // the focus where it was.
        setFocusPolicy(Qt::TabFocus);
        setCursor(Qt::ArrowCursor);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        if (!hasFocus()) return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
        painter.setBrush(Qt::NoBrush);
        // The pen is 2 wide and centred on the outline, so an inset of 1 keeps the whole ring
        // inside the button.
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 4, 4);
    }
    void focusInEvent(QFocusEvent* event) override {
        QAbstractButton::focusInEvent(event);
        update();
    }
    void focusOutEvent(QFocusEvent* event) override {
        QAbstractButton::focusOutEvent(event);
        update();
    }
};

} // namespace

RowActionKeys::RowActionKeys(std::vector<QAbstractButton*> buttons, QObject* parent) : QObject(parent) {
    for (QAbstractButton* button : buttons) {
        buttons_.emplace_back(button);
        button->installEventFilter(this);
    }
}

// Offers the row's usable buttons as menu entries, each of which clicks its button. Returns null
// when none is enabled and visible; otherwise the menu deletes itself on closing, so callers must
// not hold on to it.
QMenu* RowActionKeys::popupMenu(const QPoint& at) {
    auto* menu = new QMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (const QPointer<QAbstractButton>& button : buttons_) {
        if (!button || !button->isEnabled() || !button->isVisible()) continue;
        // The accessible name comes first because the tool tip may hold a longer text.
        const QString name = button->accessibleName().isEmpty() ? button->toolTip() : button->accessibleName();
        QAction* action = menu->addAction(button->icon(), name);
        // The menu stays open while the event loop runs, and a rebuild may delete the button in
        // that time.
        QPointer<QAbstractButton> target = button;
        connect(action, &QAction::triggered, menu, [target] {
            if (target) target->click();
        });
    }
    if (menu->isEmpty()) {
        delete menu;
        return nullptr;
    }
    menu->popup(at);
    return menu;
}

void RowActionKeys::moveFocus(QAbstractButton* from, int step) {
    const int count = int(buttons_.size());
    int at = -1;
    for (int i = 0; i < count; ++i) {
        if (buttons_[std::size_t(i)] == from) at = i;
    }
    // Skips deleted, disabled and hidden buttons and stops at the ends without wrapping. With the
    // second of three disabled, a step of 1 from index 0 lands on 2. If the starting button is not
    // in the list, at stays -1 and nothing happens.
    for (int i = at + step; at >= 0 && i >= 0 && i < count; i += step) {
        QAbstractButton* next = buttons_[std::size_t(i)];
        if (next != nullptr && next->isEnabled() && next->isVisible()) {
            next->setFocus(Qt::TabFocusReason);
            return;
        }
    }
}

bool RowActionKeys::eventFilter(QObject* watched, QEvent* event) {
    auto* button = qobject_cast<QAbstractButton*>(watched);
    if (button == nullptr) return false;
    if (event->type() == QEvent::ContextMenu) {
        popupMenu(button->mapToGlobal(button->rect().center()));
        return true;
    }
    if (event->type() != QEvent::KeyPress) return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    if (opensRowMenu(*key)) {
        popupMenu(button->mapToGlobal(button->rect().center()));
        return true;
    }
    // Enter on the number pad carries the keypad flag and must still count as unmodified; other
    // combinations pass on.
    if (key->modifiers() & ~Qt::KeypadModifier) return false;
    switch (key->key()) {
    // The list follows reading order, so in a right-to-left layout the left arrow goes to the next
    // button.
    case Qt::Key_Left: moveFocus(button, button->layoutDirection() == Qt::RightToLeft ? 1 : -1); return true;
    case Qt::Key_Right: moveFocus(button, button->layoutDirection() == Qt::RightToLeft ? -1 : 1); return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (button->isEnabled()) button->click();
        return true;
    case Qt::Key_Up:
    case Qt::Key_Down:
        // Without a row callback the arrow keys pass on untouched.
        if (!changeRow) return false;
        changeRow(key->key() == Qt::Key_Up ? -1 : 1);
        return true;
    default: return false;
    }
}

// The bar is a child of the table and goes with it. The table needs its model before this runs,
// since the connections are made to the model and selection model it has now.
RowActionBar::RowActionBar(QAbstractItemView& table, std::function<int()> column,
                           std::function<std::vector<RowAction>(int row)> actions)
    : QObject(&table), table_(table), column_(std::move(column)), actions_(std::move(actions)) {
    table_.installEventFilter(this);
    table_.viewport()->installEventFilter(this);
    if (QAbstractItemModel* model = table_.model()) {
        connect(model, &QAbstractItemModel::modelReset, this, &RowActionBar::queueRefresh);
        connect(model, &QAbstractItemModel::layoutChanged, this, &RowActionBar::queueRefresh);
        connect(model, &QAbstractItemModel::rowsInserted, this, &RowActionBar::queueRefresh);
        connect(model, &QAbstractItemModel::rowsRemoved, this, &RowActionBar::queueRefresh);
        connect(model, &QAbstractItemModel::dataChanged, this, &RowActionBar::queueRefresh);
        connect(model, &QAbstractItemModel::columnsInserted, this, &RowActionBar::queueRefresh);
        connect(model, &QAbstractItemModel::columnsRemoved, this, &RowActionBar::queueRefresh);
    }
    if (QItemSelectionModel* selection = table_.selectionModel()) {
        connect(selection, &QItemSelectionModel::currentChanged, this, &RowActionBar::queueRefresh);
    }
    connect(table_.verticalScrollBar(), &QScrollBar::valueChanged, this, &RowActionBar::queueRefresh);
    connect(table_.horizontalScrollBar(), &QScrollBar::valueChanged, this, &RowActionBar::queueRefresh);
    if (auto* grid = qobject_cast<QTableView*>(&table_)) {
        connect(grid->horizontalHeader(), &QHeaderView::sectionResized, this, &RowActionBar::queueRefresh);
    }
    // The first placement is queued too, so column and actions are not called during construction.
    queueRefresh();
}

RowActionBar::~RowActionBar() = default;

std::vector<QAbstractButton*> RowActionBar::buttons() const {
    std::vector<QAbstractButton*> made;
    if (!keys_) return made;
    for (const QPointer<QAbstractButton>& button : keys_->buttons()) {
        if (button) made.push_back(button);
    }
    return made;
}

void RowActionBar::refresh() { place(); }

void RowActionBar::queueRefresh() {
    // Many signals in one turn, such as a reset followed by a new current row and a scroll, lead
    // to one rebuild.
    if (refreshQueued_) return;
    refreshQueued_ = true;
    QMetaObject::invokeMethod(this, [this] {
        // Cleared before placing, so that a change signalled during the rebuild queues another
        // one.
        refreshQueued_ = false;
        place();
    }, Qt::QueuedConnection);
}

void RowActionBar::clear() {
    for (const QPointer<QAbstractButton>& button : drawn_) {
        if (!button) continue;
        button->hide();
        // Deletion is put off because the rebuild may have been started by a key event this very
        // button is still handling.
        button->deleteLater();
    }
    drawn_.clear();
    if (!keys_) return;
    // The row's own controls stay: they answer the keys of the next row's set only.
    for (const QPointer<QAbstractButton>& button : keys_->buttons()) {
        if (button) button->removeEventFilter(keys_);
    }
    // The same holds for the key handler: its own changeRow callback can lead here while its event
    // filter is still running.
    keys_->deleteLater();
    keys_ = nullptr;
}

void RowActionBar::place() {
    // Where the focus was among the old buttons, to keep it on the same action.
    int focused = -1;
    const std::vector<QAbstractButton*> old = buttons();
    for (std::size_t i = 0; i < old.size(); ++i) {
        if (old[i]->hasFocus()) focused = int(i);
    }
    // Hiding a focused button would hand the focus on along the chain, and the table takes that as Tab
    // to its next cell: the table holds it while the buttons are made again.
    if (focused >= 0) table_.setFocus(Qt::OtherFocusReason);
    clear();
    const QModelIndex current = table_.currentIndex();
    const int barColumn = column_();
    QAbstractItemModel* model = table_.model();
    // Remembered so that the event filter can tell when the buttons belong to a row that is no
    // longer current.
    row_ = current.isValid() ? current.row() : -1;
    const std::vector<RowAction> actions = row_ >= 0 && model != nullptr ? actions_(row_) : std::vector<RowAction>{};
    std::vector<QAbstractButton*> made;
    rowRect_ = QRect();
    for (const RowAction& action : actions) {
        if (action.control) {
            made.push_back(action.control);
            // The control's geometry is joined with that of buttons on the viewport, and the menu
            // position is later mapped from the viewport, so the control has to lie directly on it
            // too.
            rowRect_ = rowRect_.united(action.control->geometry());
            continue;
        }
        // An action may name its own column; a negative one means the bar's. If that is negative
        // or past the last column, the action gets no button.
        const int column = action.column >= 0 ? action.column : barColumn;
        if (column < 0 || column >= model->columnCount()) continue;
        const QRect cell = table_.visualRect(model->index(row_, column));
        if (cell.isEmpty()) continue;
        // Each button lies straight on the table, so that the row's own controls beside it still take the pointer.
        auto* button = new PaintedActionButton(table_.viewport());
        // The action's rectangle counts from the cell's corner: with a cell at (200, 60), one at
        // (4, 6) puts the button at (204, 66).
        button->setGeometry(action.rect.translated(cell.topLeft()));
        button->setAccessibleName(action.name);
        button->setToolTip(action.toolTip.isEmpty() ? action.name : action.toolTip);
        button->setEnabled(action.enabled);
        if (action.checked) {
            button->setCheckable(true);
            button->setChecked(*action.checked);
        }
        // Copied because the list of actions is gone by the time the button is clicked.
        const std::function<void()> press = action.press;
        // The press may change the rows and so this bar: it runs once the click is over.
        connect(button, &QAbstractButton::clicked, this, [this, press] {
            QMetaObject::invokeMethod(this, [press] { if (press) press(); }, Qt::QueuedConnection);
        });
        drawn_.emplace_back(button);
        made.push_back(button);
        rowRect_ = rowRect_.united(button->geometry());
    }
    if (made.empty()) {
        if (focused >= 0) table_.setFocus(Qt::OtherFocusReason);
        return;
    }
    QWidget* previous = &table_;
    for (QAbstractButton* button : made) {
        // Chained in the order of the actions, starting from the table, so Tab walks the row from
        // first to last.
        QWidget::setTabOrder(previous, button);
        previous = button;
    }
    auto* keys = new RowActionKeys(made, this);
    keys->changeRow = [this, keys](int step) {
        // The place of the focused button is passed along so that the next row's focus can land on
        // the same action.
        int at = 0;
        for (std::size_t i = 0; i < keys->buttons().size(); ++i) {
            if (keys->buttons()[i] && keys->buttons()[i]->hasFocus()) at = int(i);
        }
        changeRow(step, at);
    };
    keys_ = keys;
    for (const QPointer<QAbstractButton>& button : drawn_) button->show();
    if (focused >= 0) {
        // The new row may have fewer actions: focus on index 2 with two buttons left goes to index
        // 1. A disabled button cannot take it, so the table does.
        const int at = std::min(focused, int(made.size()) - 1);
        if (made[std::size_t(at)]->isEnabled()) made[std::size_t(at)]->setFocus(Qt::OtherFocusReason);
        else table_.setFocus(Qt::OtherFocusReason);
    }
}

// Selects the neighbouring row and puts the focus on the action at the same place. At the first or
// last row nothing changes and the focus stays put.
void RowActionBar::changeRow(int step, int index) {
    QAbstractItemModel* model = table_.model();
    if (model == nullptr) return;
    const int row = row_ + step;
    if (row < 0 || row >= model->rowCount()) return;
    // The current column is kept; with no current cell its -1 becomes 0.
    const QModelIndex next = model->index(row, std::max(0, table_.currentIndex().column()));
    table_.selectionModel()->setCurrentIndex(next, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    table_.scrollTo(next);
    // Selecting the row has already queued a rebuild, but the new buttons are needed now to take
    // the focus. The queued one later makes them again and carries the focus over.
    place();
    const std::vector<QAbstractButton*> now = buttons();
    if (now.empty()) {
        table_.setFocus(Qt::OtherFocusReason);
        return;
    }
    QAbstractButton* target = now[std::size_t(std::min(index, int(now.size()) - 1))];
    if (target->isEnabled()) target->setFocus(Qt::OtherFocusReason);
    else table_.setFocus(Qt::OtherFocusReason);
}

bool RowActionBar::eventFilter(QObject* watched, QEvent* event) {
    if (watched == table_.viewport() && event->type() == QEvent::Resize) queueRefresh();
    if (watched != &table_) return false;
    if (event->type() == QEvent::LanguageChange) queueRefresh();
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Tab &&
        static_cast<QKeyEvent*>(event)->modifiers() == Qt::NoModifier) {
        // Tab goes on from the row to its actions, not to the next cell.
        if (row_ != table_.currentIndex().row() || !keys_) place();
        // The first enabled action takes the focus. With none, the table gets the key and handles
        // Tab as usual.
        for (QAbstractButton* button : buttons()) {
            if (!button->isEnabled()) continue;
            button->setFocus(Qt::TabFocusReason);
            return true;
        }
        return false;
    }
    // The keyboard's menu request can come as a key press or as a context menu event, so both are
    // taken. One raised by the mouse passes on.
    const bool menuKey = event->type() == QEvent::KeyPress && opensRowMenu(*static_cast<QKeyEvent*>(event));
    const bool keyboardMenu = event->type() == QEvent::ContextMenu &&
                              static_cast<QContextMenuEvent*>(event)->reason() == QContextMenuEvent::Keyboard;
    if (!menuKey && !keyboardMenu) return false;
    // A queued rebuild may still be waiting after the current row changed, so the buttons are
    // brought up to date before their menu opens.
    if (row_ != table_.currentIndex().row() || !keys_) place();
    if (!keys_) return false;
    keys_->popupMenu(table_.viewport()->mapToGlobal(rowRect_.center()));
    return true;
}

} // namespace muvelo
