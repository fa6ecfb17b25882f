/*
 * Builds two window-modal sheets over a page, a subscription's form and its list of nodes. The
 * form fills its fields once from its model and then forwards the edits; what comes back through
 * draftChanged is only the problem text and whether Save is enabled. The nodes sheet redraws
 * everything from its model on each `changed`, and its refresh also rebuilds `latency_`, the list
 * that the cell delegate, the row action and the detail all index by row. Rows and that list must
 * therefore change together.
 */
#include "app/subscriptions/SubscriptionSheetViews.h"

#include "app/proxies/LatencyCell.h"
#include "app/subscriptions/SubscriptionFetcher.h"
#include "app/uikit/AccessibleText.h"
#include "app/uikit/FocusChain.h"
#include "app/uikit/HelpGlyph.h"
#include "app/uikit/ListTablePage.h"
#include "app/uikit/RowActions.h"
#include "app/uikit/RowFocus.h"
#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"

#include <QApplication>
#include <QComboBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace muvelo {

namespace {

QString sheetText(std::string_view key) { return AppLanguage::localizedForCurrentChoice(key); }

std::string fieldText(const QLineEdit& field) { return field.text().toStdString(); }

// A help row's label: the text, then the glyph that explains it.
QWidget* helpLabel(std::string_view label, const char* help, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    layout->addWidget(new QLabel(sheetText(label), row));
    layout->addWidget(HelpGlyph::explaining(help, row));
    // The stretch takes the spare width, so the glyph stays next to the text it explains.
    layout->addStretch(1);
    return row;
}

// Hands back the field it was given, so it can wrap the `new` expression where a field is made.
QLineEdit* monospaced(QLineEdit* field) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    field->setFont(font);
    return field;
}

} // namespace

