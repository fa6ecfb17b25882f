/*
 * Builds the rules page from a toolbar, a table and an empty state, and keeps them in step with
 * the RuleListModel it owns. User input goes to the model or opens a sheet, and the model's
 * signals bring the result back: rulesChanged and reorderingChanged redraw through render(),
 * shownRulesChanged refreshes just the rows and the search controls. Switches and row buttons are
 * painted by a delegate, so mouse clicks from eventFilter() and the presses offered by
 * rowActions() meet in pressCell(), which finds the control again from row, column and x. The
 * kill-switch marks are real widgets and are put back after each reset of the rows.
 */
#include "app/rules/RuleListView.h"

#include "app/rules/ChildRuleEditingService.h"
#include "app/rules/ChildRulesWindow.h"
#include "app/rules/CopyRuleToConfigSheet.h"
#include "app/rules/RuleExportSheet.h"
#include "app/rules/RuleImportSheet.h"
#include "app/rules/RuleTableCells.h"
#include "app/rules/ScriptBrowserSheet.h"
#include "app/uikit/AccessibleText.h"
#include "app/uikit/Alert.h"
#include "app/uikit/DeclaredLayout.h"
#include "app/uikit/HelpGlyph.h"
#include "app/uikit/ListColumnViews.h"
#include "app/uikit/ListPageToolbar.h"
#include "app/uikit/ListReorderKeys.h"
#include "app/uikit/PageSearchField.h"
#include "app/uikit/PlainAlertText.h"
#include "app/uikit/RowActions.h"
#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"

#include <QActionGroup>
#include <QEvent>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace muvelo {

namespace {

// The picker's tint while it shows a configuration other than the active one.
const QColor ruleInactiveTint(255, 149, 0);

QToolButton* ruleToolbarButton(const char* symbol, QWidget* parent) { return ListPageToolbar::button(symbol, parent, QSize(16, 16)); }

} // namespace

