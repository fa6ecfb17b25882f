#include "app/rules/RuleListView.h"

#include "app/rules/AppTypeLabels.h"
#include "app/rules/ChildRuleEditingService.h"
#include "app/rules/ChildRulesWindow.h"
#include "app/rules/CopyRuleToConfigSheet.h"
#include "app/rules/RuleColumn.h"
#include "app/rules/RuleExportSheet.h"
#include "app/rules/RuleImportSheet.h"
#include "app/rules/ScriptBrowserSheet.h"
#include "app/rules/SharedBinaryIdentifier.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/MainActor.h"
#include "app/uikit/AccessibleText.h"
#include "app/uikit/HelpGlyph.h"
#include "app/uikit/ListColumnViews.h"
#include "app/uikit/ListTablePage.h"
#include "app/uikit/PageSearchField.h"
#include "app/uikit/PlainAlertText.h"
#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"

#include <QAbstractTableModel>
#include <QActionGroup>
#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>


namespace muvelo {

namespace {

QString rulePageText(std::string_view key) { return AppLanguage::localizedForCurrentChoice(key); }

constexpr int ruleActionSize = 22;
constexpr int ruleActionGap = 12;
constexpr int ruleRowHeight = 40;
constexpr const char* ruleRowsMimeType = "application/x-muvelo-rule-rows";

const QColor ruleBlue(0, 122, 255), ruleGreen(52, 199, 89), ruleRed(255, 59, 48), ruleOrange(255, 149, 0),
    rulePurple(175, 82, 222), ruleTeal(48, 176, 199), ruleIndigo(88, 86, 214), ruleCyan(50, 173, 230), rulePink(255, 45, 85),
    ruleGray(142, 142, 147);

std::optional<std::string> ruleRowRuntimeLabel(const AppRule& rule) {
    if (rule.appType() != AppType::script) return std::nullopt;
    if (auto parsed = SharedBinaryIdentifier::parse(rule.bundleID())) return parsed->runtimeLabel;
    return std::nullopt;
}

QColor ruleRowKindColor(const AppRule& rule, const QPalette& palette) {
    if (auto label = ruleRowRuntimeLabel(rule)) {
        if (*label == "Node") return ruleGreen;
        if (*label == "Python") return ruleBlue;
        if (*label == "Ruby") return ruleRed;
        if (*label == "Deno") return ruleCyan;
        if (*label == "Bun") return ruleOrange;
        return rulePink;
    }
    switch (rule.appType()) {
    case AppType::app: return ruleBlue;
    case AppType::helperApp: return ruleOrange;
    case AppType::xpcService: return rulePurple;
    case AppType::appExtension: return ruleTeal;
    case AppType::cli: return ruleGray;
    case AppType::script: return ruleOrange;
    case AppType::package: return rulePurple;
    case AppType::directory: return ruleTeal;
    case AppType::bundlePrefix: return ruleIndigo;
    case AppType::unknown: return style::secondaryText(palette);
    }
    return style::secondaryText(palette);
}

// The identifier as the row shows it: a "cli:" path without its prefix.
QString ruleRowIdentifier(const std::string& bundleID) {
    if (bundleID.rfind("cli:", 0) == 0) {
        const std::string rest = bundleID.substr(4);
        if (rest.rfind("/", 0) == 0 || rest == "~" || rest.rfind("~/", 0) == 0) return QString::fromStdString(rest);
    }
    return QString::fromStdString(bundleID);
}

// Which buttons the actions cell shows, in order.
enum class RuleRowAction { childComponents, copy, edit, remove };

std::vector<RuleRowAction> ruleRowActions(bool showChildRulesUI, bool canCopy) {
    std::vector<RuleRowAction> actions;
    if (showChildRulesUI) actions.push_back(RuleRowAction::childComponents);
    if (canCopy) actions.push_back(RuleRowAction::copy);
    actions.push_back(RuleRowAction::edit);
    actions.push_back(RuleRowAction::remove);
    return actions;
}

bool ruleRowOffersChildComponents(const AppRule& rule) {
    const auto path = rule.appPath();
    return rule.appType() == AppType::app && path && path->size() >= 4 && path->compare(path->size() - 4, 4, ".app") == 0;
}

void paintRuleSwitch(QPainter& painter, const QRectF& box, bool on, bool enabled, const QPalette& palette) {
    painter.setPen(Qt::NoPen);
    QColor track = on ? style::accent(palette) : palette.color(QPalette::Mid);
    if (!enabled) track.setAlphaF(0.45);
    painter.setBrush(track);
    painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    const double knob = box.height() - 3;
    const double x = on ? box.right() - knob - 1.5 : box.left() + 1.5;
    painter.setBrush(Qt::white);
    painter.drawEllipse(QRectF(x, box.top() + 1.5, knob, knob));
}

QToolButton* ruleToolbarButton(const char* symbol, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setIcon(symbolIcon(symbol));
    button->setIconSize(QSize(16, 16));
    return button;
}

// Roles the rows answer besides the text they show.
enum RuleRowRole { ruleCaptionRole = Qt::UserRole + 1, ruleShortfallRole, ruleColorRole };

} // namespace

// The table's rows over the page model's shown rules, one column per fitted column.
class RuleTableModel final : public ListTableModel<RuleColumn> {
public:
    explicit RuleTableModel(RuleListModel& model, QObject* parent) : ListTableModel(ruleRowsMimeType, parent), model_(model) {}

