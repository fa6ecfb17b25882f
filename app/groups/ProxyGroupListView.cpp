/*
 * Draws the model's rows as a column table with a toolbar, or an empty page when there are none,
 * and turns clicks, drags and keys into calls on the model. rowsChanged and the Reorder toggle
 * lead to render(), which throws all row widgets away and makes new ones; a width or column change
 * needs only relayout(), and a latency change only showLatency(). Cells are found again by column
 * id and object name, so these strings tie makeCell() to the lookups further down. A move is not
 * applied to the widgets: it goes to the model, whose signal brings the new order back.
 */
#include "app/groups/ProxyGroupListView.h"

#include "app/groups/ProxyGroupFormView.h"
#include "app/groups/ProxyGroupMembersView.h"
#include "app/proxies/LatencyCell.h"
#include "app/shell/AppLanguage.h"
#include "app/uikit/AccessibleText.h"
#include "app/uikit/Alert.h"
#include "app/uikit/DeclaredLayout.h"
#include "app/uikit/ListColumnViews.h"
#include "app/uikit/ListPageToolbar.h"
#include "app/uikit/ListReorderKeys.h"
#include "app/uikit/RowActions.h"
#include "app/uikit/RowFocus.h"
#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace muvelo {

namespace {

// Looked up on each call, so cells made by a later render() take the language chosen by then.
QString pageText(const char* english) { return AppLanguage::localizedForCurrentChoice(english); }

// The line under the toolbar.
QFrame* groupsDivider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    return line;
}

// The object name is what rowTexts() searches for. A width of 0 leaves the label free to grow.
QLabel* cellLabel(const QString& text, const char* name, int width, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    if (width > 0) label->setFixedWidth(width);
    return label;
}

// The kind's capsule: in a column narrower than its text, the text shrinks down to three quarters of
// its size before it is cut.
class GroupKindCapsule final : public QLabel {
public:
    explicit GroupKindCapsule(const QString& text) : QLabel(text) {
        setObjectName("type");
        setFont(style::caption());
        setAlignment(Qt::AlignCenter);
        // The 8 pixels of padding on each side are the 16 that sizeHint() and resizeEvent() count;
        // a change here has to be made there too.
        setStyleSheet(QStringLiteral("QLabel { border-radius: 8px; padding: 2px 8px; color: rgb(175, 82, 222);"
                                     " background: rgba(175, 82, 222, 38); }"));
    }
    // Measured with the full caption font, not the label's current one: after a shrink the current
    // font would give a smaller hint, and the capsule would not ask for its full width again.
    QSize sizeHint() const override {
        const QFontMetrics metrics(style::caption());
        return {metrics.horizontalAdvance(text()) + 16 + 2, metrics.height() + 4};
    }

protected:
    // Starts from the full caption font each time, so the text grows back when the column widens.
    // At a width of 76 the room is 60: a text 75 wide is scaled by 0.8 and fits, while one 100
    // wide would need 0.6, stops at 0.75 and is cut. The minimum of 1 keeps the room positive in a
    // column narrower than the padding.
    void resizeEvent(QResizeEvent* event) override {
        QFont font = style::caption();
        const double room = std::max(1, width() - 16);
        const double wide = QFontMetrics(font).horizontalAdvance(text());
        if (wide > room) font.setPointSizeF(font.pointSizeF() * std::max(0.75, room / wide));
        setFont(font);
        QLabel::resizeEvent(event);
    }
};

} // namespace

// The page's own rows, as the reorder keys move them: a move goes to the model, which redraws them.
class ProxyGroupListView::ReorderRows final : public ReorderableRows {
public:
    explicit ReorderRows(ProxyGroupListView& page) : page_(page) {}