// childEditing_ is built from model_, so model_ has to stay declared before it in the class:
// members are initialised in declaration order, whatever the order written here.
RuleListView::RuleListView(std::unique_ptr<RuleListModel> model, RuleEditorSheets& sheets, ScriptPackageSource& scripts,
                           RuleSheetServices sheetServices, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), sheets_(sheets), scripts_(scripts), sheetServices_(sheetServices),
      childEditing_(std::make_unique<ChildRuleEditingService>(model_->context(), model_->editing())) {
    setObjectName("RuleListView");
    setAutoFillBackground(true);
    // The members are assigned inside the braces as the toolbar is built, so the setup below can
    // use them. buildTable() needs the finished toolbar for its bodies and its table page.
    const ListPageToolbar toolbar(*this, {
        picker_ = new QToolButton(this),
        capsule_ = new QLabel(this),
        search_ = ListPageToolbar::search("Search Rules", this),
        ui::stretch(),
        columnsMenu_ = new ListColumnsMenu(model_->columns(), this),
        reorder_ = new ListReorderToggle(this),
        import_ = ruleToolbarButton("tray.and.arrow.down", this),
        export_ = ruleToolbarButton("square.and.arrow.up", this),
        packages_ = ruleToolbarButton("shippingbox", this),
        add_ = ruleToolbarButton("plus", this),
    });
    picker_->setPopupMode(QToolButton::InstantPopup);
    picker_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    pickerMenu_ = new QMenu(picker_);
    picker_->setMenu(pickerMenu_);
    capsule_->setFont(style::callout());
    connect(import_, &QToolButton::clicked, this, [this] { presentImport(); });
    connect(export_, &QToolButton::clicked, this, [this] { presentExport(); });
    buildTable(toolbar);

    // The last-match texts and dots age without a change to the rules.
    lastMatchRefresh_ = new QTimer(this);
    // In milliseconds, so every 30 seconds. The tick repaints the viewport without resetting the
    // rows, which leaves the marks and the scroll position alone.
    lastMatchRefresh_->setInterval(30000);
    connect(lastMatchRefresh_, &QTimer::timeout, this, [this] { table_->viewport()->update(); });
    lastMatchRefresh_->start();

    connect(search_, &PageSearchField::searchTextChanged, model_.get(), &RuleListModel::setSearchText);
    connect(reorder_, &QToolButton::toggled, model_.get(), &RuleListModel::setReordering);
    // Shared by the toolbar's button and the empty state's. The two empty values mean the editor
    // starts without a target, unlike the call in openPackages().
    const auto openAdd = [this] { sheets_.openForAdd(this, std::nullopt, std::nullopt); };
    connect(add_, &QToolButton::clicked, this, openAdd);
    connect(emptyAdd_, &QPushButton::clicked, this, openAdd);
    connect(packages_, &QToolButton::clicked, this, &RuleListView::openPackages);
    connect(model_.get(), &RuleListModel::rulesChanged, this, &RuleListView::render);
    // The light path for typing in the search: picker, body, import, export and columns stay as
    // they are. A search that is not blank rules out reordering, so the toggle is set again here;
    // it stays enabled while reordering is on, or the user could not switch it off.
    connect(model_.get(), &RuleListModel::shownRulesChanged, this, [this] {
        search_->setSearchText(model_->searchText());
        reorder_->setEnabled(model_->canReorder() || model_->reordering());
        rows_->refresh();
    });
    connect(model_.get(), &RuleListModel::reorderingChanged, this, &RuleListView::render);
    connect(model_.get(), &RuleListModel::saveFailed, this, [this](const QString& message) {
        // The alert is opened without blocking, so the code after the failed save goes on while it
        // shows, and it deletes itself when closed.
        AppAlert* box = makeAlert({QMessageBox::Warning, rulePageText("Change Not Saved"), message, {{rulePageText("OK")}}}, this);
        box->setAttribute(Qt::WA_DeleteOnClose);
        alert_ = box;
        box->open();
    });
    // The sheet may finish much later, so the callback keeps the rule's id and a guarded model
    // pointer rather than a rule or a reference. The rule is looked up again then; if it is no
    // longer among the top-level rules, nothing is switched on.
    connect(model_.get(), &RuleListModel::killSwitchSheetRequested, this, [this](UUID id, std::optional<QString> failure) {
        model_->killSwitchFilter().openInstallSheet(this, failure, [model = QPointer<RuleListModel>(model_.get()), id] {
            if (!model) return;
            for (const AppRule& rule : model->topLevelRules()) {
                if (rule.id() == id) model->setKillSwitch(rule, true);
            }
        });
    });
    connect(&model_->columns(), &ListColumnPreferences::chosenChanged, this, &RuleListView::relayoutColumns);
    connect(&model_->columns(), &ListColumnPreferences::widthsChanged, this, &RuleListView::relayoutColumns);
    // Both calls touch the table, the empty state and the picker, so they come after buildTable().
    retranslate();
    render();
}