    int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : int(model_.shownRules().size()); }

    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || std::size_t(index.row()) >= model_.shownRules().size()) return {};
        const AppRule& rule = model_.shownRules()[std::size_t(index.row())];
        // A rule deleted while the list still holds it shows as nothing.
        if (rule.isDeleted()) return {};
        const RuleColumn column = columns_[std::size_t(index.column())];
        switch (role) {
        case Qt::DisplayRole: return text(rule, column);
        case Qt::ToolTipRole:
            if (column == RuleColumn::proxy) return text(rule, column);
            return {};
        case Qt::CheckStateRole:
            if (column == RuleColumn::enabled) return rule.isEnabled() ? Qt::Checked : Qt::Unchecked;
            if (column == RuleColumn::killSwitch && !rule.outboundReference().isDirect()) return rule.killSwitch() ? Qt::Checked : Qt::Unchecked;
            return {};
        case ruleCaptionRole:
            if (column != RuleColumn::application) return {};
            if (hasInvalidStoredFilters(rule)) return rulePageText("Configuration Error");
            return ruleRowIdentifier(rule.bundleID());
        case ruleShortfallRole:
            if (column != RuleColumn::killSwitch || rule.outboundReference().isDirect()) return {};
            if (!rule.killSwitch() || !rule.isEnabled()) return {};
            if (auto shortfall = model_.filterShortfall()) return *shortfall == RuleListModel::Shortfall::filterOff ? "filterOff" : "filterMissing";
            return {};
        case ruleColorRole:
            if (column == RuleColumn::type) return ruleRowKindColor(rule, QPalette());
            return {};
        default: return {};
        }
    }

    QString text(const AppRule& rule, RuleColumn column) const {
        switch (column) {
        case RuleColumn::enabled: return {};
        case RuleColumn::application: return QString::fromStdString(rule.displayName());
        case RuleColumn::type: {
            if (auto label = ruleRowRuntimeLabel(rule)) return QString::fromStdString(*label);
            return AppTypeLabels::displayName(rule.appType(), AppLanguage::currentChoice());
        }
        case RuleColumn::action: {
            const OutboundReference outbound = rule.outboundReference();
            return rulePageText(outbound.isEntry() ? "Proxy" : outbound.isDirect() ? "Direct" : "Block");
        }
        case RuleColumn::proxy: {
            if (!rule.outboundReference().isEntry()) return {};
            if (auto name = model_.outboundName(rule)) return QString::fromStdString(*name);
            return rulePageText("Not found");
        }
        case RuleColumn::killSwitch: return {};
        case RuleColumn::lastMatch: {
            const auto last = rule.lastMatchTime();
            if (!last) return {};
            return AppRule::relativeTimeText(*last, MainActor::current().clock().wallNow(), AppLanguage::currentChoice());
        }
        case RuleColumn::childRules: return QString::number(static_cast<qlonglong>(model_.childCount(rule)));
        case RuleColumn::actions: return {};
        }
        return {};
    }

    bool reorderingRows() const override { return model_.reordering(); }
    void moveDroppedRows(const std::vector<std::size_t>& offsets, std::size_t destination) override {
        model_.moveRules(offsets, destination);
    }

    // Where a cell's content lies: the first column after the header's padding (and the reorder slot),
    // the last one at the trailing edge before the padding, every other one from the cell's start.
    QRect contentBox(const QRect& cell, int columnIndex) const {
        if (columnIndex < 0 || std::size_t(columnIndex) >= columns_.size()) return cell;
        const int width = int(fit_.width(rawValue(columns_[std::size_t(columnIndex)])));
        int left = cell.left();
        if (columnIndex == 0) left += 16 + (model_.reordering() ? int(ListColumnFit::reorderSlot) : 0);
        if (std::size_t(columnIndex) + 1 == columns_.size()) left = cell.right() + 1 - 16 - width;
        return QRect(left, cell.top(), width, cell.height());
    }
    void setFit(ListColumnFit fit) { fit_ = std::move(fit); }

    RuleListModel& model_;
    ListColumnFit fit_;
};