SubscriptionFormView::SubscriptionFormView(std::unique_ptr<SubscriptionFormModel> model, QWidget* parent)
    : QDialog(parent), model_(std::move(model)) {
    setObjectName("SubscriptionFormView");
    setFixedSize(480, 600);
    const AppLanguage::Case language = AppLanguage::currentChoice();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* header = new QHBoxLayout();
    header->setContentsMargins(16, 16, 16, 16);
    auto* title = new QLabel(model_->title(), this);
    title->setFont(style::headline());
    header->addWidget(title);
    layout->addLayout(header);
    layout->addWidget(listtable::divider(this));
    auto* form = new QFormLayout();
    form->setContentsMargins(16, 8, 16, 8);
    name_ = new QLineEdit(this);
    name_->setPlaceholderText(sheetText("Name"));
    form->addRow(sheetText("Name"), name_);
    link_ = monospaced(new QLineEdit(this));
    link_->setPlaceholderText(QStringLiteral("https://"));
    form->addRow(sheetText("Subscription Link"), link_);
    interval_ = new QComboBox(this);
    for (std::int64_t hours : SubscriptionDraft::intervalChoices) {
        // The hours are stored as qint64 beside the label. fill() finds the entry by this value
        // and the slot reads it back, so neither depends on the translated label.
        interval_->addItem(SubscriptionDraft::intervalLabel(hours, language), qint64(hours));
    }
    form->addRow(sheetText("Update Automatically"), interval_);
    include_ = monospaced(new QLineEdit(this));
    include_->setPlaceholderText(QStringLiteral("HK|JP"));
    // For a plain text label QFormLayout makes the field the label's buddy, which also names it to
    // accessibility tools. A label built by helpLabel is an ordinary widget without that tie, so
    // the name is set on the field.
    include_->setAccessibleName(sheetText("Keep Nodes Matching"));
    form->addRow(helpLabel("Keep Nodes Matching",
                           "Only nodes whose name matches this regular expression are used, such as HK|JP. Empty keeps every node.", this),
                 include_);
    exclude_ = monospaced(new QLineEdit(this));
    exclude_->setPlaceholderText(QStringLiteral("HK|JP"));
    exclude_->setAccessibleName(sheetText("Leave Out Nodes Matching"));
    form->addRow(helpLabel("Leave Out Nodes Matching", "Nodes whose name matches this regular expression are not used, such as Expire|Traffic.",
                           this),
                 exclude_);
    prefix_ = new QLineEdit(this);
    prefix_->setPlaceholderText(QStringLiteral("A\u00B7"));
    prefix_->setAccessibleName(sheetText("Name Prefix"));
    form->addRow(helpLabel("Name Prefix", "Put before every node's name, to tell two providers' nodes of the same name apart.", this),
                 prefix_);
    udp_ = new QComboBox(this);
    // The enumerator travels as an int in the item's data; the slot below casts it back, so the
    // order of the entries is free to change.
    udp_->addItem(sheetText("As Each Node Says"), int(SubscriptionUDPOverride::asGiven));
    udp_->addItem(sheetText("On for All Nodes"), int(SubscriptionUDPOverride::on));
    udp_->addItem(sheetText("Off for All Nodes"), int(SubscriptionUDPOverride::off));
    form->addRow(helpLabel("UDP",
                           "\u201CAs Each Node Says\u201D follows the subscription: a YAML list says it for each node, and a node "
                           "from a share link carries UDP. Games, calls and QUIC need UDP.",
                           this),
                 udp_);
    interface_ = new QComboBox(this);
    interface_->setObjectName("interface");
    interface_->setAccessibleName(sheetText("Network Interface"));
    form->addRow(helpLabel("Network Interface", "Every node's connections leave through this interface.", this), interface_);
    userAgent_ = new QLineEdit(this);
    userAgent_->setPlaceholderText(QString::fromStdString(SubscriptionFetcher::defaultUserAgent()));
    userAgent_->setAccessibleName(QStringLiteral("User-Agent"));
    form->addRow(helpLabel("User-Agent",
                           "Providers choose the format of the list by it. Leave it empty unless your provider asks for another.", this),
                 userAgent_);
    // Symbol and text share one row widget, so refresh() hides both by hiding the row.
    problemRow_ = new QWidget(this);
    auto* problemLayout = new QHBoxLayout(problemRow_);
    problemLayout->setContentsMargins(0, 4, 0, 0);
    auto* problemSymbol = new QLabel(problemRow_);
    problemSymbol->setPixmap(symbolIcon("exclamationmark.circle").pixmap(14, 14));
    // Aligned to the top, the symbol stays by the first line when a long problem wraps.
    problemLayout->addWidget(problemSymbol, 0, Qt::AlignTop);
    problem_ = new QLabel(problemRow_);
    problem_->setObjectName("problem");
    problem_->setWordWrap(true);
    style::setTextColor(*problem_, QColor(0xd7, 0x2c, 0x2c));
    problemLayout->addWidget(problem_, 1);
    form->addRow(problemRow_);
    layout->addLayout(form);
    layout->addStretch(1);
    layout->addWidget(listtable::divider(this));
    auto* footer = new QHBoxLayout();
    footer->setContentsMargins(16, 16, 16, 16);
    cancel_ = new QPushButton(sheetText("Cancel"), this);
    save_ = new QPushButton(sheetText("Save"), this);
    save_->setDefault(true);
    footer->addWidget(cancel_);
    footer->addStretch(1);
    footer->addWidget(save_);
    layout->addLayout(footer);

    // The order matters: the model loads, the fields take its values, and only then are the
    // signals connected. Connected earlier, setting the fields would call the model's setters as
    // if the user had typed. As draftChanged is not heard until then either, the constructor ends
    // with a refresh() of its own.
    model_->load();
    fill();

    // The setter is passed as a pointer to member, so one lambda serves the text fields listed
    // below. The field's whole text is sent on each change, not the difference.
    const auto forward = [this](QLineEdit* field, void (SubscriptionFormModel::*set)(const std::string&)) {
        connect(field, &QLineEdit::textChanged, this, [this, field, set] { (model_.get()->*set)(fieldText(*field)); });
    };
    forward(name_, &SubscriptionFormModel::setName);
    forward(include_, &SubscriptionFormModel::setIncludeFilter);
    forward(exclude_, &SubscriptionFormModel::setExcludeFilter);
    forward(prefix_, &SubscriptionFormModel::setNamePrefix);
    forward(userAgent_, &SubscriptionFormModel::setUserAgent);
    connect(link_, &QLineEdit::textChanged, this, [this] { model_->setAddress(fieldText(*link_)); });
    connect(interval_, &QComboBox::currentIndexChanged, this, [this](int index) {
        // Index -1 means that no entry is current. Its data would be empty and read as 0 hours, so
        // it is not passed on.
        if (index >= 0) model_->setIntervalHours(interval_->currentData().toLongLong());
    });
    connect(udp_, &QComboBox::currentIndexChanged, this,
            [this] { model_->setUDP(SubscriptionUDPOverride(udp_->currentData().toInt())); });
    connect(interface_, &QComboBox::currentIndexChanged, this, [this] {
        // The picker's index also moves when fill() rebuilds its entries; the flag keeps such a
        // move from being taken for the user's choice.
        if (filling_) return;
        model_->chooseInterface(OutboundInterfacePicker::selectedName(*interface_));
    });
    // Only refresh() answers a changed draft, not fill(): writing a field's text back while the
    // user types would throw the cursor to its end.
    connect(model_.get(), &SubscriptionFormModel::draftChanged, this, &SubscriptionFormView::refresh);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(save_, &QPushButton::clicked, this, [this] {
        // The sheet closes only when the model reports a completed save; otherwise it stays open
        // with the fields as they are.
        if (model_->save(AppLanguage::currentChoice())) accept();
    });
    // The fields were made before their labels' help glyphs.
    orderTabsAsLaidOut(*this);
    refresh();
}