// The bodies under the toolbar: the table under its column header, and the empty state.
void RuleListView::buildTable(const ListPageToolbar& toolbar) {
    body_ = &toolbar.bodies();
    tablePage_ = toolbar.tablePage();
    header_ = new ListColumnHeader(
        model_->columns(),
        [](const std::string& id) -> QWidget* {
            // Null means a header without a help glyph; the kill switch is the one column that
            // gets one.
            if (id != rawValue(RuleColumn::killSwitch)) return nullptr;
            return HelpGlyph::explaining(
                "Once enabled, this app is blocked from accessing the network when the Muvelo proxy is not running or the proxy "
                "server connection fails. Kill Switch is enforced by the system content filter and remains active after you quit "
                "Muvelo or restart this computer. Connections to loopback addresses (127.0.0.1, ::1) are not subject to Kill Switch.");
        },
        tablePage_);
    ui::append(*tablePage_, {header_, listtable::divider(tablePage_), ui::grow(table_ = new QTableView(tablePage_))});
    table_->setObjectName("RuleTable");
    setAccessibleTexts(*table_, "Rules");
    listtable::setUp(*table_, ruleRowHeight);
    // Rows must keep ruleRowHeight: rowActions() and pressCell() work out the control rects from
    // that constant, not from the row's real height.
    table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    rows_ = new RuleTableModel(*model_, this);
    table_->setModel(rows_);
    // A move by keyboard carries one row, so it becomes a single offset for moveRules(), with the
    // row it goes before as destination.
    ListReorderKeys* keys = ListReorderKeys::forView(
        *table_, [this] { return model_->reordering(); },
        [this](int from, int destination) { model_->moveRules({std::size_t(from)}, std::size_t(destination)); });
    connect(rows_, &QAbstractItemModel::modelReset, keys, &ListReorderKeys::rowsRedrawn);
    table_->setItemDelegate(makeRuleCellDelegate(*rows_, *model_, table_));
    // A table delivers mouse and resize events to its viewport, not to itself, so this is where
    // eventFilter() has to listen.
    table_->viewport()->installEventFilter(this);
    // The open hand follows the pointer while reordering.
    table_->viewport()->setMouseTracking(true);
    // The column is looked up on each call, since the position of the actions column changes with
    // the user's column choices; it is -1 while that column is not shown.
    rowActions_ = new RowActionBar(*table_, [this] { return columnOf(RuleColumn::actions); }, [this](int row) { return rowActions(row); });
    // A reset of the rows takes the marks with it.
    connect(rows_, &QAbstractItemModel::modelReset, this, &RuleListView::queueShortfallMarks);

    // The empty state is a second page of the same stack as the table, so render() switches
    // between them without building either again.
    const listtable::EmptyState empty = listtable::emptyState("list.bullet.rectangle", body_);
    empty_ = empty.page;
    emptyTitle_ = empty.title;
    emptyDetail_ = empty.detail;
    emptyDetail_->setFont(style::callout());
    emptyAdd_ = empty.add;
    body_->addWidget(empty_);
}

// Defined here because a unique_ptr can destroy its object only where that type is complete, and
// ChildRuleEditingService is included in this file.
RuleListView::~RuleListView() = default;

QWidget* RuleListView::currentBody() const { return body_->currentWidget(); }

// The full redraw after a change of the rules or of the reordering mode. It ends with the columns
// because the fit depends on the rules as well: the Child Rules column comes and goes with them.
void RuleListView::render() {
    ListPageToolbar::showReordering(*search_, *reorder_, model_->searchText(), model_->reordering(), model_->canReorder());
    import_->setEnabled(model_->canImport());
    export_->setEnabled(model_->canExport());
    // Decided by the configuration's rules, not by the search result. With five rules and a search
    // that matches none, the table stays, with no rows, instead of claiming that no rules are
    // configured.
    body_->setCurrentWidget(model_->configurationRules().empty() ? empty_ : tablePage_);
    renderPicker();
    rows_->refresh();
    relayoutColumns();
}

