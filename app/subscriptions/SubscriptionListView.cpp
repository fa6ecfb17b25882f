#include "app/subscriptions/SubscriptionListView.h"

#include "app/subscriptions/SubscriptionColumn.h"
#include "app/uikit/AccessibleText.h"
#include "app/uikit/Alert.h"
#include "app/uikit/DeclaredLayout.h"
#include "app/uikit/ElidedLabel.h"
#include "app/uikit/HelpGlyph.h"
#include "app/uikit/ListColumnViews.h"
#include "app/uikit/ListPageToolbar.h"
#include "app/uikit/ListReorderKeys.h"
#include "app/uikit/ListTablePage.h"
#include "app/uikit/RowActions.h"
#include "app/uikit/RowFocus.h"
#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"

#include <QDropEvent>
#include <QFontMetricsF>
#include <QEvent>
#include <QSignalBlocker>

#include <algorithm>
#include <cmath>
#include <array>
#include <QFrame>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace muvelo {

// The rows' table: while the page reorders, a row dragged onto another goes before it (the model's
// save redraws the rows, so Qt moves nothing itself).
class SubscriptionTable : public QTableWidget {
public:
    SubscriptionTable(int rows, int columns, SubscriptionListModel& model, QWidget* parent)
        : QTableWidget(rows, columns, parent), model_(model) {}

protected:
    void dropEvent(QDropEvent* event) override {
        const int source = currentRow();
        const QModelIndex target = indexAt(event->position().toPoint());
        const int destination = target.isValid() ? target.row() : rowCount();
        event->setDropAction(Qt::IgnoreAction);
        event->accept();
        if (source >= 0 && model_.reordering()) model_.moveRows({std::size_t(source)}, std::size_t(destination));
    }

private:
    SubscriptionListModel& model_;
};