namespace {

// Draws every cell of a rule row.
class RuleCellDelegate final : public QStyledItemDelegate {
public:
    RuleCellDelegate(RuleTableModel& rows, RuleListModel& model, QObject* parent)
        : QStyledItemDelegate(parent), rows_(rows), model_(model) {}

    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override { return QSize(40, ruleRowHeight); }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyleOptionViewItem base(option);
        initStyleOption(&base, index);
        base.text.clear();
        base.features &= ~QStyleOptionViewItem::HasCheckIndicator;
        const QWidget* widget = option.widget;
        (widget ? widget->style() : QApplication::style())->drawControl(QStyle::CE_ItemViewItem, &base, painter, widget);
        const auto& shown = model_.shownRules();
        if (std::size_t(index.row()) >= shown.size()) return;
        const AppRule& rule = shown[std::size_t(index.row())];
        if (rule.isDeleted()) return;
        const RuleColumn column = rows_.columns()[std::size_t(index.column())];
        const QRect box = rows_.contentBox(option.rect, index.column());
        const QPalette& palette = option.palette;
        const QColor secondary = style::secondaryText(palette);
        const QColor primary = palette.color(QPalette::Text);
        const bool reordering = model_.reordering();
        const QString text = rows_.text(rule, column);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        switch (column) {
        case RuleColumn::enabled:
            paintRuleSwitch(*painter, QRectF(box.left(), box.center().y() - 7.5, 26, 15), rule.isEnabled(), !reordering, palette);
            break;
        case RuleColumn::application: {
            paintSymbol(*painter, QRectF(box.left() + 3, box.center().y() - 12, 24, 24), AppTypeLabels::symbolName(rule.appType()), secondary);
            QFont name = style::body();
            name.setWeight(QFont::Medium);
            const QRect textBox(box.left() + 42, box.top() + 3, std::max(0, box.width() - 42), box.height() / 2 - 2);
            painter->setFont(name);
            painter->setPen(primary);
            painter->drawText(textBox, Qt::AlignLeft | Qt::AlignBottom, QFontMetrics(name).elidedText(text, Qt::ElideRight, textBox.width()));
            const QString caption = rows_.data(index, ruleCaptionRole).toString();
            const bool broken = hasInvalidStoredFilters(rule);
            painter->setFont(style::caption());
            painter->setPen(broken ? ruleRed : secondary);
            const QRect captionBox(textBox.left(), box.center().y() + 1, textBox.width(), box.height() / 2 - 4);
            painter->drawText(captionBox, Qt::AlignLeft | Qt::AlignTop,
                              QFontMetrics(style::caption()).elidedText(caption, Qt::ElideMiddle, captionBox.width()));
            break;
        }
        case RuleColumn::type: {
            const QColor color = ruleRowKindColor(rule, palette);
            const QFontMetrics metrics(style::caption());
            const QString label = metrics.elidedText(text, Qt::ElideRight, box.width() - 12);
            const int width = metrics.horizontalAdvance(label) + 12;
            const QRectF badge(box.center().x() - width / 2.0, box.center().y() - (metrics.height() + 4) / 2.0, width, metrics.height() + 4);
            QColor fill = color;
            fill.setAlphaF(0.12);
            painter->setPen(Qt::NoPen);
            painter->setBrush(fill);
            painter->drawRoundedRect(badge, badge.height() / 2, badge.height() / 2);
            painter->setFont(style::caption());
            painter->setPen(color);
            painter->drawText(badge, Qt::AlignCenter, label);
            break;
        }
        case RuleColumn::action: {
            const OutboundReference outbound = rule.outboundReference();
            const QColor dot = outbound.isEntry() ? ruleBlue : outbound.isDirect() ? ruleGreen : ruleRed;
            const QFontMetrics metrics(style::callout());
            const int total = 8 + 4 + metrics.horizontalAdvance(text);
            const int left = box.center().x() - total / 2;
            painter->setPen(Qt::NoPen);
            painter->setBrush(dot);
            painter->drawEllipse(QRectF(left, box.center().y() - 4, 8, 8));
            painter->setFont(style::callout());
            painter->setPen(primary);
            painter->drawText(QRect(left + 12, box.top(), total, box.height()), Qt::AlignLeft | Qt::AlignVCenter, text);
            break;
        }
        case RuleColumn::proxy: {
            painter->setFont(style::callout());
            if (!rule.outboundReference().isEntry()) {
                painter->setPen(style::tertiaryText(palette));
                painter->drawText(box, Qt::AlignCenter, QStringLiteral("\u2014"));
                break;
            }
            painter->setPen(model_.outboundName(rule) ? secondary : ruleRed);
            painter->drawText(box, Qt::AlignCenter, QFontMetrics(style::callout()).elidedText(text, Qt::ElideRight, box.width() - 4));
            break;
        }
        case RuleColumn::killSwitch: {
            if (rule.outboundReference().isDirect()) {
                painter->setFont(style::callout());
                painter->setPen(style::tertiaryText(palette));
                painter->drawText(box, Qt::AlignCenter, QStringLiteral("\u2014"));
                break;
            }
            const int left = box.center().x() - (14 + 2 + 26 + 2 + 14) / 2;
            paintRuleSwitch(*painter, QRectF(left + 16, box.center().y() - 7.5, 26, 15), rule.killSwitch(), !reordering, palette);
            if (rows_.data(index, ruleShortfallRole).isValid()) {
                paintSymbol(*painter, QRectF(left + 44, box.center().y() - 7, 14, 14), "exclamationmark.triangle.fill", ruleOrange);
            }
            break;
        }
        case RuleColumn::lastMatch: {
            painter->setFont(style::callout());
            const auto last = rule.lastMatchTime();
            if (!last) {
                painter->setPen(style::tertiaryText(palette));
                painter->drawText(box, Qt::AlignCenter, QStringLiteral("\u2014"));
                break;
            }
            const bool recent = MainActor::current().clock().wallNow().timeIntervalSince(*last) < 300;
            QColor dot = recent ? ruleGreen : ruleGray;
            if (!recent) dot.setAlphaF(0.5);
            const QFontMetrics metrics(style::callout());
            const int total = 6 + 4 + metrics.horizontalAdvance(text);
            const int left = box.center().x() - total / 2;
            painter->setPen(Qt::NoPen);
            painter->setBrush(dot);
            painter->drawEllipse(QRectF(left, box.center().y() - 3, 6, 6));
            painter->setPen(recent ? primary : secondary);
            painter->drawText(QRect(left + 10, box.top(), total, box.height()), Qt::AlignLeft | Qt::AlignVCenter, text);
            break;
        }
        case RuleColumn::childRules: {
            QColor color = ruleGray;
            if (model_.childCount(rule) > 0) color = rulePurple;
            else color.setAlphaF(0.4);
            painter->setFont(style::callout());
            painter->setPen(color);
            painter->drawText(box, Qt::AlignCenter, text);
            break;
        }
        case RuleColumn::actions: {
            const auto actions = ruleRowActions(model_.showChildRulesUI(), model_.canCopyToConfig());
            for (std::size_t i = 0; i < actions.size(); ++i) {
                const QRectF button = actionRect(box, actions.size(), i);
                QColor color = secondary;
                const char* symbol = "gearshape.2";
                switch (actions[i]) {
                case RuleRowAction::childComponents:
                    if (!ruleRowOffersChildComponents(rule)) continue; // laid out, hidden
                    symbol = "square.stack.3d.up";
                    color = rulePurple;
                    break;
                case RuleRowAction::copy: symbol = "doc.on.doc"; break;
                case RuleRowAction::edit: symbol = "gearshape.2"; break;
                case RuleRowAction::remove:
                    symbol = "trash";
                    color = ruleRed;
                    color.setAlphaF(0.8);
                    break;
                }
                if (reordering) color.setAlphaF(color.alphaF() * 0.4);
                paintSymbol(*painter, button.adjusted(3, 3, -3, -3), symbol, color);
            }
            break;
        }
        }
        painter->restore();
    }