// Fewer than two configurations leave nothing to pick, so a plain label takes the button's place.
// With no configuration viewed, a stock icon and the name "Default" stand in.
void RuleListView::renderPicker() {
    const auto viewed = model_->viewedConfiguration();
    const QColor tint = model_->isViewingInactiveConfiguration() ? ruleInactiveTint : style::accent(palette());
    const QString icon = viewed ? QString::fromStdString(viewed->icon()) : QStringLiteral("rectangle.stack");
    const QString name = viewed ? QString::fromStdString(viewed->name()) : rulePageText("Default");
    const auto state = [](const AppConfiguration& configuration) {
        return rulePageText(configuration.isActive() ? " \u00b7 Active" : " \u00b7 Inactive");
    };
    const bool menu = model_->configurations().size() >= 2;
    picker_->setVisible(menu);
    capsule_->setVisible(!menu);
    if (!menu) {
        capsule_->setText(name);
        // The background is the text's colour at alpha 26 of 255, about a tenth. For the inactive
        // tint that gives a text colour of #ff9500 over rgba(255,149,0,26).
        capsule_->setStyleSheet(QStringLiteral("QLabel { color: %1; background: rgba(%2,%3,%4,26); border-radius: 10px; padding: 4px 10px; }")
                                    .arg(tint.name())
                                    .arg(tint.red())
                                    .arg(tint.green())
                                    .arg(tint.blue()));
        return;
    }
    picker_->setIcon(symbolIcon(icon.toStdString()));
    // The state suffix needs a configuration to read it from, so the fallback name is shown bare.
    picker_->setText(viewed ? name + state(*viewed) : name);
    picker_->setStyleSheet(QStringLiteral("QToolButton { color: %1; }").arg(tint.name()));
    picker_->setAccessibleName(rulePageText("Configuration"));
    // The name hides the button's text: the configuration shown is read as the description.
    picker_->setAccessibleDescription(picker_->text());
    pickerMenu_->clear();
    auto* group = new QActionGroup(pickerMenu_);
    group->setExclusive(true);
    // Ticks the configuration the page shows, which need not be the active one. When there is
    // none, the empty optional equals no id and no entry is ticked.
    const auto effective = model_->effectiveConfigID();
    for (const AppConfiguration& configuration : model_->configurations()) {
        QAction* action = pickerMenu_->addAction(symbolIcon(configuration.icon()), QString::fromStdString(configuration.name()) + state(configuration));
        action->setCheckable(true);
        action->setChecked(effective == configuration.id());
        group->addAction(action);
        // Copied for the handler, which runs long after the loop's reference has ended and
        // possibly after the model has read its configurations again.
        const UUID id = configuration.id();
        connect(action, &QAction::triggered, this, [this, id] { model_->viewConfiguration(id); });
    }
}

// Works out one fit and hands it to the header, the row model and the table together; if one of
// them were left out, titles, painted cells and click areas would no longer line up. It runs after
// redraws, resizes and changes of the column choices or widths.
void RuleListView::relayoutColumns() {
    const bool reordering = model_->reordering();
    const ListColumnFit fit = model_->fit(double(width()));
    header_->setFit(fit, reordering);
    std::vector<RuleColumn> columns;
    for (const ListColumnSpec& spec : fit.columns) {
        // An id that names no RuleColumn is left out, so the switches over RuleColumn meet known
        // values only.
        if (auto column = ruleColumnFromRawValue(spec.id)) columns.push_back(*column);
    }
    rows_->setFit(fit);
    rows_->setColumns(columns);
    listtable::fitColumns(*table_, fit, columns, reordering);
}

// Gives the position among the columns shown now, or -1 for a hidden column. The result goes stale
// with the next relayoutColumns(), so look it up again instead of keeping it.
int RuleListView::columnOf(RuleColumn column) const {
    const auto& columns = rows_->columns();
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (columns[i] == column) return int(i);
    }
    return -1;
}