namespace {

QString pageText(std::string_view key) { return AppLanguage::localizedForCurrentChoice(key); }

enum Column { nameColumn, nodesColumn, statusColumn, interfaceColumn, actionsColumn, columnCount };

const char* columnID(int column) {
    static constexpr std::array<SubscriptionColumn, columnCount> order{SubscriptionColumn::name, SubscriptionColumn::nodes,
                                                                       SubscriptionColumn::status, SubscriptionColumn::interface,
                                                                       SubscriptionColumn::actions};
    return rawValue(order[std::size_t(column)]).data();
}

const QColor failureRed(0xd7, 0x2c, 0x2c);

// The failure's message in a frame 280 points wide above the mark's info symbol, gone at the next click
// elsewhere.
void showFailurePopover(QWidget& anchor, const QRect& symbol, const QString& message) {
    auto* popover = new QFrame(&anchor, Qt::Popup);
    popover->setAttribute(Qt::WA_DeleteOnClose);
    popover->setObjectName("failurePopover");
    popover->setFrameShape(QFrame::StyledPanel);
    auto* layout = new QVBoxLayout(popover);
    layout->setContentsMargins(12, 12, 12, 12);
    auto* text = new QLabel(message, popover);
    text->setWordWrap(true);
    text->setFont(style::callout());
    text->setFixedWidth(280 - 24);
    layout->addWidget(text);
    popover->adjustSize();
    const QPoint top = anchor.mapToGlobal(QPoint(symbol.center().x(), symbol.top()));
    popover->move(top.x() - popover->width() / 2, std::max(0, top.y() - popover->height()));
    popover->show();
}

// The failure mark: a warning sign, the failure's title and an info symbol, all red. It is never shrunk:
// the status line beside it gives way first, then the cell's link (StatusCell).
class SubscriptionFailureMark : public QToolButton {
public:
    explicit SubscriptionFailureMark(QWidget* parent) : QToolButton(parent) {
        setFont(style::callout());
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    // The title's own width, not rounded down: the painting elides a title that does not fit a fraction.
    QSize sizeHint() const override {
        const int title = static_cast<int>(std::ceil(QFontMetricsF(font()).horizontalAdvance(text()))) + 1;
        return {symbolRoom + title + symbolRoom, lineHeight()};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }
    // Where the info symbol is drawn.
    QRect infoRect() const { return QRect(width() - symbol, (height() - symbol) / 2, symbol, symbol); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const int y = (height() - symbol) / 2;
        paintSymbol(painter, QRectF(0, y, symbol, symbol), "exclamationmark.triangle.fill", failureRed);
        painter.setPen(failureRed);
        painter.setFont(font());
        const QRect textBox(symbolRoom, 0, width() - 2 * symbolRoom, height());
        painter.drawText(textBox, Qt::AlignLeft | Qt::AlignVCenter, fontMetrics().elidedText(text(), Qt::ElideRight, textBox.width()));
        QColor lighter = failureRed;
        lighter.setAlphaF(0.6);
        paintSymbol(painter, QRectF(infoRect()), "info.circle", lighter);
        if (hasFocus()) {
            painter.setPen(QPen(palette().color(QPalette::Highlight), 1));
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);
        }
    }

private:
    static constexpr int symbol = 12;
    // A symbol and the 4 points after or before it.
    static constexpr int symbolRoom = symbol + 4;
    int lineHeight() const { return std::max(fontMetrics().height(), symbol) + 4; }
};

// Every cell's box: 4 points in from its sides.
constexpr QMargins cellMargins(4, 0, 4, 0);

// The status cell: its line's parts are never shrunk but the status text, which gives way first; when
// the whole parts still do not fit, the "Create Policy Group…" link steps aside, so that the failure
// mark stays whole and nothing runs past the cell.
class StatusCell final : public QWidget {
public:
    using QWidget::QWidget;
    void setGivingWay(QWidget* link) { link_ = link; }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        if (link_ == nullptr) return;
        auto* line = qobject_cast<QHBoxLayout*>(layout());
        if (line == nullptr) return;
        int needed = line->contentsMargins().left() + line->contentsMargins().right();
        int parts = 0;
        for (int i = 0; i < line->count(); ++i) {
            QWidget* part = line->itemAt(i)->widget();
            if (part == nullptr) continue;
            // Parts hidden on purpose take no room; the link counts, whether shown now or not.
            if (part != link_ && part->isHidden() && part->testAttribute(Qt::WA_WState_ExplicitShowHide)) continue;
            // The status text can give all its room, not the spacing beside it.
            if (part->sizePolicy().horizontalPolicy() != QSizePolicy::Ignored) needed += part->sizeHint().width();
            ++parts;
        }
        needed += std::max(0, parts - 1) * line->spacing();
        const bool fits = needed <= width();
        if (link_->isHidden() == !fits) return;
        link_->setVisible(fits);
        // Laid out again now, not a turn of the event loop later with the mark squeezed meanwhile.
        line->activate();
    }

private:
    QWidget* link_ = nullptr;
};

// The cells being replaced go only later: hidden now, Tab passes over them to the new rows.
void hideCells(QTableWidget& table) {
    for (int r = 0; r < table.rowCount(); ++r) {
        for (int c = 0; c < table.columnCount(); ++c) {
            if (QWidget* cell = table.cellWidget(r, c)) cell->hide();
        }
    }
}

QTableWidgetItem* nameItem(const SubscriptionRow& row) {
    auto* name = new QTableWidgetItem(symbolIcon("tray.and.arrow.down"), row.name);
    QFont medium = name->font();
    medium.setWeight(QFont::Medium);
    name->setFont(medium);
    return name;
}

// The interface the nodes go out through, red while it is not connected.
QTableWidgetItem* interfaceItem(const SubscriptionRow& row, const QPalette& palette) {
    auto* interface = new QTableWidgetItem(row.interface);
    interface->setTextAlignment(Qt::AlignCenter);
    if (row.interfaceDisconnected) {
        interface->setForeground(failureRed);
        interface->setToolTip(pageText("This network interface isn't connected."));
    } else {
        interface->setForeground(style::secondaryText(palette));
    }
    return interface;
}