    bool reordering() override { return page_.reorder_->isChecked(); }
    int count() override { return int(page_.rows_.size()); }
    // The focus may be on the row itself or on a control inside it; both count as that row. -1
    // means that no row has it.
    int current() override {
        const QWidget* focused = QApplication::focusWidget();
        for (std::size_t i = 0; i < page_.rows_.size(); ++i) {
            if (focused && (focused == page_.rows_[i] || page_.rows_[i]->isAncestorOf(focused))) return int(i);
        }
        return -1;
    }
    // The destination is counted before the move, as moveGroup() expects. The model's signal may
    // replace the page's row widgets during this call, so no row pointer may be kept across it.
    void move(int from, int destination) override { page_.model_->moveGroup(std::size_t(from), std::size_t(destination)); }
    // Looks the row up by index at the time of the call, so after a redraw it reaches the new
    // widget. An index out of range gives null and leaves the focus alone.
    QWidget* focus(int row) override {
        if (row < 0 || std::size_t(row) >= page_.rows_.size()) return nullptr;
        page_.rows_[std::size_t(row)]->setFocus(Qt::OtherFocusReason);
        page_.scroll_->ensureWidgetVisible(page_.rows_[std::size_t(row)]);
        return page_.rows_[std::size_t(row)];
    }

private:
    ProxyGroupListView& page_;
};

// The ids are the keys that makeCell(), rowTexts(), rowButton() and latencyCell() compare with, so
// renaming one here means renaming it there. The latency column's 104 is also the fixed width
// makeCell() gives its cell.
std::vector<ListColumnSpec> ProxyGroupListView::columnSpecs() {
    return {{"name", "Name", 140, 100, 420, true, 1, ListColumnAlignment::leading},
            {"type", "Type", 84, 60, 420, false, 1, ListColumnAlignment::center},
            {"current", "Current", 180, 100, 420, true, 1, ListColumnAlignment::leading},
            {"members", "Members", 90, 70, 420, false, 1, ListColumnAlignment::center},
            {"latency", "Latency", 104, 104, 420, false, 1, ListColumnAlignment::center},
            {"actions", "Actions", 100, 100, 100, true, 1, ListColumnAlignment::center}};
}