// The fields as loaded; from then on they are the user's, each forwarded as it changes.
void SubscriptionFormView::fill() {
    filling_ = true;
    const SubscriptionDraft& draft = model_->draft();
    name_->setText(QString::fromStdString(draft.name));
    link_->setText(QString::fromStdString(model_->address()));
    // An interval that is not among the choices gives index -1, which leaves the box without a
    // selection. The draft keeps its own hours, as nothing is sent to the model for that index.
    interval_->setCurrentIndex(interval_->findData(qint64(draft.settings.intervalHours)));
    // An absent filter and an empty one look the same in the field; the same goes for the prefix
    // and the user agent below.
    include_->setText(QString::fromStdString(draft.settings.includeFilter.value_or("")));
    exclude_->setText(QString::fromStdString(draft.settings.excludeFilter.value_or("")));
    prefix_->setText(QString::fromStdString(draft.settings.namePrefix.value_or("")));
    udp_->setCurrentIndex(udp_->findData(int(draft.settings.udp)));
    // The entries have to be in place before the draft's interface can be selected among them.
    OutboundInterfacePicker::fill(*interface_, sheetText("Automatic"), model_->interfaceChoices());
    OutboundInterfacePicker::select(*interface_, draft.outboundInterface);
    userAgent_->setText(QString::fromStdString(draft.settings.userAgent.value_or("")));
    filling_ = false;
}

void SubscriptionFormView::refresh() {
    const std::optional<QString> problem = model_->problemText(AppLanguage::currentChoice());
    problemRow_->setVisible(problem.has_value());
    problem_->setText(problem.value_or(QString()));
    // Save follows canSave() and not the presence of a problem text, so the two are asked
    // separately.
    save_->setEnabled(model_->canSave());
}

namespace {

// The latency column's cells: a node's reading as the app's latency cell draws it (its dot, its text, the
// mark of a detail), the running test's ellipsis and the empty cell as the item's own text.
class NodeLatencyDelegate final : public QStyledItemDelegate {
public:
    NodeLatencyDelegate(const std::vector<SubscriptionNodeLatency>& cells, QObject* parent) : QStyledItemDelegate(parent), cells_(cells) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const std::size_t row = std::size_t(index.row());
        // Covers a row that has no entry in the list yet: refresh() makes the item first and adds
        // its entry last, so while the third row (index 2) is being set up the list holds 2
        // entries. Such a row, like one without a reading, is drawn from its item's text.
        if (row >= cells_.size() || !cells_[row].reading) {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        // The row's background and selection as the other cells have them, without the item's text.
        QStyleOptionViewItem plain = option;
        // This call fills in the text from the index, so the text can be cleared only after it;
        // otherwise it would show beneath the drawn reading.
        initStyleOption(&plain, index);
        plain.text.clear();
        // The view's own style draws the background where the option names a widget, and the
        // application's style does otherwise.
        const QWidget* widget = option.widget;
        (widget ? widget->style() : QApplication::style())->drawControl(QStyle::CE_ItemViewItem, &plain, painter, widget);
        QPalette palette = option.palette;
        // On a selected row the reading takes the highlighted text colour, to stay legible on the
        // selection. The palette is a copy, so the option is untouched.
        if (option.state & QStyle::State_Selected) palette.setColor(QPalette::Text, palette.color(QPalette::HighlightedText));
        // The view uses the same painter for other cells, so the antialiasing hint must not
        // outlast this one.
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        latencycell::paint(*painter, option.rect, *cells_[row].reading, palette);
        painter->restore();
    }

private:
    // A reference to the view's list, not a copy, so a refresh shows without telling the delegate.
    // Entry n belongs to row n.
    const std::vector<SubscriptionNodeLatency>& cells_;
};

} // namespace