// The last update's failure: its title between a red mark and an info symbol, its message in the tool
// tip and in a popover on a click. The status line gives way first.
QToolButton* failureMark(const SubscriptionRow& row, QWidget* cell) {
    auto* failure = new SubscriptionFailureMark(cell);
    failure->setObjectName("failure");
    failure->setText(row.failureTitle);
    failure->setAccessibleName(row.failureTitle);
    failure->setToolTip(row.failureTitle + QStringLiteral("\n") + row.failureMessage);
    const QString message = row.failureMessage;
    QObject::connect(failure, &QToolButton::clicked, failure,
                     [failure, message] { showFailurePopover(*failure, failure->infoRect(), message); });
    return failure;
}

// The status, elided to the room left, whole in its tool tip.
ElidedLabel* statusLine(const SubscriptionRow& row, const QColor& color, QWidget* cell) {
    auto* status = new ElidedLabel(row.status, cell);
    status->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    status->setObjectName("status");
    status->setFont(style::callout());
    status->setToolTip(row.status);
    style::setTextColor(*status, color);
    return status;
}

HelpGlyph* monthTrafficHelp(QWidget* cell) {
    auto* glyph = HelpGlyph::explaining(
        "What this computer sent and received through the subscription's nodes this month. The provider's figure is "
        "higher: it counts every device and the proxies' encryption and protocol overhead, and its month may start on "
        "another day.",
        cell);
    glyph->setObjectName("monthTrafficHelp");
    return glyph;
}

// A row's action as a link, at its natural width.
QPushButton* rowLink(QWidget* cell, const char* objectName, std::string_view text) {
    auto* link = new QPushButton(pageText(text), cell);
    link->setObjectName(objectName);
    link->setFlat(true);
    link->setCursor(Qt::PointingHandCursor);
    link->setStyleSheet(QStringLiteral("QPushButton { color: palette(link); border: none; padding: 0px; }"));
    link->setFont(style::callout());
    link->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    link->setMinimumWidth(link->sizeHint().width());
    return link;
}

// "Create Policy Group…".
QPushButton* createGroupLink(QWidget* cell) { return rowLink(cell, "createGroup", "Create Policy Group\u2026"); }

// An icon button of the actions cell, its label its tool tip and accessible name.
QToolButton* actionButton(QWidget* cell, const char* objectName, const char* symbol, std::string_view label) {
    auto* tool = new QToolButton(cell);
    tool->setObjectName(objectName);
    tool->setIcon(symbolIcon(symbol));
    tool->setAutoRaise(true);
    tool->setToolTip(pageText(label));
    tool->setAccessibleName(pageText(label));
    return tool;
}

} // namespace