ProxyGroupListView::ProxyGroupListView(std::unique_ptr<ProxyGroupListModel> model, platform::defaults::UserDefaults& defaults,
                                       QString defaultTestURL, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), columns_("policyGroups", columnSpecs(), defaults),
      defaultTestURL_(std::move(defaultTestURL)) {
    setObjectName("ProxyGroupListView");
    setWindowTitle(pageText("Policy Groups"));
    QLabel* title = nullptr;
    // The title and the reorder button are created inside this list, so they can be set up only
    // after it.
    const ListPageToolbar toolbar(*this, {
        title = new QLabel(pageText("Policy Groups"), this),
        ui::stretch(0),
        new ListColumnsMenu(columns_, this),
        reorder_ = new QToolButton(this),
    }, 10, &groupsDivider);
    title->setFont(style::headline());
    reorder_->setText(pageText("Reorder"));
    reorder_->setIcon(symbolIcon("arrow.up.arrow.down"));
    reorder_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    reorder_->setCheckable(true);
    reorder_->setToolTip(pageText("Reorder") + QLatin1Char('\n') + ListReorderKeys::keysText());
    reorder_->setAccessibleDescription(ListReorderKeys::keysText());
    // Has to exist before the first render(), which hands it the rows to watch and tells it that
    // they were redrawn.
    reorderKeys_ = new ListReorderKeys(std::make_unique<ReorderRows>(*this), this);

    content_ = &toolbar.bodies();
    QWidget* table = toolbar.tablePage();
    header_ = new ListColumnHeader(columns_, {}, table);
    scroll_ = new QScrollArea(table);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    auto* listBody = new QWidget(scroll_);
    list_ = new QVBoxLayout(listBody);
    // The rows line up under the header's titles, 16 points in.
    list_->setContentsMargins(16, 4, 16, 8);
    list_->setSpacing(0);
    // The rows go into this body's layout; the header stays outside the scroll area and so remains
    // in view while the list scrolls.
    scroll_->setWidget(listBody);
    table->layout()->addWidget(header_);
    table->layout()->addWidget(groupsDivider(table));
    table->layout()->addWidget(scroll_);

    auto* empty = new QWidget(content_);
    auto* emptyLayout = new QVBoxLayout(empty);
    emptyLayout->setContentsMargins(24, 0, 24, 0);
    emptyLayout->setSpacing(16);
    emptyLayout->addStretch();
    auto* symbol = new QLabel(empty);
    symbol->setPixmap(symbolIcon("square.stack.3d.up").pixmap(48, 48));
    symbol->setAlignment(Qt::AlignCenter);
    auto* emptyTitle = new QLabel(pageText("No Policy Groups"), empty);
    QFont titleFont = style::headline();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
    titleFont.setWeight(QFont::Medium);
    emptyTitle->setFont(titleFont);
    emptyTitle->setAlignment(Qt::AlignCenter);
    auto* emptyText = new QLabel(pageText("A policy group chooses among proxies and subscriptions' nodes, by hand or by their tests."), empty);
    emptyText->setFont(style::callout());
    emptyText->setWordWrap(true);
    emptyText->setAlignment(Qt::AlignCenter);
    style::followTextColor(*emptyText, style::secondaryText);
    for (QLabel* label : {symbol, emptyTitle, emptyText}) emptyLayout->addWidget(label);
    emptyLayout->addStretch();
    // Added behind the table page, which makes it index 1: render() and showsEmptyState() rely on
    // that number.
    content_->addWidget(empty);

    // The toggle needs a full render() because makeCell() decides whether a row's buttons are
    // enabled. Changes of the columns or their widths keep the rows and only fit them again.
    connect(reorder_, &QToolButton::toggled, this, &ProxyGroupListView::render);
    connect(&columns_, &ListColumnPreferences::chosenChanged, this, &ProxyGroupListView::relayout);
    connect(&columns_, &ListColumnPreferences::widthsChanged, this, &ProxyGroupListView::relayout);
    connect(model_.get(), &ProxyGroupListModel::rowsChanged, this, &ProxyGroupListView::render);
    connect(model_.get(), &ProxyGroupListModel::saveFailed, this, [this](const QString& message) { showChangeNotSaved(message, this); });
    connect(model_.get(), &ProxyGroupListModel::latencyChanged, this, &ProxyGroupListView::showLatency);
    // The model filled its rows in its own constructor, before the connections above existed, so
    // the first drawing is asked for here.
    render();
}

ProxyGroupListView::~ProxyGroupListView() = default;

bool ProxyGroupListView::showsEmptyState() const { return content_->currentIndex() == 1; }