SubscriptionNodesView::SubscriptionNodesView(std::unique_ptr<SubscriptionNodesModel> model, QWidget* parent)
    : QDialog(parent), model_(std::move(model)) {
    setObjectName("SubscriptionNodesView");
    setFixedSize(640, 560);
    auto* layout = new QVBoxLayout(this);
    auto* bar = new QHBoxLayout();
    title_ = new QLabel(this);
    title_->setFont(style::headline());
    bar->addWidget(title_);
    bar->addStretch(1);
    search_ = new QLineEdit(this);
    search_->setPlaceholderText(sheetText("Search"));
    search_->setAccessibleName(sheetText("Search"));
    search_->setFixedWidth(200);
    bar->addWidget(search_);
    layout->addLayout(bar);
    nodes_ = new QTreeWidget(this);
    setAccessibleTexts(*nodes_, "Nodes");
    nodes_->setRootIsDecorated(false);
    nodes_->setAlternatingRowColors(true);
    // The labels go by position, as do the texts given to each item in refresh(), so both must
    // agree with the column constants. The last two are blank: those columns show icons.
    nodes_->setHeaderLabels({sheetText("Name"), sheetText("Type"), sheetText("Server"), QStringLiteral("UDP"), sheetText("Latency"),
                             QString(), QString()});
    // The certificate column holds only its mark; its title is told on demand.
    nodes_->headerItem()->setToolTip(certificateColumn, sheetText("Certificate"));
    nodes_->headerItem()->setData(certificateColumn, Qt::AccessibleTextRole, sheetText("Certificate"));
    nodes_->headerItem()->setIcon(certificateColumn, symbolIcon("lock.fill"));
    nodes_->setIconSize(QSize(12, 12));
    // The name takes the room the fixed columns leave; each of those fits its widest text.
    nodes_->header()->setStretchLastSection(false);
    nodes_->header()->setSectionResizeMode(nameColumn, QHeaderView::Stretch);
    // The fixed columns take 80 + 170 + 36 + 104 + 20 + 28 = 438 of the sheet's width of 640. The
    // name gets the remaining 202, less the margins and a scroll bar, so widening one of these
    // narrows the names.
    for (auto [column, width] : {std::pair{kindColumn, 80}, std::pair{addressColumn, 170}, std::pair{udpColumn, 36},
                                 std::pair{latencyColumn, 104}, std::pair{healthColumn, 20}, std::pair{certificateColumn, 28}}) {
        nodes_->header()->setSectionResizeMode(column, QHeaderView::Fixed);
        nodes_->header()->resizeSection(column, width);
    }
    // The list is still empty here; the delegate reads it at paint time through its reference.
    nodes_->setItemDelegateForColumn(latencyColumn, new NodeLatencyDelegate(latency_, nodes_));
    // Spare height is shared 3 to 1 with the skipped list; when refresh() hides that list, the
    // nodes take its share.
    layout->addWidget(nodes_, 3);
    counts_ = new QLabel(this);
    counts_->setObjectName("counts");
    style::followTextColor(*counts_, style::secondaryText);
    layout->addWidget(counts_);
    skippedTitle_ = new QLabel(sheetText("Skipped"), this);
    skippedTitle_->setFont(style::headline());
    layout->addWidget(skippedTitle_);
    skipped_ = new QTreeWidget(this);
    setAccessibleTexts(*skipped_, "Skipped Nodes");
    skipped_->setRootIsDecorated(false);
    skipped_->setHeaderLabels({sheetText("Name"), sheetText("Type"), sheetText("Reason")});
    layout->addWidget(skipped_, 1);
    skippedFooter_ = new QLabel(this);
    style::followTextColor(*skippedFooter_, style::secondaryText);
    layout->addWidget(skippedFooter_);
    auto* buttons = new QHBoxLayout();
    testAll_ = new QPushButton(sheetText("Test All"), this);
    testAll_->setObjectName("testAll");
    // Push buttons in a dialog become the default while they have the focus. With that off, Return
    // goes on meaning Done even when this button is focused.
    testAll_->setAutoDefault(false);
    buttons->addWidget(testAll_);
    buttons->addStretch(1);
    auto* done = new QPushButton(sheetText("Done"), this);
    done->setDefault(true);
    buttons->addWidget(done);
    layout->addLayout(buttons);
    connect(done, &QPushButton::clicked, this, &QDialog::accept);
    connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) { model_->setSearch(text); });
    connect(testAll_, &QPushButton::clicked, model_.get(), &SubscriptionNodesModel::testAll);
    connect(nodes_, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item, int column) {
        // The list is flat, so an item's top-level index is also its row and its place in
        // `latency_`.
        if (column == latencyColumn) openLatencyDetail(nodes_->indexOfTopLevelItem(item));
    });
    // The detail a click on the latency opens, for the keyboard too: a stop over the current row's cell.
    new RowActionBar(*nodes_, [] { return int(latencyColumn); }, [this](int row) {
        std::vector<RowAction> actions;
        // The same condition as in openLatencyDetail(), so the keyboard is offered a stop just
        // where a click would open something.
        if (row < 0 || std::size_t(row) >= latency_.size() || !latency_[std::size_t(row)].reading) return actions;
        const QRect cell = nodes_->visualRect(nodes_->model()->index(row, latencyColumn));
        RowAction detail;
        detail.name = latency_[std::size_t(row)].text;
        detail.toolTip = latency_[std::size_t(row)].hint;
        detail.rect = QRect(QPoint(0, 0), cell.size());
        // Captures the row number and not the item, because refresh() deletes the items. The row
        // is checked again when the action is pressed.
        detail.press = [this, row] { openLatencyDetail(row); };
        actions.push_back(std::move(detail));
        return actions;
    });
    connect(model_.get(), &SubscriptionNodesModel::changed, this, &SubscriptionNodesView::refresh);
    refresh();
}

