/*
 * Draws the proxies page and turns pointer and keyboard input into calls on the model. The model's
 * signals come back as one of three refreshes: `render` rebuilds the rows, a queued pass redraws
 * latency results, and `relayoutColumns` fits the columns to the width. Clicks, caught by an event
 * filter on the table's viewport, and keyboard row actions both end in `activated`, which picks
 * the detail popover, test, editor or delete for a cell. Hit testing, tooltips and action
 * rectangles share one button geometry and read columns by their position in `rows_->columns()`,
 * so these must change together. Edits are not applied to the table directly: the rows follow the
 * model.
 */
#include "app/proxies/ProxyListView.h"

#include "app/proxies/LatencyCell.h"
#include "app/proxies/LatencyFailureMessage.h"
#include "app/proxies/ProxyTableCells.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/MainActor.h"
#include "app/uikit/AccessibleText.h"
#include "app/uikit/DeclaredLayout.h"
#include "app/uikit/ListColumnViews.h"
#include "app/uikit/ListPageToolbar.h"
#include "app/uikit/ListReorderKeys.h"
#include "app/uikit/PageSearchField.h"
#include "app/uikit/Alert.h"
#include "app/uikit/PlainAlertText.h"
#include "app/uikit/RowActions.h"
#include "app/uikit/RowFocus.h"
#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"
#include "platform/foundation/URL.h"
#include "platform/runtime/Task.h"

#include <QCursor>
#include <QEvent>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QToolButton>
#include <QToolTip>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