// Gives null for an index past the end or an unknown column id. It reads the reorder toggle and
// the model as they are now, so a cell shows the state at the time it was made; latency cells and
// Test buttons are brought up to date later by showLatency().
QWidget* ProxyGroupListView::makeCell(std::size_t index, const ListColumnSpec& column) {
    if (index >= model_->rows().size()) return nullptr;
    const ProxyGroupListModel::Row& data = model_->rows()[index];
    const bool reordering = reorder_->isChecked();
    const QColor purple(175, 82, 222);
    const QColor secondary = style::secondaryText(palette());
    // The click handlers capture this copy and not `data`, because the model's next reload clears
    // the rows that `data` refers to.
    const ProxyGroupProfile group = data.group;
    if (column.id == "name") {
        auto* cell = new QWidget();
        auto* name = cellLabel(QString::fromStdString(group.name()), "name", 0, cell);
        // Names are free text, and a QLabel would otherwise detect markup in them and render it.
        name->setTextFormat(Qt::PlainText);
        QFont medium = style::body();
        medium.setWeight(QFont::Medium);
        name->setFont(medium);
        ui::rowOn(cell, {symbolLabel("square.stack.3d.up", purple, 14, cell), ui::grow(name)}, {ui::flush, 6});
        cell->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        return cell;
    }
    if (column.id == "type") {
        // Without readable settings the kind is only "Group".
        return new GroupKindCapsule(pageText(data.settings ? ProxyGroupDraft::kindTitle(data.settings->kind) : "Group"));
    }
    if (column.id == "current") {
        auto* cell = new QWidget();
        // A group without a member in use still gets a cell, only an empty one.
        if (!data.current) return cell;
        // The member in use, after a pin when the group is held to it.
        auto* marker = symbolLabel(data.pinned ? "pin.fill" : "arrow.turn.down.right", secondary, 11, cell);
        marker->setObjectName(data.pinned ? "pinned" : "arrow");
        auto* name = cellLabel(data.currentName, "current", 0, cell);
        name->setTextFormat(Qt::PlainText);
        name->setFont(style::callout());
        style::setTextColor(*name, secondary);
        cell->setToolTip(data.currentName);
        ui::rowOn(cell, {marker, ui::grow(name)}, {ui::flush, 4});
        cell->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        return cell;
    }
    if (column.id == "members") {
        auto* button = new QPushButton(pageText("%1 members").arg(static_cast<qlonglong>(data.memberCount)));
        button->setObjectName("members");
        button->setFlat(true);
        button->setCursor(Qt::PointingHandCursor);
        QFont underlined = style::callout();
        underlined.setUnderline(true);
        button->setFont(underlined);
        button->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; color: rgba(%1, %2, %3, %4); }")
                                  .arg(secondary.red())
                                  .arg(secondary.green())
                                  .arg(secondary.blue())
                                  .arg(secondary.alpha()));
        button->setToolTip(pageText("Show the members"));
        button->setAccessibleName(button->text());
        button->setAccessibleDescription(pageText("Show the members"));
        // While reordering, the row's buttons are off, so a press meant for moving a row opens
        // nothing.
        button->setEnabled(!reordering);
        connect(button, &QPushButton::clicked, this, [this, group] { presentMembers(group); });
        return button;
    }
    if (column.id == "latency") {
        // Created even without a reading, so that showLatency() has a cell to fill when a result
        // comes.
        auto* cell = new LatencyCell();
        cell->setFixedWidth(104);
        cell->setReading(data.latency);
        cell->setTesting(data.testing);
        return cell;
    }
    if (column.id == "actions") {
        auto* cell = new QWidget();
        // The name becomes the object name rowButton() looks for, and the help text is both
        // tooltip and accessible text. An invalid colour chooses the plain symbol icon instead of
        // a tinted one.
        const auto button = [&](const char* symbol, const char* name, const char* help, const QColor& color) {
            auto* b = new QToolButton(cell);
            b->setObjectName(name);
            b->setIcon(color.isValid() ? QIcon(symbolPixmap(symbol, color, 16)) : symbolIcon(symbol));
            b->setAutoRaise(true);
            b->setToolTip(pageText(help));
            setAccessibleTexts(*b, help);
            b->setEnabled(!reordering);
            // Over the buttons the pointer is an arrow, whatever the row shows.
            b->setCursor(Qt::ArrowCursor);
            return b;
        };
        auto* test = button("gauge.open.with.lines.needle.33percent", "testMembers", "Test the members", QColor(0, 122, 255));
        // Narrows the state the helper has just set: Test also needs a group that can be tested
        // now.
        test->setEnabled(!reordering && model_->canTest(index));
        auto* edit = button("gearshape", "edit", "Edit", QColor());
        auto* remove = button("trash", "delete", "Delete", QColor(255, 59, 48, 204));
        // testMembers() takes an index, which may have changed since the cell was made, so the row
        // is searched by its group at the time of the click. If the group has left the list,
        // nothing happens.
        connect(test, &QToolButton::clicked, this, [this, group] {
            const auto& rows = model_->rows();
            for (std::size_t i = 0; i < rows.size(); ++i) {
                if (rows[i].group == group) model_->testMembers(i);
            }
        });
        connect(edit, &QToolButton::clicked, this, [this, group] { presentEditSheet(group); });
        connect(remove, &QToolButton::clicked, this, [this, group] { requestDelete(group); });
        ui::rowOn(cell, {test, edit, remove}, {ui::flush, 12});
        cell->setCursor(Qt::ArrowCursor);
        return cell;
    }
    return nullptr;
}