namespace {

// The 8-point dot, or a clear square of its size so that the rows stay aligned.
QIcon healthDot(SubscriptionNodeHealth health) {
    // Drawn at twice the list's 12-point icon size: an 8-point dot in its middle.
    QPixmap pixmap(24, 24);
    // A new pixmap has undefined contents, so it is cleared even when no dot follows.
    pixmap.fill(Qt::transparent);
    if (health != SubscriptionNodeHealth::none) {
        // The painter lives inside this block so that it has finished with the pixmap before the
        // icon is made from it.
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(health == SubscriptionNodeHealth::healthy ? QColor(52, 199, 89) : QColor(255, 149, 0));
        // At 2 pixels to the point, the 16-pixel circle is 8 points wide, with 4 pixels, or 2
        // points, clear on each side.
        painter.drawEllipse(QRectF(4, 4, 16, 16));
    }
    return QIcon(pixmap);
}

} // namespace

// Rebuilds the whole sheet from the model: remember the current row, empty the tree and the cells,
// add the rows, restore the current row, then the counts, the skipped entries and the button. It
// never changes the model, so it does not set off another `changed`.
void SubscriptionNodesView::refresh() {
    const AppLanguage::Case language = AppLanguage::currentChoice();
    title_->setText(model_->title());
    // Every result of a test draws the rows anew: the keyboard's row stays current, by its node.
    const CurrentRow current(*nodes_, [this](int row) {
        const QTreeWidgetItem* item = nodes_->topLevelItem(row);
        // The key is the node's id and not its row number, as a search or a changed pool can move
        // the node to another row. Without a current item there is no key.
        return item ? std::optional(item->data(nameColumn, Qt::UserRole).toString()) : std::nullopt;
    });
    // Clearing deletes the items, so the current row had to be noted first. The cells are emptied
    // along with them, or their indexes would point at the wrong rows.
    nodes_->clear();
    latency_.clear();
    const QColor secondary = style::secondaryText(palette());
    const QColor red(0xd7, 0x2c, 0x2c);
    for (const SubscriptionNodeRow& row : model_->rows()) {
        auto* item = new QTreeWidgetItem(nodes_, {row.name, row.kind, row.address, row.udp ? QStringLiteral("UDP") : QString()});
        // Stored for the key function above, which reads it back at the next refresh.
        item->setData(nameColumn, Qt::UserRole, QString::fromStdString(row.id.uuidString()));
        item->setToolTip(nameColumn, row.name);
        for (auto [column, font] : {std::pair{kindColumn, style::caption()}, std::pair{addressColumn, style::equalWidthDigits(style::callout())},
                                    std::pair{udpColumn, style::caption()}}) {
            item->setFont(column, font);
            item->setForeground(column, secondary);
        }
        item->setToolTip(addressColumn, row.address);
        const SubscriptionNodeHealth health = model_->health(row.id);
        item->setIcon(healthColumn, healthDot(health));
        // The dot speaks by colour alone, so its meaning is given in words to accessibility tools;
        // a clear square has nothing to tell.
        if (health != SubscriptionNodeHealth::none) {
            item->setData(healthColumn, Qt::AccessibleTextRole,
                          sheetText(health == SubscriptionNodeHealth::healthy ? "Healthy" : "Not delivering well"));
        }
        // The icon's short text serves accessibility tools, and the tooltip adds the longer
        // explanation on a second line.
        if (row.unverified) {
            item->setIcon(certificateColumn, QIcon(symbolPixmap("exclamationmark.triangle.fill", red, 12)));
            item->setData(certificateColumn, Qt::AccessibleTextRole, SubscriptionNodesModel::unverifiedMark(language));
            item->setToolTip(certificateColumn,
                             SubscriptionNodesModel::unverifiedMark(language) + QStringLiteral("\n") + SubscriptionNodesModel::unverifiedHelp(language));
        }
        SubscriptionNodeLatency latency = model_->latency(row.id, language);
        // The text stays the item's, which the accessibility tools read; the delegate draws the reading.
        item->setText(latencyColumn, latency.text);
        item->setTextAlignment(latencyColumn, Qt::AlignCenter);
        item->setFont(latencyColumn, style::callout());
        if (!latency.hint.isEmpty()) item->setToolTip(latencyColumn, latency.hint);
        // One entry for each item, in the same order. It is moved from last, after its text and
        // hint have been used.
        latency_.push_back(std::move(latency));
    }
    // Done once all rows exist, since the remembered node can be anywhere among them.
    current.restore(*nodes_);
    QStringList lines;
    for (const QString& line : model_->countLines(language)) lines << line;
    counts_->setText(lines.join('\n'));
    // Hidden when there is nothing to say, so the empty label takes no room in the layout.
    counts_->setVisible(!lines.isEmpty());
    skipped_->clear();
    const auto skippedRows = model_->skipped(language);
    // Each item belongs to the tree it is made with, so the pointer need not be kept; clear()
    // deletes it.
    for (const SubscriptionSkippedRow& row : skippedRows) new QTreeWidgetItem(skipped_, {row.name, row.type, row.reason});
    skippedTitle_->setVisible(!skippedRows.empty());
    skipped_->setVisible(!skippedRows.empty());
    const std::optional<QString> footer = model_->skippedFooter(language);
    skippedFooter_->setText(footer.value_or(QString()));
    skippedFooter_->setVisible(footer.has_value());
    testAll_->setEnabled(model_->canTestAll());
}