namespace muvelo {

namespace {

// Looked up at each call, so the text is in the language chosen at that moment. Widgets that
// outlive a language change need their text set again, which `retranslate` does.
QString pageText(std::string_view key) { return AppLanguage::localizedForCurrentChoice(key); }

using proxytable::actionGap;
using proxytable::actionSize;
using proxytable::actionsColumnWidth;

} // namespace

// The page owns the model but only refers to `sheets`, which must outlive it. Widgets come first,
// then the connections, then `retranslate` and `render`, since both of those touch nearly every
// widget made here.
ProxyListView::ProxyListView(std::unique_ptr<ProxyListModel> model, ProxyEditorSheets& sheets, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), sheets_(sheets) {
    setObjectName("ProxyListView");
    setAutoFillBackground(true);
    // The items of a braced list are evaluated from left to right, so the members are set in the
    // order in which the toolbar lists them.
    const ListPageToolbar toolbar(*this, {
        testAll_ = ListPageToolbar::button("gauge.with.dots.needle.33percent", this),
        testURL_ = ListPageToolbar::button("globe", this),
        search_ = ListPageToolbar::search("Search Proxies", this),
        ui::stretch(),
        columnsMenu_ = new ListColumnsMenu(model_->columns(), this),
        reorder_ = new ListReorderToggle(this),
        add_ = ListPageToolbar::button("plus", this),
    });

    body_ = &toolbar.bodies();
    tablePage_ = toolbar.tablePage();
    ui::append(*tablePage_, {header_ = new ListColumnHeader(model_->columns(), {}, tablePage_), listtable::divider(tablePage_),
                             ui::grow(table_ = new QTableView(tablePage_))});
    table_->setObjectName("ProxyTable");
    setAccessibleTexts(*table_, "Proxies");
    listtable::setUp(*table_, 30);
    rows_ = new ProxyTableModel(*model_, this);
    table_->setModel(rows_);
    // A key press moves one row, and `destination` is the row it goes before, counted while the
    // moved row is still in place. In a list a, b, c, moving a below b is from 0 to 2, and gives
    // b, a, c.
    ListReorderKeys* keys = ListReorderKeys::forView(
        *table_, [this] { return model_->reordering(); },
        [this](int from, int destination) { model_->moveEntries({std::size_t(from)}, std::size_t(destination)); });
    connect(rows_, &QAbstractItemModel::modelReset, keys, &ListReorderKeys::rowsRedrawn);
    table_->setItemDelegate(makeProxyCellDelegate(*rows_, *model_, table_));
    // Mouse and tooltip events of a table go to its viewport, so the filter sits there and not on
    // the table. Without mouse tracking, moves would arrive only while a button is held, and the
    // reorder cursor would not follow the pointer.
    table_->viewport()->installEventFilter(this);
    table_->viewport()->setMouseTracking(true);
    // Both callbacks look things up when asked, because the column choice and the rows change
    // during the page's life. The first gives the position of the actions column, or -1 when it is
    // not among the columns now laid out.
    rowActions_ = new RowActionBar(
        *table_,
        [this] {
            const auto& columns = rows_->columns();
            for (std::size_t i = 0; i < columns.size(); ++i) {
                if (columns[i] == ProxyColumn::actions) return int(i);
            }
            return -1;
        },
        [this](int row) { return rowActions(row); });

    noMatches_ = new QWidget(body_);
    auto* glass = new QLabel(noMatches_);
    glass->setPixmap(symbolIcon("magnifyingglass").pixmap(32, 32));
    glass->setAlignment(Qt::AlignCenter);
    noMatchesLabel_ = new QLabel(noMatches_);
    noMatchesLabel_->setFont(style::headline());
    noMatchesLabel_->setAlignment(Qt::AlignCenter);
    ui::columnOn(noMatches_, {ui::stretch(), glass, noMatchesLabel_, ui::stretch()});
    body_->addWidget(noMatches_);

    const listtable::EmptyState empty = listtable::emptyState("server.rack", body_);
    empty_ = empty.page;
    emptyTitle_ = empty.title;
    emptyDetail_ = empty.detail;
    emptyAdd_ = empty.add;
    body_->addWidget(empty_);

    connect(search_, &PageSearchField::searchTextChanged, model_.get(), &ProxyListModel::setSearchText);
    connect(reorder_, &QToolButton::toggled, model_.get(), &ProxyListModel::setReordering);
    connect(testAll_, &QToolButton::clicked, model_.get(), &ProxyListModel::testAll);
    connect(testURL_, &QToolButton::clicked, this, &ProxyListView::openTestURLPopover);
    connect(add_, &QToolButton::clicked, this, [this] { sheets_.openForAdd(this); });
    connect(emptyAdd_, &QPushButton::clicked, this, [this] { sheets_.openForAdd(this); });
    connect(model_.get(), &ProxyListModel::entriesChanged, this, &ProxyListView::render);
    connect(model_.get(), &ProxyListModel::saveFailed, this, [this](const QString& message) { showChangeNotSaved(message, this); });
    // The button is updated at once, and only the redraw of the cells is put off. The flag is
    // cleared before the rows are told, so a change that arrives during the redraw queues another
    // pass instead of being lost. With ten signals in one turn of the event loop, the first queues
    // the pass and the other nine return early.
    connect(model_.get(), &ProxyListModel::latencyChanged, this, [this] {
        testAll_->setEnabled(model_->canTestAll());
        // Results come in bursts: one pass after the burst redraws what it changed.
        if (latencyPending_) return;
        latencyPending_ = true;
        QMetaObject::invokeMethod(this, [this] {
            latencyPending_ = false;
            rows_->latencyChanged();
        }, Qt::QueuedConnection);
    });
    connect(model_.get(), &ProxyListModel::reorderingChanged, this, &ProxyListView::render);
    // Connected interfaces change how cells are painted but not which rows there are, so a repaint
    // is enough and the current row is left alone.
    connect(model_.get(), &ProxyListModel::interfacesChanged, this, [this] { table_->viewport()->update(); });
    connect(&model_->columns(), &ListColumnPreferences::chosenChanged, this, &ProxyListView::relayoutColumns);
    connect(&model_->columns(), &ListColumnPreferences::widthsChanged, this, &ProxyListView::relayoutColumns);
    // The labels and buttons of the page were made without text, and the model's signals report
    // only later changes. These two calls give the page its first texts and its first rows.
    retranslate();
    render();
}

ProxyListView::~ProxyListView() = default;

QWidget* ProxyListView::currentBody() const { return body_->currentWidget(); }

// Brings the whole page in line with the model, and can be called at any time. The order matters:
// the current row is noted while `shownEntries_` still describes the old rows, then the rows are
// refreshed, then the ids are rebuilt, and only then is the row restored.
void ProxyListView::render() {
    ListPageToolbar::showReordering(*search_, *reorder_, model_->searchText(), model_->reordering(), model_->canReorder());
    testAll_->setEnabled(model_->canTestAll());
    // The empty page depends on what is stored, not on what is listed. A record that the directory
    // does not list yet therefore leads to the second page, even with a blank search.
    if (!model_->hasRecords()) body_->setCurrentWidget(empty_);
    else if (model_->filteredEntries().empty()) body_->setCurrentWidget(noMatches_);
    else body_->setCurrentWidget(tablePage_);
    // Every save draws the rows anew: the keyboard's row stays current, wherever its entry went.
    const CurrentRow current(*table_, [this](int row) {
        // A row of -1 becomes a huge number when cast to `std::size_t`, so the one comparison
        // rejects both "no current row" and a row past the end.
        return std::size_t(row) < shownEntries_.size() ? std::optional(shownEntries_[std::size_t(row)]) : std::nullopt;
    });
    rows_->refresh();
    // Holds the ids in row order as last drawn. If the entry at row 2 was current and a save moved
    // it to row 0, its id is what ties the old row to the new one.
    shownEntries_.clear();
    for (const ProxyPageEntry& entry : model_->filteredEntries()) shownEntries_.push_back(entry.id());
    current.restore(*table_);
    rows_->rememberLatency();
    relayoutColumns();
    // Rows can move, or reordering can start, under a pointer that stays still. No mouse move
    // arrives then, so the cursor is worked out again from the pointer's present position.
    updateCursor(table_->viewport()->mapFromGlobal(QCursor::pos()));
}

// The fit is computed from the page's width, not the table's, and the header and the table get the
// same fit so that titles stay above their cells. The table's model gets its columns before the
// widths are applied, as the widths belong to those columns.
void ProxyListView::relayoutColumns() {
    const bool reordering = model_->reordering();
    const ListColumnFit fit = model_->columns().fit(reordering, ListColumnFit::availableWidth(double(width())));
    header_->setFit(fit, reordering);
    std::vector<ProxyColumn> columns;
    for (const ListColumnSpec& spec : fit.columns) {
        // A column id that names no `ProxyColumn` is left out of the table.
        if (auto column = proxyColumnFromRawValue(spec.id)) columns.push_back(*column);
    }
    rows_->setColumns(columns);
    // The table lies under the header's 16 points of padding; the free width goes into the last cell,
    // whose content keeps to its trailing edge, as the header's last title does.
    listtable::fitColumns(*table_, fit, columns, reordering);
}

// The one place where a cell's click or key press is carried out. `x` counts from the left edge of
// the cell, not of the table. Row and column are checked again on each call, because a stored
// action may be pressed after the rows or columns changed, and nothing happens while reordering.
void ProxyListView::activated(int row, int column, int x) {
    if (model_->reordering()) return;
    const auto& entries = model_->filteredEntries();
    if (row < 0 || std::size_t(row) >= entries.size() || column < 0 || std::size_t(column) >= rows_->columns().size()) return;
    if (rows_->columns()[std::size_t(column)] == ProxyColumn::latency) {
        openLatencyDetail(entries[std::size_t(row)].id());
        return;
    }
    if (rows_->columns()[std::size_t(column)] == ProxyColumn::health) {
        openHealthDetail(entries[std::size_t(row)].id());
        return;
    }
    if (rows_->columns()[std::size_t(column)] == ProxyColumn::auth) {
        if (proxytable::showsNameLock(entries[std::size_t(row)])) openLockedDetail();
        return;
    }
    // The name cell's lock explains itself; the rest of the name is the row's.
    if (rows_->columns()[std::size_t(column)] == ProxyColumn::name) {
        // The lock answers in the last `nameLockWidth` + 8 pixels of the cell. If the lock were 16
        // wide in a cell of 200, that would be from x = 176 on. `rowActions` builds its rectangle
        // from the same sum and presses one pixel inside it.
        if (proxytable::showsNameLock(entries[std::size_t(row)]) && x >= table_->columnWidth(column) - proxytable::nameLockWidth - 8) {
            openLockedDetail();
        }
        return;
    }
    if (rows_->columns()[std::size_t(column)] != ProxyColumn::actions) return;
    // A copy, because the model's list can be replaced while the sheet or the confirmation is
    // open, and a reference into it would then dangle.
    const ProxyPageEntry entry = entries[std::size_t(row)];
    const int button = actionButtonAt(column, x);
    // A second press during a running test does nothing: the condition fails and no later branch
    // matches button 0.
    if (button == 0 && !model_->latency().testingIDs().count(entry.id())) {
        // The task is started and not waited for, so the page stays responsive. Its progress shows
        // through the model's `latencyChanged`.
        platform::runtime::Task<void>::spawn(MainActor::current().executor(), model_->latency().test(entry.id()));
    } else if (button == 1) {
        sheets_.openForEdit(entry.id(), this);
    } else if (button == 2) {
        requestDelete(entry);
    }
}

// Takes no entry, since the message and the retry concern the secret store's key and not one
// proxy.
QFrame* ProxyListView::openLockedDetail() {
    if (popover_) popover_->close();
    auto* popover = new QFrame(this, Qt::Popup);
    popover->setAttribute(Qt::WA_DeleteOnClose);
    popover->setObjectName(QStringLiteral("lockedDetail"));
    auto* layout = new QVBoxLayout(popover);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(8);
    auto* title = new QLabel(pageText("Locked in the secret store"), popover);
    title->setFont(style::headline());
    layout->addWidget(title);
    auto* message = new QLabel(pageText("The proxy's password or key is kept under a key the secret store does not give now. "
                                        "Unlock the secret store, then try again."),
                               popover);
    message->setWordWrap(true);
    message->setFont(style::callout());
    layout->addWidget(message);
    auto* again = new QPushButton(pageText("Try Again"), popover);
    again->setObjectName(QStringLiteral("tryKeyAgain"));
    // Closing a popover that deletes itself on close only schedules the deletion, so the button
    // and this handler stay valid until the handler returns.
    connect(again, &QPushButton::clicked, this, [this, popover] {
        popover->close();
        model_->tryKeyAgain();
    });
    layout->addWidget(again, 0, Qt::AlignRight);
    // The width is fixed before `adjustSize`, because the height of the wrapped message depends on
    // it, and the centring below needs the final size.
    popover->setFixedWidth(300);
    popover_ = popover;
    popover->adjustSize();
    popover->move(mapToGlobal(rect().center()) - QPoint(popover->width() / 2, popover->height() / 2));
    popover->show();
    return popover;
}

// Returns null and leaves an open popover alone when the entry has no reading yet or is being
// tested, as there is no settled result to explain.
QFrame* ProxyListView::openLatencyDetail(const UUID& entry) {
    const auto reading = model_->latencyReading(entry);
    if (!reading || model_->latency().testingIDs().count(entry)) return nullptr;
    if (popover_) popover_->close();
    // The popover is anchored to the latency cell. When the entry is filtered out or the column is
    // not shown, the whole viewport serves as the anchor instead.
    QRect cell = table_->viewport()->rect();
    const auto& entries = model_->filteredEntries();
    const auto& columns = rows_->columns();
    const auto row = std::find_if(entries.begin(), entries.end(), [&](const ProxyPageEntry& e) { return e.id() == entry; });
    const auto column = std::find(columns.begin(), columns.end(), ProxyColumn::latency);
    if (row != entries.end() && column != columns.end())
        cell = table_->visualRect(table_->model()->index(int(row - entries.begin()), int(column - columns.begin())));
    popover_ = latencycell::openDetail(*reading, *this, QRect(table_->viewport()->mapToGlobal(cell.topLeft()), cell.size()));
    return popover_;
}

// Builds the row's keyboard stops: first the cells that explain themselves, then the three
// buttons. Rectangles are relative to the cell named by `column`. Each press goes through
// `activated` with an x just inside the target, so keyboard and pointer share the same checks.
// Without an actions column the row offers none of them.
std::vector<RowAction> ProxyListView::rowActions(int row) {
    const auto& entries = model_->filteredEntries();
    if (row < 0 || std::size_t(row) >= entries.size()) return {};
    const ProxyPageEntry entry = entries[std::size_t(row)];
    int column = -1;
    for (std::size_t i = 0; i < rows_->columns().size(); ++i) {
        if (rows_->columns()[i] == ProxyColumn::actions) column = int(i);
    }
    if (column < 0) return {};
    // Where the cell paints its three buttons (see actionButtonAt).
    const int start = table_->columnWidth(column) - 16 - actionsColumnWidth / 2 - (3 * actionSize + 2 * actionGap) / 2;
    const int top = (table_->rowHeight(row) - actionSize) / 2;
    const auto at = [&](int button) { return QRect(start + button * (actionSize + actionGap), top, actionSize, actionSize); };
    const bool resting = !model_->reordering();
    const bool testing = model_->latency().testingIDs().count(entry.id()) > 0;
    std::vector<RowAction> actions;
    // The cells a click explains (a latency reading, a health reading, locked secrets) open the same
    // detail from the keyboard: a focus stop over the whole cell, named by what the cell shows.
    const auto* server = std::get_if<ProxyServerProfile>(&entry.record);
    for (std::size_t i = 0; i < rows_->columns().size(); ++i) {
        const ProxyColumn shown = rows_->columns()[i];
        const QModelIndex cell = rows_->index(row, int(i));
        const bool nameLock = shown == ProxyColumn::name && proxytable::showsNameLock(entry);
        // Must match the cases in which `activated` opens a detail, or a focus stop would do
        // nothing when pressed. A direct entry has no `server`, and a detached record is ruled out
        // before its secrets are asked about.
        const bool explains =
            (shown == ProxyColumn::latency && !testing && model_->latencyReading(entry.id())) ||
            (shown == ProxyColumn::health && !cell.data(Qt::ToolTipRole).toString().isEmpty()) ||
            (shown == ProxyColumn::auth && server && !entry.isDetached() && server->secretsLocked()) || nameLock;
        if (!explains) continue;
        // The name cell's text is the proxy's name, which would mislead as the label of the lock.
        // Leaving it blank makes the tooltip's explanation the action's name.
        const QString text = nameLock ? QString() : cell.data(Qt::DisplayRole).toString();
        const QString hint = shown == ProxyColumn::latency ? cell.data(Qt::AccessibleDescriptionRole).toString()
                                                           : cell.data(Qt::ToolTipRole).toString();
        RowAction action;
        action.name = text.isEmpty() ? hint : text;
        action.toolTip = hint;
        action.rect = nameLock ? QRect(table_->columnWidth(int(i)) - proxytable::nameLockWidth - 8, 0, proxytable::nameLockWidth + 8,
                                       table_->rowHeight(row))
                               : QRect(0, 0, table_->columnWidth(int(i)), table_->rowHeight(row));
        action.enabled = resting;
        action.column = int(i);
        action.press = [this, row, i, x = action.rect.left() + 1] { activated(row, int(i), x); };
        actions.push_back(std::move(action));
    }
    actions.push_back({pageText("Test latency"), {}, at(0), resting && !testing, [this, column, row, start] {
                           activated(row, column, start + 1);
                       }});
    actions.push_back({pageText("Edit"), {}, at(1), resting, [this, column, row, start] {
                           activated(row, column, start + actionSize + actionGap + 1);
                       }});
    actions.push_back({pageText("Delete"), {}, at(2), resting, [this, column, row, start] {
                           activated(row, column, start + 2 * (actionSize + actionGap) + 1);
                       }});
    return actions;
}

// Gives 0 for Test, 1 for Edit, 2 for Delete and -1 for anything else. The painting and
// `rowActions` rely on the same positions.
int ProxyListView::actionButtonAt(int column, int x) const {
    const int cellWidth = table_->columnWidth(column);
    // The buttons are centred in a strip `actionsColumnWidth` wide that ends 16 short of the
    // cell's right edge, however wide the cell is. With a cell of 150, a strip of 100, buttons of
    // 24 and gaps of 4, the group is 80 wide and starts at 150 - 16 - 50 - 40 = 44.
    const int start = cellWidth - 16 - actionsColumnWidth / 2 - (3 * actionSize + 2 * actionGap) / 2;
    // Needed before the division, which rounds toward zero: a point just left of the buttons would
    // otherwise count as button 0 and start a test.
    if (x < start) return -1;
    // With buttons of 24 and gaps of 4, an offset of 25 gives button 0 with remainder 25, which is
    // in the gap, and an offset of 28 gives button 1.
    const int button = (x - start) / (actionSize + actionGap);
    // The gap after a button belongs to none.
    if (button > 2 || (x - start) % (actionSize + actionGap) >= actionSize) return -1;
    return button;
}

// `at` is in viewport coordinates, so the cell's left edge is subtracted before the buttons are
// tested.
QString ProxyListView::toolTipAt(const QPoint& at) const {
    const QModelIndex index = table_->indexAt(at);
    if (!index.isValid() || std::size_t(index.column()) >= rows_->columns().size()) return {};
    if (rows_->columns()[std::size_t(index.column())] != ProxyColumn::actions) return index.data(Qt::ToolTipRole).toString();
    // Of the three buttons drawn in the cell, only Test explains itself.
    if (actionButtonAt(index.column(), at.x() - table_->visualRect(index).left()) == 0) return pageText("Test latency");
    return {};
}

QFrame* ProxyListView::openHealthDetail(const UUID& entry) {
    const auto reading = model_->health().health().find(entry);
    if (reading == model_->health().health().end()) return nullptr;
    // A good reading has nothing to explain.
    if (ProxyHealthReading::grade(reading->second) == ProxyHealthGrade::good) return nullptr;
    if (popover_) popover_->close();
    auto* popover = new QFrame(this, Qt::Popup);
    popover->setAttribute(Qt::WA_DeleteOnClose);
    popover->setObjectName(QStringLiteral("healthDetail"));
    popover->setFrameShape(QFrame::StyledPanel);
    popover->setFixedWidth(260);
    auto* layout = new QVBoxLayout(popover);
    layout->setContentsMargins(12, 12, 12, 12);
    auto* text = new QLabel(popover);
    // By default a label guesses whether its text is markup. Plain text shows characters such as <
    // as they are.
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    text->setFont(style::callout());
    text->setText(ProxyHealthReading::explanation(reading->second, AppLanguage::currentChoice()));
    layout->addWidget(text);
    popover->adjustSize();
    popover->move(table_->viewport()->mapToGlobal(table_->viewport()->rect().center()) - QPoint(popover->width() / 2, 0));
    popover->show();
    popover_ = popover;
    return popover;
}

// The popover edits only its own field: presets and Reset fill it, and nothing is stored until
// Save.
QFrame* ProxyListView::openTestURLPopover() {
    if (popover_) popover_->close();
    auto* popover = new QFrame(this, Qt::Popup);
    popover->setAttribute(Qt::WA_DeleteOnClose);
    popover->setFrameShape(QFrame::StyledPanel);
    popover->setFixedWidth(340);
    const auto presets = [this, popover] {
        QHBoxLayout* row = ui::row({}, {.spacing = 8});
        for (const char* preset : ProxyLatencyTester::testURLPresets) {
            const auto url = URL::parse(preset);
            const QString label = url && url->host ? QString::fromStdString(*url->host) : QString::fromUtf8(preset);
            auto* button = new QPushButton(label, popover);
            QFont small = style::caption();
            small.setPointSizeF(small.pointSizeF() * 0.9);
            button->setFont(small);
            connect(button, &QPushButton::clicked, this, [this, preset] { testURLField_->setText(QString::fromUtf8(preset)); });
            row->addWidget(button);
        }
        row->addStretch(1);
        return row;
    };
    QLabel* title = nullptr;
    QLabel* note = nullptr;
    QLabel* presetsTitle = nullptr;
    QPushButton* reset = nullptr;
    QPushButton* cancel = nullptr;
    ui::columnOn(popover, {
        title = new QLabel(pageText("Test URL"), popover),
        note = new QLabel(pageText("HTTP TTFB test - measures real access latency"), popover),
        testURLField_ = new QLineEdit(QString::fromStdString(model_->latency().testURL()), popover),
        ui::column({presetsTitle = new QLabel(pageText("Presets:"), popover), presets()}, {.spacing = 6}),
        ui::row({reset = new QPushButton(pageText("Reset"), popover), ui::stretch(), cancel = new QPushButton(pageText("Cancel"), popover),
                 testURLSave_ = new QPushButton(pageText("Save"), popover)}),
    }, {.spacing = 12});
    title->setFont(style::headline());
    note->setFont(style::caption());
    note->setWordWrap(true);
    style::followTextColor(*note, style::secondaryText);
    testURLField_->setPlaceholderText(QStringLiteral("http://example.com/path"));
    testURLField_->setAccessibleName(pageText("Test URL"));
    testURLField_->setFixedWidth(280);
    testURLField_->setCursorPosition(0);
    presetsTitle->setFont(style::caption());
    style::followTextColor(*presetsTitle, style::secondaryText);
    connect(reset, &QPushButton::clicked, this, [this] { testURLField_->setText(QString::fromUtf8(ProxyLatencyTester::defaultTestURL)); });
    connect(cancel, &QPushButton::clicked, popover, &QFrame::close);
    testURLSave_->setDefault(true);
    // The text is checked again here, so that saving does not depend on the button's enabled state
    // alone. It is copied before the popover closes.
    connect(testURLSave_, &QPushButton::clicked, this, [this, popover] {
        const std::string url = testURLField_->text().toStdString();
        if (!ProxyListModel::isValidTestURL(url)) return;
        popover->close();
        model_->saveTestURL(url);
    });
    const auto validate = [this] { testURLSave_->setEnabled(ProxyListModel::isValidTestURL(testURLField_->text().toStdString())); };
    connect(testURLField_, &QLineEdit::textChanged, this, validate);
    // The field got its text before `textChanged` was connected, so the first check has to be made
    // by hand.
    validate();
    popover->adjustSize();
    popover->move(testURL_->mapToGlobal(QPoint(0, testURL_->height() + 4)));
    popover_ = popover;
    popover->show();
    return popover;
}

// `open` returns at once, so the handlers run after this method has ended and keep their own copy
// of the entry. Nothing is deleted until Delete is pressed. A record that is already gone gives an
// empty message.
void ProxyListView::requestDelete(const ProxyPageEntry& entry) {
    AppAlert* box = makeAlert({QMessageBox::Warning, pageText("Delete Proxy"), model_->deleteConfirmationMessage(entry).value_or(QString()),
                               {{pageText("Cancel"), AlertButtonKind::cancel}, {pageText("Delete"), AlertButtonKind::destructive}}},
                              this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Index 1 is Delete, by the order of the button list above. Reordering that list means
    // changing this number too.
    QPushButton* remove = box->button(1);
    connect(remove, &QPushButton::clicked, this, [this, entry] {
        // The confirmation closes first, so that a refusal's alert is the one left open.
        QMetaObject::invokeMethod(this, [this, entry] {
            const ProxyListModel::DeleteOutcome outcome = model_->deleteEntry(entry);
            // The other two outcomes stay silent: a deleted entry leaves the list through the
            // model's own signal, and an ignored delete has nothing to report.
            if (outcome.kind == ProxyListModel::DeleteOutcome::Kind::refused || outcome.kind == ProxyListModel::DeleteOutcome::Kind::failed) {
                showAlert(pageText("Cannot Delete Proxy"), outcome.message);
            }
        }, Qt::QueuedConnection);
    });
    alert_ = box;
    box->open();
}

void ProxyListView::showAlert(const QString& title, const QString& message) {
    // The message may be a store's or a server's words: the alert shows it as plain text.
    AppAlert* box = makeAlert({QMessageBox::Warning, title, message, {{pageText("OK")}}}, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    alert_ = box;
    box->open();
}

// Covers the page's lasting widgets. Popovers and alerts take their texts when opened, and the
// repaint lets the cells draw theirs anew.
void ProxyListView::retranslate() {
    testURL_->setToolTip(pageText("Test URL"));
    testURL_->setAccessibleName(pageText("Test URL"));
    testAll_->setToolTip(pageText("Test All"));
    testAll_->setAccessibleName(pageText("Test All"));
    add_->setToolTip(pageText("Add Proxy"));
    add_->setAccessibleName(pageText("Add Proxy"));
    noMatchesLabel_->setText(pageText("No Matching Proxies"));
    emptyTitle_->setText(pageText("No Proxies Configured"));
    emptyDetail_->setText(pageText("Add a proxy server to start routing traffic"));
    emptyAdd_->setText(pageText("Add Proxy"));
    table_->viewport()->update();
}

bool ProxyListView::eventFilter(QObject* watched, QEvent* event) {
    // The table's own width settles after the page's: the columns follow it.
    if (watched == table_->viewport() && event->type() == QEvent::Resize) relayoutColumns();
    // A click on the actions cell: which of its buttons lies under the pointer.
    if (const auto click = listtable::cellClick(*table_, watched, event)) activated(click->row, click->column, click->x);
    if (watched == table_->viewport() && event->type() == QEvent::ToolTip) {
        const auto* help = static_cast<QHelpEvent*>(event);
        const QString tip = toolTipAt(help->pos());
        if (tip.isEmpty()) QToolTip::hideText();
        else QToolTip::showText(help->globalPos(), tip, table_->viewport());
        // Ends the event here, so that the table does not show its own tooltip over this one. The
        // other events handled above and below still go on to the base class.
        return true;
    }
    if (watched == table_->viewport() && event->type() == QEvent::MouseMove) updateCursor(static_cast<QMouseEvent*>(event)->position().toPoint());
    return QWidget::eventFilter(watched, event);
}

void ProxyListView::updateCursor(const QPoint& at) {
    // While reordering a row can be grabbed anywhere but over its (resting) buttons.
    const QModelIndex index = table_->indexAt(at);
    const bool overActions = index.isValid() && std::size_t(index.column()) < rows_->columns().size() &&
                             rows_->columns()[std::size_t(index.column())] == ProxyColumn::actions;
    if (model_->reordering() && index.isValid() && !overActions) table_->viewport()->setCursor(Qt::OpenHandCursor);
    else table_->viewport()->unsetCursor();
}

void ProxyListView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QWidget::changeEvent(event);
}

// The base class goes first, then the columns are fitted to the page's new width.
void ProxyListView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    relayoutColumns();
}

// Paired with `hideEvent`: the model reads the connected interfaces after network changes only
// while it is told that the page shows.
void ProxyListView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    model_->setShown(true);
}

void ProxyListView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    model_->setShown(false);
}

} // namespace muvelo