// Rebuilds each row widget from the model. The focus is recorded from the old rows before they go
// and is restored once the new ones are fitted.
void ProxyGroupListView::render() {
    // Any save or status report draws the rows anew: the focus stays on its control in the new ones, and
    // a group gone leaves it on the row that took its place.
    const RowFocus<UUID> focus(shownGroups_, [this](std::size_t row) { return std::vector<QWidget*>{rows_[row]}; });
    // render() can run inside an event of one of these rows, for instance when a dropped grip
    // moves a group, so they are deleted later and not at once. Hiding them keeps the old rows off
    // the screen until then.
    for (QWidget* row : rows_) {
        row->hide();
        row->deleteLater();
    }
    rows_.clear();
    shownGroups_.clear();
    // Emptied so that relayout() takes the columns as changed for the new rows.
    shownColumns_.clear();
    while (QLayoutItem* item = list_->takeAt(0)) delete item;
    // The toggle is only disabled below two groups: a mode that is on stays on.
    reorder_->setEnabled(model_->canReorder());
    content_->setCurrentIndex(model_->isEmpty() ? 1 : 0);
    // The row asks for its cells through this callback by index, which holds because the widgets
    // are made in the model's order.
    for (std::size_t i = 0; i < model_->rows().size(); ++i) {
        auto* row = new ListColumnsRow([this, i](const ListColumnSpec& column) { return makeCell(i, column); });
        row->setObjectName("groupRow");
        row->setMinimumHeight(30);
        list_->addWidget(row);
        rows_.push_back(row);
        shownGroups_.push_back(model_->rows()[i].group.id());
    }
    // Takes up the space left over, so a few rows stay at the top and are not spread over the
    // height.
    list_->addStretch();
    // Comes before the focus is restored, because the focus may go to a button inside the cells
    // being fitted here.
    relayout();
    if (const auto place = focus.in(shownGroups_, RowFocus<UUID>::Gone::nextInPlace)) {
        ListColumnsRow& row = *rows_[place->row];
        std::vector<QWidget*> buttons;
        for (QAbstractButton* button : rowButtons(row)) buttons.push_back(button);
        place->restore({&row}, std::move(buttons), rowButton(row, "delete"));
    }
    // Told last, when rows_ and shownGroups_ describe the new list completely.
    reorderKeys_->rowsRedrawn();
}

// The row's buttons in their order on screen.
std::vector<QAbstractButton*> ProxyGroupListView::rowButtons(const ListColumnsRow& row) {
    std::vector<QAbstractButton*> buttons;
    // The members button is a cell of its own while the other three share the actions cell. A
    // button whose column is hidden is left out, so the list may be shorter than four.
    for (const char* name : {"members", "testMembers", "edit", "delete"}) {
        if (QAbstractButton* button = rowButton(row, name)) buttons.push_back(button);
    }
    return buttons;
}