// Lists the row's controls for the action bar. Each press goes back through pressCell() with the
// centre of the control's rect as x, so it passes the same checks as a click there. Empty while
// reordering, for a row out of range and for a deleted rule.
std::vector<RowAction> RuleListView::rowActions(int row) {
    const auto& shown = model_->shownRules();
    if (model_->reordering() || row < 0 || std::size_t(row) >= shown.size()) return {};
    const AppRule rule = shown[std::size_t(row)];
    if (rule.isDeleted()) return {};
    // The cell is placed at the origin, so the rects are relative to the cell. pressCell()
    // measures its x the same way; using the cell's place in the table here would make the presses
    // miss.
    const auto contentBox = [this](int column) {
        return rows_->contentBox(QRect(0, 0, table_->columnWidth(column), ruleRowHeight), column);
    };
    std::vector<RowAction> actions;
    // In the order the row shows them.
    for (std::size_t column = 0; column < rows_->columns().size(); ++column) {
        const int at = int(column);
        switch (rows_->columns()[column]) {
        case RuleColumn::enabled: {
            const QRect box = ruleEnabledSwitchRect(contentBox(at));
            // A switch's name is the rule's: the row's switch turns that rule on and off.
            RowAction toggle{QString::fromStdString(rule.displayName()), {}, box, true,
                             [this, row, at, x = box.center().x()] { pressCell(row, at, x); }};
            toggle.column = at;
            toggle.checked = rule.isEnabled();
            actions.push_back(std::move(toggle));
            break;
        }
        case RuleColumn::killSwitch: {
            // A direct rule has no kill switch to offer; pressCell() makes the same test before it
            // toggles.
            if (rule.outboundReference().isDirect()) break;
            const QRect box = ruleKillSwitchRect(contentBox(at));
            RowAction toggle{rulePageText("Kill Switch"), {}, box, true, [this, row, at, x = box.center().x()] { pressCell(row, at, x); }};
            toggle.column = at;
            toggle.checked = rule.killSwitch();
            actions.push_back(std::move(toggle));
            // The mark is a widget with its own press, so it is handed over as a control with no
            // rect and no handler. A row without a mark gives null here and adds nothing.
            if (auto* mark = qobject_cast<QAbstractButton*>(table_->indexWidget(rows_->index(row, at)))) {
                RowAction shown{mark->accessibleName(), {}, {}, true, {}};
                shown.control = mark;
                actions.push_back(std::move(shown));
            }
            break;
        }
        case RuleColumn::actions: {
            const QRect box = contentBox(at);
            const auto kinds = ruleRowActions(model_->offersChildComponents(), model_->canCopyToConfig());
            for (std::size_t i = 0; i < kinds.size(); ++i) {
                // Drawn only for a rule that has them.
                if (kinds[i] == RuleRowAction::childComponents && !ruleRowOffersChildComponents(rule, model_->childCount(rule))) continue;
                // The slot comes from i and the full number of kinds, so a skipped button leaves a
                // gap instead of moving its neighbours. With four kinds and one skipped, the other
                // three sit exactly where they do in a row that shows four.
                const QRect button = ruleActionRect(box, kinds.size(), i).toAlignedRect();
                const QString name = rulePageText(ruleRowActionName(kinds[i]));
                RowAction action{name, name, button, true, [this, row, at, x = button.center().x()] { pressCell(row, at, x); }};
                action.column = at;
                actions.push_back(std::move(action));
            }
            break;
        }
        case RuleColumn::application:
        case RuleColumn::type:
        case RuleColumn::action:
        case RuleColumn::proxy:
        case RuleColumn::lastMatch:
        case RuleColumn::childRules: break;
        }
    }
    return actions;
}

// Brings the marks in line with the filter's state: makes missing ones, removes those no longer
// due and keeps those that still fit. Running it twice in a row changes nothing the second time.
void RuleListView::placeShortfallMarks() {
    // Cleared before the work, so a reset that arrives during it can queue another pass.
    marksQueued_ = false;
    const int column = columnOf(RuleColumn::killSwitch);
    if (column < 0) return;
    const auto shortfall = model_->filterShortfall();
    const auto& shown = model_->shownRules();
    for (int row = 0; row < rows_->rowCount({}); ++row) {
        const QModelIndex index = rows_->index(row, column);
        // Both are needed: the filter falls short now, and the row's data says this rule is
        // concerned. Once the filter is in effect there is no shortfall and the marks left in the
        // table are taken off.
        const bool marked = shortfall && rows_->data(index, ruleShortfallRole).isValid();
        QWidget* present = table_->indexWidget(index);
        if (!marked) {
            if (present != nullptr) table_->setIndexWidget(index, nullptr);
            continue;
        }
        // One mark per cause: a mark of another cause is made again.
        if (present != nullptr && present->property("shortfall").toString() == ruleKillSwitchShortfallName(*shortfall)) continue;
        // The handler gets the rule's id, not its row, because the search or a reorder can put
        // another rule in that row before the mark is pressed.
        const UUID id = shown[std::size_t(row)].id();
        QAbstractButton* mark = model_->killSwitchFilter().makeShortfallMark(*shortfall, [this, id] { fixKillSwitch(id); }, nullptr);
        if (mark == nullptr) continue;
        // Read by the comparison above on the next pass; without it each mark would be made again
        // every time.
        mark->setProperty("shortfall", QString(ruleKillSwitchShortfallName(*shortfall)));
        // The table takes ownership of the mark here, which is why it was made without a parent.
        // Any mark already in the cell is deleted by the same call.
        table_->setIndexWidget(index, mark);
    }
    // rowActions() lists the marks as controls, so the bar has to ask again once they have
    // changed.
    rowActions_->refresh();
}