    // The buttons sit centred in the actions column.
    static QRectF actionRect(const QRect& box, std::size_t count, std::size_t button) {
        const int total = int(count) * ruleActionSize + int(count - 1) * ruleActionGap;
        const int left = box.center().x() - total / 2;
        return QRectF(left + int(button) * (ruleActionSize + ruleActionGap), box.center().y() - ruleActionSize / 2.0, ruleActionSize,
                      ruleActionSize);
    }

private:
    RuleTableModel& rows_;
    RuleListModel& model_;
};

} // namespace

RuleListView::RuleListView(std::unique_ptr<RuleListModel> model, RuleEditorSheets& sheets, ScriptPackageSource& scripts,
                           RuleSheetServices sheetServices, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), sheets_(sheets), scripts_(scripts), sheetServices_(sheetServices),
      childEditing_(std::make_unique<ChildRuleEditingService>(model_->context(), model_->editing())) {
    setObjectName("RuleListView");
    setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* toolbar = new QHBoxLayout();
    toolbar->setContentsMargins(16, 10, 16, 10);
    toolbar->setSpacing(12);
    picker_ = new QToolButton(this);
    picker_->setPopupMode(QToolButton::InstantPopup);
    picker_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    pickerMenu_ = new QMenu(picker_);
    picker_->setMenu(pickerMenu_);
    toolbar->addWidget(picker_);
    capsule_ = new QLabel(this);
    capsule_->setFont(style::callout());
    toolbar->addWidget(capsule_);
    search_ = new PageSearchField("Search Rules", 140, 220, this);
    toolbar->addWidget(search_);
    toolbar->addStretch(1);
    columnsMenu_ = new ListColumnsMenu(model_->columns(), this);
    toolbar->addWidget(columnsMenu_);
    reorder_ = new ListReorderToggle(this);
    toolbar->addWidget(reorder_);
    import_ = ruleToolbarButton("tray.and.arrow.down", this);
    toolbar->addWidget(import_);
    export_ = ruleToolbarButton("square.and.arrow.up", this);
    toolbar->addWidget(export_);
    connect(import_, &QToolButton::clicked, this, [this] { presentImport(); });
    connect(export_, &QToolButton::clicked, this, [this] { presentExport(); });
    packages_ = ruleToolbarButton("shippingbox", this);
    toolbar->addWidget(packages_);
    add_ = ruleToolbarButton("plus", this);
    toolbar->addWidget(add_);
    layout->addLayout(toolbar);
    layout->addWidget(listtable::divider(this));

    body_ = new QStackedWidget(this);
    tablePage_ = new QWidget(body_);
    auto* tableLayout = new QVBoxLayout(tablePage_);
    tableLayout->setContentsMargins(0, 0, 0, 0);
    tableLayout->setSpacing(0);
    header_ = new ListColumnHeader(
        model_->columns(),
        [](const std::string& id) -> QWidget* {
            if (id != rawValue(RuleColumn::killSwitch)) return nullptr;
            return HelpGlyph::explaining(
                "Once enabled, this app is blocked from accessing the network when the Muvelo proxy is not running or the proxy "
                "server connection fails. Kill Switch is enforced by the system content filter and remains active after you quit "
                "Muvelo or restart this computer. Connections to loopback addresses (127.0.0.1, ::1) are not subject to Kill Switch.");
        },
        tablePage_);
    tableLayout->addWidget(header_);
    tableLayout->addWidget(listtable::divider(tablePage_));
    table_ = new QTableView(tablePage_);
    table_->setObjectName("RuleTable");
    setAccessibleTexts(*table_, "Rules");
    listtable::setUp(*table_, ruleRowHeight);
    table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    rows_ = new RuleTableModel(*model_, this);
    table_->setModel(rows_);
    table_->setItemDelegate(new RuleCellDelegate(*rows_, *model_, table_));
    table_->viewport()->installEventFilter(this);
    tableLayout->addWidget(table_, 1);
    body_->addWidget(tablePage_);

    const listtable::EmptyState empty = listtable::emptyState("list.bullet.rectangle", body_);
    empty_ = empty.page;
    emptyTitle_ = empty.title;
    emptyDetail_ = empty.detail;
    emptyDetail_->setFont(style::callout());
    emptyAdd_ = empty.add;
    body_->addWidget(empty_);
    layout->addWidget(body_, 1);

    // The last-match texts and dots age without a change to the rules.
    lastMatchRefresh_ = new QTimer(this);
    lastMatchRefresh_->setInterval(30000);
    connect(lastMatchRefresh_, &QTimer::timeout, this, [this] { table_->viewport()->update(); });
    lastMatchRefresh_->start();

    connect(search_, &PageSearchField::searchTextChanged, model_.get(), &RuleListModel::setSearchText);
    connect(reorder_, &QToolButton::toggled, model_.get(), &RuleListModel::setReordering);
    const auto openAdd = [this] { sheets_.openForAdd(this, std::nullopt, std::nullopt); };
    connect(add_, &QToolButton::clicked, this, openAdd);
    connect(emptyAdd_, &QPushButton::clicked, this, openAdd);
    connect(packages_, &QToolButton::clicked, this, &RuleListView::openPackages);
    connect(model_.get(), &RuleListModel::rulesChanged, this, &RuleListView::render);
    connect(model_.get(), &RuleListModel::shownRulesChanged, this, [this] {
        search_->setSearchText(model_->searchText());
        reorder_->setEnabled(model_->canReorder() || model_->reordering());
        rows_->refresh();
    });
    connect(model_.get(), &RuleListModel::reorderingChanged, this, &RuleListView::render);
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
    retranslate();
    render();
}