// Runs on each resize as well as after each render(), so the same rows pass through here many
// times. Setup that must happen once per row is guarded by a property on the row.
void ProxyGroupListView::relayout() {
    const bool reordering = reorder_->isChecked();
    const ListColumnFit fit = columns_.fit(reordering, ListColumnFit::availableWidth(double(width())));
    std::vector<std::string> shown;
    for (const ListColumnSpec& column : fit.columns) shown.push_back(column.id);
    header_->setFit(fit, reordering);
    // Compares the ids only: a pure change of width leaves the columns as they were, and the rows
    // then keep their key handling.
    const bool remade = shown != shownColumns_;
    shownColumns_ = shown;
    for (ListColumnsRow* row : rows_) {
        row->setReorderSlot(reordering ? ListColumnsRow::ReorderSlot::grip : ListColumnsRow::ReorderSlot::none);
        if (row->slotView()) {
            // The grip's mouse events go to eventFilter(), which does the dragging. Installing the
            // same filter again on an object adds no second one, so repeating this on each pass is
            // fine.
            row->slotView()->installEventFilter(this);
            row->slotView()->setCursor(Qt::OpenHandCursor);
        }
        row->setCursor(reordering ? Qt::OpenHandCursor : Qt::ArrowCursor);
        // While reordering the row's buttons rest, so the row itself takes the focus for the keys.
        row->setFocusPolicy(reordering ? Qt::StrongFocus : Qt::NoFocus);
        // watch() and the focus filter are set up once in a row's life, however often the row is
        // laid out.
        if (!row->property("reorderKeyed").toBool()) {
            reorderKeys_->watch(*row);
            row->installEventFilter(this);
            row->setProperty("reorderKeyed", true);
        }
        row->setFit(fit);
        // A row already keyed is skipped while the columns stay the same. After a column was shown
        // or hidden its buttons may be different ones, so the key handling is built again.
        if (!remade && row->property("keyed").toBool()) continue;
        // Tab reaches the row's buttons; the arrows walk them and the context-menu key offers them.
        std::vector<QAbstractButton*> buttons = rowButtons(*row);
        // RowActionKeys has no meta-object of its own, so a search by type would take any child (a
        // cell): the row's keys are found by their class.
        for (QObject* child : row->children()) {
            auto* old = dynamic_cast<RowActionKeys*>(child);
            if (!old) continue;
            // deleteLater() leaves the old object alive until the event loop runs, so its filters
            // are removed now; otherwise old and new would both act on a key press. A pointer is
            // null when its button has already gone with its cell.
            for (const QPointer<QAbstractButton>& button : old->buttons()) {
                if (button) button->removeEventFilter(old);
            }
            old->deleteLater();
        }
        new RowActionKeys(std::move(buttons), row);
        row->setProperty("keyed", true);
    }
    // Cells made again (a column shown, a row redrawn) join the end of the window's focus chain: Tab
    // follows the rows from the list's top down, each row's controls left to right.
    QWidget* previous = scroll_;
    for (ListColumnsRow* row : rows_) {
        std::vector<QWidget*> stops;
        if (reordering) stops.push_back(row);
        if (QAbstractButton* members = rowButton(*row, "members")) stops.push_back(members);
        // Tab passes over a latency cell without a reading to open.
        if (LatencyCell* latency = latencyCell(*row)) stops.push_back(latency);
        for (const char* name : {"testMembers", "edit", "delete"}) {
            if (QAbstractButton* button = rowButton(*row, name)) stops.push_back(button);
        }
        // `previous` carries over from row to row, so this forms a single chain. Outside
        // reordering, with all columns shown, it runs from the scroll area to the first row's
        // members, latency, test, edit and delete, and then to the second row's members.
        for (QWidget* stop : stops) {
            QWidget::setTabOrder(previous, stop);
            previous = stop;
        }
    }
}

// Changes the existing cells instead of redrawing, so the focus and the widgets stay. The loop
// stops at the shorter of the two lists.
void ProxyGroupListView::showLatency() {
    const auto& rows = model_->rows();
    for (std::size_t i = 0; i < rows_.size() && i < rows.size(); ++i) {
        // There is no cell while the latency column is hidden; the Test button is updated all the
        // same.
        if (LatencyCell* cell = latencyCell(*rows_[i])) {
            cell->setReading(rows[i].latency);
            cell->setTesting(rows[i].testing);
        }
        // Set again together with the reading, because canTest() depends on whether a test is
        // running.
        if (QAbstractButton* test = rowButton(*rows_[i], "testMembers")) test->setEnabled(!reorder_->isChecked() && model_->canTest(i));
    }
}