SubscriptionListView::SubscriptionListView(std::unique_ptr<SubscriptionListModel> model, SubscriptionSheets& sheets,
                                           SubscriptionGroupCreation* createGroup, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), sheets_(sheets), createGroup_(createGroup) {
    setObjectName("SubscriptionListView");
    const ListPageToolbar toolbar(*this, {
        title_ = new QLabel(this),
        ui::stretch(),
        updateAll_ = ListPageToolbar::button("arrow.clockwise", this),
        columnsMenu_ = new ListColumnsMenu(model_->columns(), this),
        reorder_ = new ListReorderToggle(this),
        add_ = ListPageToolbar::button("plus", this),
    }, 12);
    title_->setFont(style::headline());
    updateAll_->setObjectName("updateAll");
    setAccessibleTexts(*updateAll_, "Update All", "Downloads every subscription again.");
    add_->setObjectName("add");
    setAccessibleTexts(*add_, "Add Subscription", "Adds a subscription from its URL.");

    body_ = &toolbar.bodies();
    tablePage_ = toolbar.tablePage();
    // The table lies under the header's padding.
    ui::append(*tablePage_, {
        header_ = new ListColumnHeader(model_->columns(), {}, tablePage_),
        listtable::divider(tablePage_),
        ui::grow(ui::row({table_ = new SubscriptionTable(0, columnCount, *model_, tablePage_)}, {QMargins(16, 0, 16, 0)})),
    });
    setAccessibleTexts(*table_, "Subscriptions");
    // As in the header, the room left over lies before the actions, which keep the trailing edge.
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->verticalHeader()->hide();
    table_->horizontalHeader()->hide();
    table_->setDragDropMode(QAbstractItemView::InternalMove);
    table_->setDragDropOverwriteMode(false);
    ListReorderKeys::forView(*table_, [this] { return model_->reordering(); },
                             [this](int from, int destination) { model_->moveRows({std::size_t(from)}, std::size_t(destination)); });
    table_->setSelectionMode(QAbstractItemView::NoSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The cells' buttons for the keyboard: Tab from a row reaches them, the arrows walk them.
    new RowActionBar(*table_, [] { return int(actionsColumn); }, [this](int row) {
        std::vector<RowAction> actions;
        for (int column = 0; column < table_->columnCount(); ++column) {
            QWidget* cell = table_->isColumnHidden(column) ? nullptr : table_->cellWidget(row, column);
            if (cell == nullptr) continue;
            for (QAbstractButton* button : cell->findChildren<QAbstractButton*>()) {
                if (!button->isVisibleTo(cell)) continue;
                RowAction action;
                action.name = button->accessibleName().isEmpty() ? button->text() : button->accessibleName();
                action.control = button;
                actions.push_back(std::move(action));
            }
        }
        return actions;
    });
    table_->setShowGrid(false);
    table_->setAlternatingRowColors(true);
    table_->setFrameShape(QFrame::NoFrame);
    table_->verticalHeader()->setDefaultSectionSize(36);
    table_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    listtable::EmptyState empty = listtable::emptyState("tray.and.arrow.down", this);
    empty_ = empty.page;
    emptyTitle_ = empty.title;
    emptyDetail_ = empty.detail;
    emptyDetail_->setWordWrap(true);
    setAccessibleTexts(*empty.add, "Add Subscription", "Adds a subscription from its URL.");
    connect(empty.add, &QPushButton::clicked, this, [this] { sheets_.openForm(std::nullopt, this); });
    body_->addWidget(empty_);

    connect(updateAll_, &QToolButton::clicked, this, [this] { model_->updateAll(); });
    connect(add_, &QToolButton::clicked, this, [this] { sheets_.openForm(std::nullopt, this); });
    connect(model_.get(), &SubscriptionListModel::rowsChanged, this, &SubscriptionListView::render);
    connect(model_.get(), &SubscriptionListModel::saveFailed, this, [this](const QString& message) { showChangeNotSaved(message, this); });
    connect(reorder_, &QToolButton::toggled, model_.get(), &SubscriptionListModel::setReordering);
    connect(model_.get(), &SubscriptionListModel::reorderingChanged, this, &SubscriptionListView::render);
    connect(&model_->columns(), &ListColumnPreferences::chosenChanged, this, &SubscriptionListView::relayoutColumns);
    connect(&model_->columns(), &ListColumnPreferences::widthsChanged, this, &SubscriptionListView::relayoutColumns);
    retranslate();
}

SubscriptionListView::~SubscriptionListView() = default;

QTableWidget& SubscriptionListView::table() noexcept { return *table_; }

QWidget* SubscriptionListView::currentBody() const { return body_->currentWidget(); }

QPushButton* SubscriptionListView::nodesButton(int row) const {
    QWidget* cell = table_->cellWidget(row, nodesColumn);
    return cell ? cell->findChild<QPushButton*>() : nullptr;
}

QPushButton* SubscriptionListView::createGroupButton(int row) const {
    QWidget* cell = table_->cellWidget(row, statusColumn);
    return cell ? cell->findChild<QPushButton*>(QStringLiteral("createGroup")) : nullptr;
}

QToolButton* SubscriptionListView::rowButton(int row, const char* name) const {
    QWidget* cell = table_->cellWidget(row, actionsColumn);
    return cell ? cell->findChild<QToolButton*>(QString::fromLatin1(name)) : nullptr;
}

void SubscriptionListView::render() {
    const auto& rows = model_->rows();
    const bool reordering = model_->reordering();
    updateAll_->setEnabled(model_->canUpdateAll());
    body_->setCurrentWidget(rows.empty() ? empty_ : tablePage_);
    renderReordering(reordering);
    // Every change elsewhere (another subscription's update) draws the rows anew: the focus stays on
    // its control in the new ones, an update under way resting its button.
    const RowFocus<UUID> focus(shownRows_, [this](std::size_t row) { return rowCells(int(row)); });
    hideCells(*table_);
    table_->setRowCount(int(rows.size()));
    shownRows_.clear();
    for (int index = 0; index < int(rows.size()); ++index) {
        renderRow(index, rows[std::size_t(index)], reordering);
        shownRows_.push_back(rows[std::size_t(index)].id);
    }
    relayoutColumns();
    if (!focus) return;
    // Where nothing of its row works, or the row is gone, the table keeps it.
    const std::optional<RowFocusPlace> place = focus.in(shownRows_);
    if (place && place->restore(rowCells(int(place->row)), {}, rowButton(int(place->row), "delete"))) return;
    if (place) table_->setCurrentCell(int(place->row), 0);
    table_->setFocus(Qt::OtherFocusReason);
}

std::vector<QWidget*> SubscriptionListView::rowCells(int row) const {
    std::vector<QWidget*> cells;
    for (int column = 0; column < table_->columnCount(); ++column) {
        if (QWidget* cell = table_->isColumnHidden(column) ? nullptr : table_->cellWidget(row, column)) cells.push_back(cell);
    }
    return cells;
}

// The toggle shows whether the rows are reordered, without telling the model again; only then are they
// dragged, and picked one at a time.
void SubscriptionListView::renderReordering(bool reordering) {
    reorder_->setEnabled(model_->canReorder() || reordering);
    {
        const QSignalBlocker quiet(reorder_);
        reorder_->setChecked(reordering);
    }
    table_->setDragEnabled(reordering);
    table_->setSelectionMode(reordering ? QAbstractItemView::SingleSelection : QAbstractItemView::NoSelection);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
}

void SubscriptionListView::renderRow(int index, const SubscriptionRow& row, bool reordering) {
    table_->setItem(index, nameColumn, nameItem(row));
    table_->setCellWidget(index, nodesColumn, nodesCell(row, reordering));
    table_->setCellWidget(index, statusColumn, statusCell(row, reordering));
    table_->setItem(index, interfaceColumn, interfaceItem(row, palette()));
    table_->setCellWidget(index, actionsColumn, actionsCell(row, reordering));
}

// The node count, underlined: it opens the nodes sheet.
QWidget* SubscriptionListView::nodesCell(const SubscriptionRow& row, bool reordering) {
    auto* cell = new QWidget();
    auto* nodes = new QPushButton(row.nodesText, cell);
    nodes->setObjectName("nodes");
    nodes->setFlat(true);
    nodes->setToolTip(pageText("Show the nodes"));
    QFont underlined = nodes->font();
    underlined.setUnderline(true);
    nodes->setFont(underlined);
    nodes->setEnabled(!reordering);
    connect(nodes, &QPushButton::clicked, this, [this, id = row.id] { sheets_.openNodes(id, this); });
    ui::rowOn(cell, {nodes}, {cellMargins});
    return cell;
}

// The failure's mark, the status line, the month's traffic explained and "Create Policy Group…", each
// where it applies.
QWidget* SubscriptionListView::statusCell(const SubscriptionRow& row, bool reordering) {
    auto* cell = new StatusCell();
    QHBoxLayout* line = ui::rowOn(cell, {}, {cellMargins, 8});
    if (!row.failureTitle.isEmpty()) line->addWidget(failureMark(row, cell));
    if (row.secretsLocked) {
        QPushButton* again = rowLink(cell, "tryKeyAgain", "Try Again");
        again->setEnabled(!reordering);
        connect(again, &QPushButton::clicked, this, [this] { model_->tryKeyAgain(); });
        line->addWidget(again);
    }
    if (!row.status.isEmpty()) line->addWidget(statusLine(row, style::secondaryText(palette()), cell), 1);
    if (row.hasMonthTraffic) line->addWidget(monthTrafficHelp(cell));
    if (createGroup_ && row.unusedByGroups) {
        QPushButton* create = createGroupLink(cell);
        create->setEnabled(!reordering);
        connect(create, &QPushButton::clicked, this, [this, id = row.id] { createGroup_->openCreateGroup(id, this); });
        line->addWidget(create);
        cell->setGivingWay(create);
    }
    line->addStretch(0);
    return cell;
}

// Update, Edit and Delete at the trailing edge.
QWidget* SubscriptionListView::actionsCell(const SubscriptionRow& row, bool reordering) {
    const UUID id = row.id;
    auto* cell = new QWidget();
    QToolButton* update = nullptr;
    QToolButton* edit = nullptr;
    QToolButton* remove = nullptr;
    ui::rowOn(cell,
              {ui::stretch(), update = actionButton(cell, "update", "arrow.clockwise", "Update"),
               edit = actionButton(cell, "edit", "gear", "Edit"), remove = actionButton(cell, "delete", "trash", "Delete")},
              {cellMargins, 8});
    update->setEnabled(!row.updating);
    if (row.updating) {
        // A running update shows a busy indicator where the arrow was, in the button's own room.
        update->setFixedSize(update->sizeHint());
        update->setIcon(QIcon());
        update->setToolTip(pageText("Updating\u2026"));
        auto* busy = new QProgressBar(update);
        busy->setObjectName("updating");
        busy->setRange(0, 0);
        busy->setTextVisible(false);
        busy->setFixedSize(std::min(16, update->width() - 4), 6);
        busy->move((update->width() - busy->width()) / 2, (update->height() - busy->height()) / 2);
        busy->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    connect(update, &QToolButton::clicked, this, [this, id] { model_->update(id); });
    connect(edit, &QToolButton::clicked, this, [this, id] { sheets_.openForm(id, this); });
    connect(remove, &QToolButton::clicked, this, [this, id] { requestDelete(id); });
    cell->setEnabled(!reordering);
    return cell;
}

void SubscriptionListView::relayoutColumns() {
    const bool reordering = model_->reordering();
    const ListColumnFit fit = model_->columns().fit(reordering, ListColumnFit::availableWidth(double(width())));
    header_->setFit(fit, reordering);
    for (int column = 0; column < columnCount; ++column) {
        const double drawn = fit.width(columnID(column));
        table_->setColumnHidden(column, drawn <= 0);
        // The header's gap after every column but the last, the header's padding before the first.
        double width = drawn + (column == actionsColumn ? 0 : ListColumnFit::gap);
        if (column == nameColumn && reordering) width += ListColumnFit::reorderSlot;
        if (drawn > 0 && column != actionsColumn) table_->setColumnWidth(column, int(width));
    }
}

void SubscriptionListView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    model_->setShown(true);
}

void SubscriptionListView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    model_->setShown(false);
}