RuleListView::~RuleListView() = default;

QWidget* RuleListView::currentBody() const { return body_->currentWidget(); }

void RuleListView::render() {
    const bool reordering = model_->reordering();
    search_->setSearchText(model_->searchText());
    search_->setEnabled(!reordering);
    reorder_->setEnabled(model_->canReorder() || reordering);
    {
        const QSignalBlocker quiet(reorder_);
        reorder_->setChecked(reordering);
    }
    import_->setEnabled(model_->canImport());
    export_->setEnabled(model_->canExport());
    body_->setCurrentWidget(model_->configurationRules().empty() ? empty_ : tablePage_);
    renderPicker();
    rows_->refresh();
    relayoutColumns();
}

void RuleListView::renderPicker() {
    const auto viewed = model_->viewedConfiguration();
    const QColor tint = model_->isViewingInactiveConfiguration() ? ruleOrange : style::accent(palette());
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
        capsule_->setStyleSheet(QStringLiteral("QLabel { color: %1; background: rgba(%2,%3,%4,26); border-radius: 10px; padding: 4px 10px; }")
                                    .arg(tint.name())
                                    .arg(tint.red())
                                    .arg(tint.green())
                                    .arg(tint.blue()));
        return;
    }
    picker_->setIcon(symbolIcon(icon.toStdString()));
    picker_->setText(viewed ? name + state(*viewed) : name);
    picker_->setStyleSheet(QStringLiteral("QToolButton { color: %1; }").arg(tint.name()));
    picker_->setAccessibleName(rulePageText("Configuration"));
    pickerMenu_->clear();
    auto* group = new QActionGroup(pickerMenu_);
    group->setExclusive(true);
    const auto effective = model_->effectiveConfigID();
    for (const AppConfiguration& configuration : model_->configurations()) {
        QAction* action = pickerMenu_->addAction(symbolIcon(configuration.icon()), QString::fromStdString(configuration.name()) + state(configuration));
        action->setCheckable(true);
        action->setChecked(effective == configuration.id());
        group->addAction(action);
        const UUID id = configuration.id();
        connect(action, &QAction::triggered, this, [this, id] { model_->viewConfiguration(id); });
    }
}