// Waits for the event loop, so the table has finished its own handling of the reset before widgets
// go into its cells. The flag folds repeated calls into one: three resets in a row lead to a
// single pass.
void RuleListView::queueShortfallMarks() {
    if (marksQueued_) return;
    marksQueued_ = true;
    QMetaObject::invokeMethod(this, [this] { placeShortfallMarks(); }, Qt::QueuedConnection);
}

// Runs when a mark is pressed. Emitting the model's own signal takes the same way to the
// installation sheet as toggleKillSwitch(), including the callback that turns the rule's kill
// switch on afterwards.
void RuleListView::fixKillSwitch(const UUID& rule) {
    // Nothing to install for a filter MuveloCore does not answer for: ask it again.
    if (model_->filterShortfall() == RuleListModel::Shortfall::unconfirmed) model_->killSwitchFilter().readAgain();
    else emit model_->killSwitchSheetRequested(rule, std::nullopt);
}

// The one place where a press on a cell takes effect, for the mouse and for rowActions() alike. x
// counts from the cell's left edge. Row and column are checked again because the rows may have
// changed since the press was prepared.
void RuleListView::pressCell(int row, int column, int x) {
    if (model_->reordering()) return;
    const auto& shown = model_->shownRules();
    if (row < 0 || std::size_t(row) >= shown.size() || column < 0 || std::size_t(column) >= rows_->columns().size()) return;
    // A copy, since the calls below can make the model read its rules again, which would leave a
    // reference into the shown rules dangling.
    const AppRule rule = shown[std::size_t(row)];
    if (rule.isDeleted()) return;
    const QRect cell(0, 0, table_->columnWidth(column), ruleRowHeight);
    const QRect box = rows_->contentBox(cell, column);
    // QRect::right() is left + width - 1, so one is added to reach the true edge. A rect at 10
    // that is 20 wide has right() 29 and accepts x from 10 to 30.
    const auto within = [x](const QRect& rect) { return x >= rect.left() && x <= rect.right() + 1; };
    switch (rows_->columns()[std::size_t(column)]) {
    case RuleColumn::enabled:
        if (within(ruleEnabledSwitchRect(box))) model_->setRuleEnabled(rule, !rule.isEnabled());
        break;
    case RuleColumn::killSwitch:
        if (!rule.outboundReference().isDirect() && within(ruleKillSwitchRect(box))) model_->toggleKillSwitch(rule, !rule.killSwitch());
        break;
    case RuleColumn::actions: {
        // Must be the same list that rowActions() builds from, or slot i would stand for a
        // different button here.
        const auto actions = ruleRowActions(model_->offersChildComponents(), model_->canCopyToConfig());
        for (std::size_t i = 0; i < actions.size(); ++i) {
            const QRectF button = ruleActionRect(box, actions.size(), i);
            // A QRectF's right() is already the true edge, so nothing is added, unlike in the test
            // for the switches.
            if (x < button.left() || x > button.right()) continue;
            switch (actions[i]) {
            case RuleRowAction::childComponents:
                // The slot exists in each row, even where the button is not drawn; this check
                // makes a press on the gap do nothing.
                if (ruleRowOffersChildComponents(rule, model_->childCount(rule))) presentChildRules(rule);
                break;
            case RuleRowAction::copy: presentCopySheet(rule); break;
            case RuleRowAction::edit: sheets_.openForEdit(rule.id(), this); break;
            case RuleRowAction::remove: requestDelete(rule); break;
            }
        }
        break;
    }
    case RuleColumn::application:
    case RuleColumn::type:
    case RuleColumn::action:
    case RuleColumn::proxy:
    case RuleColumn::lastMatch:
    case RuleColumn::childRules: break;
    }
}