void SubscriptionListView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    relayoutColumns();
}

void SubscriptionListView::requestDelete(const UUID& id) {
    std::optional<QString> message = model_->deleteConfirmationMessage(id);
    AppAlert* box = makeAlert({QMessageBox::Warning, pageText("Delete Subscription"), message.value_or(QString()),
                               {{pageText("Cancel"), AlertButtonKind::cancel}, {pageText("Delete"), AlertButtonKind::destructive}}},
                              this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton* remove = box->button(1);
    connect(box, &QMessageBox::finished, this, [this, box, remove, id] {
        if (box->clickedButton() != remove) return;
        const auto outcome = model_->deleteSubscription(id);
        // A delete that failed says so and why, as a refused one does.
        if (outcome.kind == SubscriptionListModel::DeleteOutcome::Kind::refused ||
            outcome.kind == SubscriptionListModel::DeleteOutcome::Kind::failed) {
            showAlert(pageText("Cannot Delete Subscription"), outcome.message);
        }
    });
    alert_ = box;
    box->open();
}

void SubscriptionListView::showAlert(const QString& title, const QString& message) {
    AppAlert* box = makeAlert({QMessageBox::Information, title, message, {{pageText("OK")}}}, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    alert_ = box;
    box->open();
}

void SubscriptionListView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QWidget::changeEvent(event);
}

void SubscriptionListView::retranslate() {
    title_->setText(pageText("Subscriptions"));
    updateAll_->setToolTip(pageText("Update All Subscriptions"));
    add_->setToolTip(pageText("Add Subscription"));
    emptyTitle_->setText(pageText("No Subscriptions"));
    emptyDetail_->setText(pageText("A subscription brings a provider's nodes for policy groups to choose from."));
    model_->reload();
    render();
}

} // namespace muvelo