void RuleListView::relayoutColumns() {
    const bool reordering = model_->reordering();
    const ListColumnFit fit = model_->fit(double(width()));
    header_->setFit(fit, reordering);
    std::vector<RuleColumn> columns;
    for (const ListColumnSpec& spec : fit.columns) {
        if (auto column = ruleColumnFromRawValue(spec.id)) columns.push_back(*column);
    }
    rows_->setFit(fit);
    rows_->setColumns(columns);
    listtable::fitColumns(*table_, fit, columns, reordering);
}

void RuleListView::pressCell(int row, int column, int x) {
    if (model_->reordering()) return;
    const auto& shown = model_->shownRules();
    if (row < 0 || std::size_t(row) >= shown.size() || column < 0 || std::size_t(column) >= rows_->columns().size()) return;
    const AppRule rule = shown[std::size_t(row)];
    if (rule.isDeleted()) return;
    const QRect cell(0, 0, table_->columnWidth(column), ruleRowHeight);
    const QRect box = rows_->contentBox(cell, column);
    switch (rows_->columns()[std::size_t(column)]) {
    case RuleColumn::enabled:
        if (x >= box.left() && x <= box.left() + 26) model_->setRuleEnabled(rule, !rule.isEnabled());
        break;
    case RuleColumn::killSwitch: {
        if (rule.outboundReference().isDirect()) break;
        const int left = box.center().x() - (14 + 2 + 26 + 2 + 14) / 2;
        if (x >= left + 16 && x <= left + 42) model_->toggleKillSwitch(rule, !rule.killSwitch());
        else if (x > left + 42 && x <= left + 60 && rows_->data(rows_->index(row, column), ruleShortfallRole).isValid()) {
            emit model_->killSwitchSheetRequested(rule.id(), std::nullopt);
        }
        break;
    }
    case RuleColumn::actions: {
        const auto actions = ruleRowActions(model_->showChildRulesUI(), model_->canCopyToConfig());
        for (std::size_t i = 0; i < actions.size(); ++i) {
            const QRectF button = RuleCellDelegate::actionRect(box, actions.size(), i);
            if (x < button.left() || x > button.right()) continue;
            switch (actions[i]) {
            case RuleRowAction::childComponents:
                if (ruleRowOffersChildComponents(rule)) presentChildRules(rule);
                break;
            case RuleRowAction::copy: presentCopySheet(rule); break;
            case RuleRowAction::edit: sheets_.openForEdit(rule.id(), this); break;
            case RuleRowAction::remove: requestDelete(rule); break;
            }
        }
        break;
    }
    default: break;
    }
}