// Takes a point in the viewport. The rects start from visualRect(), so they are in viewport
// coordinates too, not relative to the cell as in pressCell().
void RuleListView::updateCursor(const QPoint& at) {
    // While reordering a row can be grabbed anywhere but over its (resting) switches and buttons.
    const QModelIndex index = table_->indexAt(at);
    bool overControl = false;
    if (index.isValid() && std::size_t(index.column()) < rows_->columns().size()) {
        const QRect box = rows_->contentBox(table_->visualRect(index), index.column());
        switch (rows_->columns()[std::size_t(index.column())]) {
        case RuleColumn::enabled: overControl = ruleEnabledSwitchRect(box).contains(at); break;
        case RuleColumn::killSwitch: overControl = ruleKillSwitchRect(box).contains(at); break;
        // The whole cell counts as control, the space between its buttons included.
        case RuleColumn::actions: overControl = true; break;
        case RuleColumn::application:
        case RuleColumn::type:
        case RuleColumn::action:
        case RuleColumn::proxy:
        case RuleColumn::lastMatch:
        case RuleColumn::childRules: break;
        }
    }
    // Set either way: the table itself shows the open hand while reordering.
    table_->viewport()->setCursor(model_->reordering() && index.isValid() && !overControl ? Qt::OpenHandCursor : Qt::ArrowCursor);
}