// The column fit is computed from the page's width, so each new size needs a new one.
void ProxyGroupListView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    relayout();
}

// Turns "onto this row" into the "before this row" that moveGroup() takes, so that the group ends
// up in the place it was dropped on. With A, B, C, D, dropping 0 onto 2 passes 3 and gives B, C,
// A, D; dropping 3 onto 1 passes 1 and gives A, D, B, C.
void ProxyGroupListView::dropRow(std::size_t from, std::size_t onto) {
    if (from == onto || from >= model_->rows().size() || onto >= model_->rows().size()) return;
    model_->moveGroup(from, onto > from ? onto + 1 : onto);
}

// Serves two sorts of watched objects: the rows, for the mark that follows the focus, and their
// grips, for dragging. Focus events are passed on after the mark is set; the presses and releases
// of a drag are consumed.
bool ProxyGroupListView::eventFilter(QObject* watched, QEvent* event) {
    // The row the keys move is marked with a tint of the selection colour: a full fill would leave the
    // row's own coloured texts and capsule unreadable.
    if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) {
        for (ListColumnsRow* row : rows_) {
            if (row != watched) continue;
            // Outside reordering a row is not marked even if it gets the focus, and losing the
            // focus clears the mark.
            const bool focused = event->type() == QEvent::FocusIn && reorder_->isChecked();
            QPalette marked;
            if (focused) {
                marked = row->palette();
                QColor tint = marked.color(QPalette::Highlight);
                tint.setAlphaF(0.22);
                marked.setColor(QPalette::Window, tint);
            }
            // An empty palette gives the row its parent's again.
            row->setPalette(marked);
            row->setAutoFillBackground(focused);
            break;
        }
    }
    // A grip dragged onto another row moves its group there.
    const auto rowOf = [this](QObject* object) -> std::optional<std::size_t> {
        // Rows without a grip have a null slot view, which equals no watched object, so this finds
        // nothing outside reordering.
        for (std::size_t i = 0; i < rows_.size(); ++i) {
            if (rows_[i]->slotView() == object) return i;
        }
        return std::nullopt;
    };
    if (event->type() == QEvent::MouseButtonPress && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        // The assignment is intended: it remembers the dragged row's index and is true only when
        // the press was on a grip. Other presses go on to the base class.
        if ((dragged_ = rowOf(watched))) {
            static_cast<QWidget*>(watched)->setCursor(Qt::ClosedHandCursor);
            return true;
        }
    } else if (event->type() == QEvent::MouseButtonRelease && dragged_) {
        // The index is copied and the drag ended before the move, because the move can redraw the
        // list while this handler still runs.
        const std::size_t from = *dragged_;
        dragged_.reset();
        static_cast<QWidget*>(watched)->setCursor(Qt::OpenHandCursor);
        // Qt sends the release to the widget that was pressed, wherever the pointer is by then, so
        // the target row is found from the global position. A release outside the rows moves
        // nothing.
        const QPoint at = static_cast<QMouseEvent*>(event)->globalPosition().toPoint();
        for (std::size_t i = 0; i < rows_.size(); ++i) {
            if (rows_[i]->rect().contains(rows_[i]->mapFromGlobal(at))) {
                dropRow(from, i);
                // Required after dropRow(): it may have replaced rows_, so the loop must not go on
                // over it.
                break;
            }
        }
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// Gives five texts in a fixed order: name, type, current, members, latency. A hidden column, or a
// cell without its label, gives an empty string, so the positions hold.
QStringList ProxyGroupListView::rowTexts(const ListColumnsRow& row) {
    QStringList texts;
    const auto label = [&row](const char* column, const char* name) {
        QWidget* cell = row.cell(column);
        if (!cell) return QString();
        // The kind's capsule is itself the cell, so the cell is checked before its children; the
        // name and current labels sit inside a container.
        if (auto* own = qobject_cast<QLabel*>(cell); own && own->objectName() == name) return own->text();
        const auto* inner = cell->findChild<QLabel*>(name);
        return inner ? inner->text() : QString();
    };
    texts << label("name", "name") << label("type", "type") << label("current", "current");
    const auto* members = qobject_cast<QPushButton*>(row.cell("members"));
    texts << (members ? members->text() : QString());
    const LatencyCell* latency = latencyCell(row);
    texts << (latency ? latency->text() : QString());
    return texts;
}

// Null while the latency column is hidden; callers have to check.
LatencyCell* ProxyGroupListView::latencyCell(const ListColumnsRow& row) { return qobject_cast<LatencyCell*>(row.cell("latency")); }

// The members button is the whole cell of its column, the others are children of the actions cell.
// Null when that column is not shown. The comparison goes through string_view because comparing
// two char pointers would compare addresses.
QAbstractButton* ProxyGroupListView::rowButton(const ListColumnsRow& row, const char* name) {
    if (std::string_view(name) == "members") return qobject_cast<QAbstractButton*>(row.cell("members"));
    QWidget* actions = row.cell("actions");
    return actions ? actions->findChild<QAbstractButton*>(name) : nullptr;
}

// One edit sheet at a time: while one is set, it is returned even if another group is asked for.
// open() does not block, so the caller gets the sheet while it is still showing.
ProxyGroupFormView* ProxyGroupListView::presentEditSheet(const ProxyGroupProfile& group) {
    if (sheet_) return sheet_;
    sheet_ = new ProxyGroupFormView(model_->makeForm(group), defaultTestURL_, this);
    sheet_->setAttribute(Qt::WA_DeleteOnClose);
    sheet_->open();
    return sheet_;
}

ProxyGroupFormView* ProxyGroupListView::sheet() const { return sheet_; }

// Works like the edit sheet but has its own slot, so an open edit sheet does not keep the picker
// from being made.
ProxyGroupMembersView* ProxyGroupListView::presentMembers(const ProxyGroupProfile& group) {
    if (picker_) return picker_;
    picker_ = new ProxyGroupMembersView(model_->makeMembers(group), this);
    picker_->setAttribute(Qt::WA_DeleteOnClose);
    picker_->open();
    return picker_;
}

// `remove` must not be null: it receives the Delete button, which is index 1 in the list above it.
// Putting the buttons in another order means changing that index. The box is returned without
// being shown, and the caller owns it.
std::unique_ptr<QMessageBox> ProxyGroupListView::makeDeleteConfirmation(const ProxyGroupProfile& group, QPushButton** remove) {
    auto box = std::make_unique<AppAlert>(
        AlertSpec{QMessageBox::Warning, pageText("Delete Policy Group"), model_->deleteMessage(group),
                  {{pageText("Cancel"), AlertButtonKind::cancel}, {pageText("Delete"), AlertButtonKind::destructive}}},
        this);
    *remove = box->button(1);
    return box;
}

std::unique_ptr<QMessageBox> ProxyGroupListView::makeCannotDeleteAlert(const QString& message) {
    return std::make_unique<AppAlert>(AlertSpec{QMessageBox::Warning, pageText("Cannot Delete Policy Group"), message, {{pageText("OK")}}},
                                      this);
}

// Deletes only when the Delete button itself was clicked; any other way of closing the box ends
// here. A group that vanished while the question was open gives no refusal text, so no alert
// follows.
void ProxyGroupListView::requestDelete(const ProxyGroupProfile& group) {
    QPushButton* remove = nullptr;
    auto confirmation = makeDeleteConfirmation(group, &remove);
    confirmation->exec();
    if (confirmation->clickedButton() != remove) return;
    if (auto refusal = model_->deleteGroup(group)) makeCannotDeleteAlert(*refusal)->exec();
}

} // namespace muvelo