void RuleListView::requestDelete(const AppRule& rule) {
    auto* box = new QMessageBox(this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::Warning);
    box->setText(rulePageText("Delete Rule"));
    box->setTextFormat(Qt::PlainText);
    if (auto message = model_->deleteMessage(rule)) setPlainInformativeText(*box, *message);
    box->addButton(rulePageText("Cancel"), QMessageBox::RejectRole);
    QPushButton* remove = box->addButton(rulePageText("Delete"), QMessageBox::DestructiveRole);
    connect(remove, &QPushButton::clicked, this, [this, rule] {
        QMetaObject::invokeMethod(this, [this, rule] { model_->deleteRule(rule); }, Qt::QueuedConnection);
    });
    alert_ = box;
    box->open();
}

CopyRuleToConfigSheet* RuleListView::presentCopySheet(const AppRule& rule) {
    auto* sheet = new CopyRuleToConfigSheet(rule, model_->childRules(rule), model_->configurations(), model_->allRules(),
                                            model_->context(), model_->editing(), this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->open();
    return sheet;
}

ChildRulesWindow* RuleListView::presentChildRules(const AppRule& rule) {
    std::vector<OutboundDirectory::Entry> outbounds = model_->directory().groups;
    outbounds.insert(outbounds.end(), model_->directory().proxies.begin(), model_->directory().proxies.end());
    auto* window = new ChildRulesWindow(rule, std::move(outbounds), *childEditing_, sheetServices_.rescan, this);
    window->setAttribute(Qt::WA_DeleteOnClose);
    // Saves made elsewhere while the window is open show in it.
    connect(model_.get(), &RuleListModel::rulesChanged, &window->list(), &ChildRulesListView::reload);
    window->open();
    return window;
}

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
            if (!packageChoice_) return;
            const auto choice = *packageChoice_;
            packageChoice_.reset();
            sheets_.openForAdd(this, choice.first, choice.second);
        });
    });
    sheet->open();
}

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

bool RuleListView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == table_->viewport() && event->type() == QEvent::Resize) relayoutColumns();
    if (const auto click = listtable::cellClick(*table_, watched, event)) pressCell(click->row, click->column, click->x);
    return QWidget::eventFilter(watched, event);
}

void RuleListView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QWidget::changeEvent(event);
}

void RuleListView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    relayoutColumns();
}

} // namespace muvelo