QFrame* SubscriptionNodesView::latencyDetail() const {
    return latencyDetail_;
}

QFrame* SubscriptionNodesView::openLatencyDetail(int row) {
    // The index -1 of an unknown item and a row number left over from a longer list both end here.
    // The sign is tested first, because the cast would turn -1 into a huge index.
    if (row < 0 || std::size_t(row) >= latency_.size() || !latency_[std::size_t(row)].reading) return nullptr;
    // One detail is open at a time: the previous one closes before its successor is placed.
    if (latencyDetail_) latencyDetail_->close();
    // visualRect() answers in the viewport's coordinates, so the viewport, not the tree with its
    // header, maps the corner to the screen below.
    const QRect cell = nodes_->visualRect(nodes_->model()->index(row, latencyColumn));
    // Owned by the sheet, so that the rows drawn anew as other tests end leave it open.
    latencyDetail_ = latencycell::openDetail(*latency_[std::size_t(row)].reading, *this,
                                             QRect(nodes_->viewport()->mapToGlobal(cell.topLeft()), cell.size()));
    return latencyDetail_;
}

void PresentedSubscriptionSheets::openForm(const std::optional<UUID>& editing, QWidget* page) {
    // A fresh model for each opening; without an id in `editing` the form is for a new
    // subscription.
    auto* sheet = new SubscriptionFormView(
        std::make_unique<SubscriptionFormModel>(
            SubscriptionFormModel::Dependencies{context_, environment_, legacySecrets_, updates_, interfaces_},
                                                editing),
        page);
    // No pointer to the sheet is kept, so it deletes itself when closed; as a child of the page it
    // also goes if the page goes first.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    // open() returns at once, so the caller goes on while the sheet blocks input to the page's
    // window.
    sheet->open();
}

void PresentedSubscriptionSheets::openNodes(const UUID& subscription, QWidget* page) {
    // The tester and the monitor are passed by reference and shared, so results from an earlier
    // opening are there again when the sheet is reopened.
    auto* sheet = new SubscriptionNodesView(std::make_unique<SubscriptionNodesModel>(context_, subscription, latency_, health_), page);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->open();
}

} // namespace muvelo