// Asks first and deletes only on the Delete button. The message is empty when the rule is no
// longer stored.
void RuleListView::requestDelete(const AppRule& rule) {
    AppAlert* box = makeAlert({QMessageBox::Warning, rulePageText("Delete Rule"), model_->deleteMessage(rule).value_or(QString()),
                               {{rulePageText("Cancel"), AlertButtonKind::cancel}, {rulePageText("Delete"), AlertButtonKind::destructive}}},
                              this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Counts the buttons in the order given above, from 0: Cancel, then Delete. Changing that
    // order means changing this index.
    QPushButton* remove = box->button(1);
    connect(remove, &QPushButton::clicked, this, [this, rule] {
        // Queued, so the click on the alert is dealt with in full before the rule is deleted and
        // the page redraws.
        QMetaObject::invokeMethod(this, [this, rule] { model_->deleteRule(rule); }, Qt::QueuedConnection);
    });
    alert_ = box;
    box->open();
}

// The sheet gets the rules of every configuration, not just the viewed one, since it copies into
// another. It deletes itself on closing, so the returned pointer is good only while it is open.
CopyRuleToConfigSheet* RuleListView::presentCopySheet(const AppRule& rule) {
    auto* sheet = new CopyRuleToConfigSheet(rule, model_->childRules(rule), model_->configurations(), model_->allRules(),
                                            model_->context(), model_->editing(), this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->open();
    return sheet;
}

ChildRulesWindow* RuleListView::presentChildRules(const AppRule& rule) {
    // Groups come first, then single proxies, in one list; presentImport() joins them in the same
    // order.
    std::vector<OutboundDirectory::Entry> outbounds = model_->directory().groups;
    outbounds.insert(outbounds.end(), model_->directory().proxies.begin(), model_->directory().proxies.end());
    auto* window = new ChildRulesWindow(rule, std::move(outbounds), *childEditing_, sheetServices_.rescan, this);
    window->setAttribute(Qt::WA_DeleteOnClose);
    // Saves made elsewhere while the window is open show in it.
    connect(model_.get(), &RuleListModel::rulesChanged, &window->list(), &ChildRulesListView::reload);
    window->open();
    return window;
}

// Offers the top-level rules whatever the search says, so a filtered page still exports from the
// full list. Null when there are none.
RuleExportSheet* RuleListView::presentExport() {
    if (!model_->canExport()) return nullptr;
    auto* sheet = new RuleExportSheet(model_->topLevelRules(), model_->allRules(), sheetServices_.share, sheetServices_.dialogs,
                                      model_->editing(), this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->open();
    return sheet;
}

RuleImportSheet* RuleListView::presentImport() {
    const auto configuration = model_->viewedConfiguration();
    // canImport() only tells that a configuration id is in effect; the second test makes sure the
    // configuration itself was found, since its id and default proxy are read below.
    if (!model_->canImport() || !configuration) return nullptr;
    std::vector<OutboundDirectory::Entry> outbounds = model_->directory().groups;
    outbounds.insert(outbounds.end(), model_->directory().proxies.begin(), model_->directory().proxies.end());
    auto* sheet = new RuleImportSheet(std::move(outbounds), model_->configurationRules(), configuration->id(),
                                      configuration->defaultProxyID(), sheetServices_.share, model_->container(),
                                      sheetServices_.dialogs, model_->editing(), this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->open();
    return sheet;
}

// Choosing a script only records it. The editor opens after the browser has finished, and closing
// the browser without a choice leaves packageChoice_ empty, so nothing follows. The reset at the
// start keeps an earlier choice from being used.
void RuleListView::openPackages() {
    packageChoice_.reset();
    auto* sheet = new ScriptBrowserSheet(scripts_, [this](const ScannedScript& script) {
        packageChoice_ = std::make_pair(script.effectiveIdentifier, script.scriptPath);
    }, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    connect(sheet, &QDialog::finished, this, [this] {
        if (!packageChoice_) return;
        // The add sheet opens once the browser has gone, with the chosen script as its target.
        QTimer::singleShot(300, this, [this] {
            // Checked again because the page can change during the 300 ms: opening the browser
            // once more in that time clears the choice, and this timer then does nothing.
            if (!packageChoice_) return;
            const auto choice = *packageChoice_;
            // Cleared before the editor opens, so one choice opens it once.
            packageChoice_.reset();
            sheets_.openForAdd(this, choice.first, choice.second);
        });
    });
    sheet->open();
}

// Runs once from the constructor and again on a language change, so texts set here follow the
// language. The cells draw their own texts, which is why the table is only repainted.
void RuleListView::retranslate() {
    import_->setToolTip(rulePageText("Import rules from a JSON file"));
    import_->setAccessibleName(rulePageText("Import"));
    export_->setToolTip(rulePageText("Export rules to a JSON file"));
    export_->setAccessibleName(rulePageText("Export"));
    packages_->setToolTip(rulePageText("Browse installed packages (Node, Python)"));
    packages_->setAccessibleName(rulePageText("Packages"));
    add_->setToolTip(rulePageText("Add Rule"));
    add_->setAccessibleName(rulePageText("Add Rule"));
    emptyTitle_->setText(rulePageText("No Rules Configured"));
    emptyDetail_->setText(rulePageText("Add rules to control how apps connect through proxies"));
    emptyAdd_->setText(rulePageText("Add Rule"));
    renderPicker();
    table_->viewport()->update();
}

// Watches the table's viewport and the window the page sits in. The events are looked at, not
// swallowed: they go on to the base class, so the table still handles its own clicks and moves.
bool RuleListView::eventFilter(QObject* watched, QEvent* event) {
    // A new icon theme shows in the rows at once, not only once the page is built again.
    if (watched == themeWindow_ && event->type() == QEvent::ThemeChange) rows_->forgetIcons();
    // The viewport can change width while the page does not, for example when the vertical scroll
    // bar appears, so resizeEvent() alone would miss it.
    if (watched == table_->viewport() && event->type() == QEvent::Resize) relayoutColumns();
    if (watched == table_->viewport() && event->type() == QEvent::MouseMove) updateCursor(static_cast<QMouseEvent*>(event)->position().toPoint());
    if (const auto click = listtable::cellClick(*table_, watched, event)) pressCell(click->row, click->column, click->x);
    return QWidget::eventFilter(watched, event);
}

void RuleListView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QWidget::changeEvent(event);
}

// The page may be built before it is placed in its window, or be moved to another one, so the
// window is looked up at each show. The filter is taken off the old window first, and a repeated
// show in the same window changes nothing.
void RuleListView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (window() == themeWindow_) return;
    if (themeWindow_) themeWindow_->removeEventFilter(this);
    themeWindow_ = window();
    themeWindow_->installEventFilter(this);
}

void RuleListView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    relayoutColumns();
}

} // namespace muvelo
