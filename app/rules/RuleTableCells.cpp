/*
 * Paints each cell of a rule row by hand and supplies the colours, symbols and rectangles the
 * painting rests on. The delegate finds the rule by row in the page model's shown rules, asks the
 * table model for its text, content box and icon, then hands all of it to one painter per column.
 * The geometry functions are kept apart from the painting so that drawing, tool tips and the
 * shortfall mark work from the same rectangles. Icons are read once per rule and path, and stay
 * cached until the table model forgets them.
 */
#include "app/rules/RuleTableCells.h"

#include "app/rules/AppResolver.h"
#include "app/rules/ComponentScanner.h"
#include "app/rules/SharedBinaryIdentifier.h"
#include "app/uikit/CellPainting.h"
#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"

#include <QAbstractItemView>
#include <algorithm>
#include <QApplication>
#include <QHelpEvent>
#include <QPainter>
#include <QToolTip>
#include <QStyledItemDelegate>

namespace muvelo {

namespace {

const QColor ruleBlue(0, 122, 255), ruleGreen(52, 199, 89), ruleRed(255, 59, 48), ruleOrange(255, 149, 0),
    rulePurple(175, 82, 222), ruleTeal(48, 176, 199), ruleIndigo(88, 86, 214), ruleCyan(50, 173, 230), rulePink(255, 45, 85),
    ruleGray(142, 142, 147);

// The knob is 3 points lower than the track, leaving 1.5 points around it. In a 26 by 15 box at x
// 0 the knob is 12 wide and starts at 12.5 when on, 1.5 when off. The painter's pen and brush stay
// changed, so the caller has to save and restore them.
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

} // namespace

QString rulePageText(std::string_view key) { return AppLanguage::localizedForCurrentChoice(key); }

// The type is checked before the identifier is parsed, so a rule of another type gets no runtime
// label even if its identifier would parse.
std::optional<std::string> ruleRowRuntimeLabel(const AppRule& rule) {
    if (rule.appType() != AppType::script) return std::nullopt;
    if (auto parsed = SharedBinaryIdentifier::parse(rule.bundleID())) return parsed->runtimeLabel;
    return std::nullopt;
}

// A runtime label wins over the type: a Python script is blue and a script with a label not listed
// here is pink. A script whose identifier does not parse has no label and falls through to the
// orange of its type.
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

// The prefix is dropped only before an absolute or home path: "cli:/usr/bin/git" shows as
// "/usr/bin/git" and "cli:~/bin/x" as "~/bin/x", while "cli:git" and "cli:~bob/x" stay whole.
QString ruleRowIdentifier(const std::string& bundleID) {
    if (bundleID.rfind("cli:", 0) == 0) {
        const std::string rest = bundleID.substr(4);
        if (rest.rfind("/", 0) == 0 || rest == "~" || rest.rfind("~/", 0) == 0) return QString::fromStdString(rest);
    }
    return QString::fromStdString(bundleID);
}

// The position in this list is the button's slot in ruleActionRect, so painting and tool tips must
// both call it with the same two flags. Edit and remove are unconditional, so the list has at
// least two entries.
std::vector<RuleRowAction> ruleRowActions(bool withChildRules, bool canCopy) {
    std::vector<RuleRowAction> actions;
    if (withChildRules) actions.push_back(RuleRowAction::childComponents);
    if (canCopy) actions.push_back(RuleRowAction::copy);
    actions.push_back(RuleRowAction::edit);
    actions.push_back(RuleRowAction::remove);
    return actions;
}

// Decides for a single rule, where ruleRowActions decides for the whole table: a row that fails
// this test keeps the button's slot empty, so its other buttons stay in line with those of the
// rows above and below.
bool ruleRowOffersChildComponents(const AppRule& rule, std::int64_t children) {
    // Children that came another way (a rule file, an earlier scan) are shown whatever the rule is now.
    return children > 0 || ComponentScanner::findsComponents(rule.appType(), rule.appPath());
}

const char* ruleRowActionSymbol(RuleRowAction action) {
    switch (action) {
    case RuleRowAction::childComponents: return "square.stack.3d.up";
    case RuleRowAction::copy: return "doc.on.doc";
    case RuleRowAction::edit: return "gearshape";
    case RuleRowAction::remove: return "trash";
    }
    return "gearshape";
}

// These are text keys, not display text: they go through rulePageText before they are shown.
const char* ruleRowActionName(RuleRowAction action) {
    switch (action) {
    case RuleRowAction::childComponents: return "Manage child components";
    case RuleRowAction::copy: return "Copy to another configuration";
    case RuleRowAction::edit: return "Edit";
    case RuleRowAction::remove: return "Delete";
    }
    return "Edit";
}

// The kill-switch cell: a 14-point spacer, the switch and the mark's 14-point slot, 2 points apart and
// centred, so the switch stays put whether or not the mark shows.
namespace {
// The parts add up to 58 points, so the cell starts 29 left of the centre. A box at x 0 that is
// 100 wide has its centre at 49: the cell starts at 20, the switch at 36 and the mark at 64, which
// puts the middle of the switch at 49 again.
int ruleKillSwitchCellLeft(const QRect& box) { return box.center().x() - (14 + 2 + 26 + 2 + 14) / 2; }
} // namespace

QRect ruleEnabledSwitchRect(const QRect& box) { return QRect(box.left(), box.center().y() - 7, 26, 15); }
// The offset 16 is the spacer and its gap (14 + 2); the mark's 44 below adds the switch and its
// gap (26 + 2). Both follow from the widths in ruleKillSwitchCellLeft and have to change with
// them.
QRect ruleKillSwitchRect(const QRect& box) { return QRect(ruleKillSwitchCellLeft(box) + 16, box.center().y() - 7, 26, 15); }
QRect ruleShortfallMarkRect(const QRect& box) { return QRect(ruleKillSwitchCellLeft(box) + 44, box.center().y() - 7, 14, 14); }

// A true result also promises a non-empty path, which appIcon relies on when it dereferences
// appPath without a check of its own.
bool ruleRowLoadsIcon(const AppRule& rule) {
    switch (rule.appType()) {
    case AppType::cli:
    case AppType::script:
    case AppType::package:
    case AppType::directory: return false;
    case AppType::app:
    case AppType::helperApp:
    case AppType::xpcService:
    case AppType::appExtension:
    case AppType::bundlePrefix:
    case AppType::unknown: break;
    }
    const auto path = rule.appPath();
    return path && !path->empty();
}

RuleTableModel::RuleTableModel(RuleListModel& model, QObject* parent) : ListTableModel(ruleRowsMimeType, parent), model_(model) {
    // A page shown again reads its theme icons afresh, not as the run first found them.
    AppResolver::reloadThemeIcons();
}

QIcon RuleTableModel::appIcon(const AppRule& rule) const {
    if (!ruleRowLoadsIcon(rule)) return {};
    const std::string path = *rule.appPath();
    // The path is part of the key, so a rule given another path misses the cache and has its new
    // icon read. The entry for the old path stays until forgetIcons.
    const std::string key = rule.id().uuidString() + "\n" + path;
    auto found = icons_.find(key);
    if (found == icons_.end()) {
        // An empty icon is stored too, so a path without one is not looked up again at every
        // paint. Its sources are followed as well, so a later change there can still bring an
        // icon.
        found = icons_.emplace(key, AppResolver::appIcon(path)).first;
        iconSources_.follow(AppResolver::appIconSources(path));
    }
    return found->second;
}

void RuleTableModel::forgetIcons() {
    // The cache has to be emptied before dataChanged goes out, since the repaint that follows asks
    // appIcon again. This happens even when the application column is not among the columns or
    // there are no rows; only the signal is skipped then.
    icons_.clear();
    AppResolver::reloadThemeIcons();
    const auto application = std::find(columns_.begin(), columns_.end(), RuleColumn::application);
    const int rows = rowCount({});
    if (application == columns_.end() || rows == 0) return;
    const int column = int(application - columns_.begin());
    emit dataChanged(index(0, column), index(rows - 1, column), {ruleIconRole});
}

// Four buttons take 4 * 22 + 3 * 12 = 124 points, so around a centre of 100 they start at 38, 72,
// 106 and 140. The 12-point gaps belong to no button. `count` is the full list, hidden buttons
// included, and must be at least 1.
QRectF ruleActionRect(const QRect& box, std::size_t count, std::size_t button) {
    const int total = int(count) * ruleActionSize + int(count - 1) * ruleActionGap;
    const int left = box.center().x() - total / 2;
    return QRectF(left + int(button) * (ruleActionSize + ruleActionGap), box.center().y() - ruleActionSize / 2.0, ruleActionSize,
                  ruleActionSize);
}

namespace {

// What a cell draws from: its rule, the text the rows give it, the box its content lies in and its colours.
struct RuleCell {
    // The rule, text and palette are borrowed from the running paint call, so a cell must not be
    // kept beyond it.
    const AppRule& rule;
    const QString& text;
    QRect box;
    const QPalette& palette;
    QColor secondary;
    QColor primary;
};

// A cell with nothing to show for its rule: a dash in the tertiary colour.
void paintRuleDash(QPainter& painter, const RuleCell& cell) {
    painter.setFont(style::callout());
    painter.setPen(style::tertiaryText(cell.palette));
    painter.drawText(cell.box, Qt::AlignCenter, QStringLiteral("\u2014"));
}

// Draws every cell of a rule row.
class RuleCellDelegate final : public QStyledItemDelegate {
public:
    // Both references are borrowed: the rows and the page model have to outlive the delegate.
    RuleCellDelegate(RuleTableModel& rows, RuleListModel& model, QObject* parent)
        : QStyledItemDelegate(parent), rows_(rows), model_(model) {}

    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override { return QSize(40, ruleRowHeight); }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        paintBackground(*painter, option, index);
        const auto& shown = model_.shownRules();
        // The ground is already painted by now, so a row that is no longer in the list, or whose
        // rule is deleted, shows as an empty row and not as stale pixels.
        if (std::size_t(index.row()) >= shown.size()) return;
        const AppRule& rule = shown[std::size_t(index.row())];
        if (rule.isDeleted()) return;
        const RuleColumn column = rows_.columns()[std::size_t(index.column())];
        // Needs to be a named local, because the cell keeps only a reference to it.
        const QString text = rows_.text(rule, column);
        const RuleCell cell{rule, text, rows_.contentBox(option.rect, index.column()), option.palette,
                            style::secondaryText(option.palette), option.palette.color(QPalette::Text)};
        // The column painters change pen, brush and font and often return early without putting
        // them back; this one pair covers them all. It comes after the early returns above, so no
        // save is left without its restore.
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        // While reordering, the row's drag grip sits in the slot before the first cell.
        if (index.column() == 0 && model_.reordering()) {
            // The slot begins after the 16 points of header padding, and contentBox moves the
            // first cell's content right by the same slot, so the grip and the content do not
            // overlap.
            const double slot = ListColumnFit::reorderSlot;
            paintCachedSymbol(*painter, QRectF(option.rect.left() + 16 + (slot - 14) / 2, option.rect.center().y() - 7, 14, 14),
                              "line.3.horizontal", cell.secondary);
        }
        paintColumn(*painter, column, cell, index);
        painter->restore();
    }

    // A pointer resting on an action's button of any row shows that button's tool tip.
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option, const QModelIndex& index) override {
        if (event->type() == QEvent::ToolTip && index.isValid() && std::size_t(index.column()) < rows_.columns().size() &&
            rows_.columns()[std::size_t(index.column())] == RuleColumn::actions && !model_.reordering() &&
            std::size_t(index.row()) < model_.shownRules().size()) {
            const AppRule& rule = model_.shownRules()[std::size_t(index.row())];
            const QRect box = rows_.contentBox(option.rect, index.column());
            // Same flags and same count as in paintActions, so index i means the button that was
            // drawn there.
            const auto actions = ruleRowActions(model_.offersChildComponents(), model_.canCopyToConfig());
            for (std::size_t i = 0; i < actions.size(); ++i) {
                if (actions[i] == RuleRowAction::childComponents && !ruleRowOffersChildComponents(rule, model_.childCount(rule))) continue;
                if (!ruleActionRect(box, actions.size(), i).contains(event->pos())) continue;
                QToolTip::showText(event->globalPos(), rulePageText(ruleRowActionName(actions[i])), view->viewport());
                return true;
            }
            // Between buttons, or over a hidden one, a tip left from a neighbouring button is
            // taken down. Returning true keeps the default handling from running for this cell.
            QToolTip::hideText();
            return true;
        }
        // The other columns get their tip from the default handling, which reads Qt::ToolTipRole
        // from the model: the proxy's name, the reason a rule never applies or the meaning of the
        // shortfall mark.
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    }

    // The kill switch's shortfall mark is a control of its own, laid in its slot of the cell.
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        editor->setGeometry(ruleShortfallMarkRect(rows_.contentBox(option.rect, index.column())));
    }

private:
    // The style's selection and hover ground, without its text or check box: the cells draw their own.
    void paintBackground(QPainter& painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
        QStyleOptionViewItem base(option);
        // This fills the option from the model, including a check box for the switch columns,
        // which answer Qt::CheckStateRole. The text and the check box can therefore be cleared
        // only afterwards; left in, the style would draw them under the cell's own painting.
        initStyleOption(&base, index);
        base.text.clear();
        base.features &= ~QStyleOptionViewItem::HasCheckIndicator;
        const QWidget* widget = option.widget;
        (widget ? widget->style() : QApplication::style())->drawControl(QStyle::CE_ItemViewItem, &base, &painter, widget);
    }

    void paintColumn(QPainter& painter, RuleColumn column, const RuleCell& cell, const QModelIndex& index) const {
        const bool reordering = model_.reordering();
        switch (column) {
        case RuleColumn::enabled:
            // The half point up puts the middle of the track on box.center().y(): in a box 40 high
            // at y 0 the centre is 19, the rectangle starts at 12 and the track spans 11.5 to
            // 26.5.
            return paintRuleSwitch(painter, QRectF(ruleEnabledSwitchRect(cell.box)).adjusted(0, -0.5, 0, -0.5), cell.rule.isEnabled(), !reordering,
                                   cell.palette);
        case RuleColumn::application:
            // The caption is read through data(), which gives the same string to a screen reader
            // as the cell's description.
            return paintApplication(painter, cell, rows_.data(index, ruleCaptionRole).toString(), rows_.appIcon(cell.rule),
                                    model_.missedProgram(cell.rule) != nullptr);
        case RuleColumn::type: return paintKind(painter, cell);
        case RuleColumn::action: return paintAction(painter, cell);
        case RuleColumn::proxy: return paintProxy(painter, cell);
        case RuleColumn::killSwitch: return paintKillSwitch(painter, cell);
        case RuleColumn::lastMatch: return paintLastMatch(painter, cell);
        case RuleColumn::childRules: return paintChildRules(painter, cell);
        case RuleColumn::actions: return paintActions(painter, cell);
        }
    }

    // The app's icon (else its kind's symbol), the name over the caption (the identifier, red over a
    // stored filter that no longer reads, orange over a desktop entry the rule never applies for).
    static void paintApplication(QPainter& painter, const RuleCell& cell, const QString& caption, const QIcon& icon, bool missesProgram) {
        const QRect& box = cell.box;
        // The 24-point symbol is inset by 3, so it shares its centre with the 30-point icon. The
        // text starts at 42, a 12-point gap after the icon, whichever of the two is drawn.
        if (!icon.isNull()) icon.paint(&painter, QRect(box.left(), box.center().y() - 15, 30, 30), Qt::AlignCenter);
        else paintSymbol(painter, QRectF(box.left() + 3, box.center().y() - 12, 24, 24), AppTypeLabels::symbolName(cell.rule.appType()), cell.secondary);
        QFont name = style::body();
        name.setWeight(QFont::Medium);
        // In a 40-point row the name's box starts 3 below the top and is 18 high, and the
        // caption's starts at 20 and is 16 high. Aligned to the bottom and to the top, the two
        // lines meet near the middle. The width stops at 0 in a column narrower than 42.
        const QRect textBox(box.left() + 42, box.top() + 3, std::max(0, box.width() - 42), box.height() / 2 - 2);
        painter.setFont(name);
        painter.setPen(cell.primary);
        painter.drawText(textBox, Qt::AlignLeft | Qt::AlignBottom, QFontMetrics(name).elidedText(cell.text, Qt::ElideRight, textBox.width()));
        painter.setFont(style::caption());
        // The order matches ruleCaptionRole, where invalid filters also come before a missed
        // program, so the colour belongs to the words shown.
        painter.setPen(hasInvalidStoredFilters(cell.rule) ? ruleRed : missesProgram ? ruleOrange : cell.secondary);
        const QRect captionBox(textBox.left(), box.center().y() + 1, textBox.width(), box.height() / 2 - 4);
        painter.drawText(captionBox, Qt::AlignLeft | Qt::AlignTop,
                         QFontMetrics(style::caption()).elidedText(caption, Qt::ElideMiddle, captionBox.width()));
    }

    static void paintKind(QPainter& painter, const RuleCell& cell) {
        const QRect& box = cell.box;
        const QFontMetrics metrics(style::caption());
        // The 12 points are the capsule's side padding, 6 each. Taking them off before eliding
        // keeps the capsule inside the cell: in a box 80 wide the label gets at most 68.
        const QString label = metrics.elidedText(cell.text, Qt::ElideRight, box.width() - 12);
        const int width = metrics.horizontalAdvance(label) + 12;
        const QRectF badge(box.center().x() - width / 2.0, box.center().y() - (metrics.height() + 4) / 2.0, width, metrics.height() + 4);
        cellpaint::tintedCapsule(painter, badge, ruleRowKindColor(cell.rule, cell.palette), 0.12, label, style::caption());
    }

    static void paintAction(QPainter& painter, const RuleCell& cell) {
        const OutboundReference outbound = cell.rule.outboundReference();
        const QColor dot = outbound.isEntry() ? ruleBlue : outbound.isDirect() ? ruleGreen : ruleRed;
        // The text's box as wide as the dot, its gap and the text together.
        cellpaint::dotLabel(painter, cell.box, {8, dot, cell.text, cell.primary, style::callout(), 0, 8 + 4});
    }

    void paintProxy(QPainter& painter, const RuleCell& cell) const {
        if (!cell.rule.outboundReference().isEntry()) return paintRuleDash(painter, cell);
        // Red goes with the "Not found" that the rows return as text when the entry the rule
        // refers to has no name in the model.
        cellpaint::centredLine(painter, cell.box, cell.text, model_.outboundName(cell.rule) ? cell.secondary : ruleRed, style::callout());
    }

    // The shortfall mark beside the switch is a widget of its own (the kill switch's mark).
    void paintKillSwitch(QPainter& painter, const RuleCell& cell) const {
        // The rows likewise give no check state for a direct rule, so the dash stands where there
        // is no switch to read.
        if (cell.rule.outboundReference().isDirect()) return paintRuleDash(painter, cell);
        paintRuleSwitch(painter, QRectF(ruleKillSwitchRect(cell.box)).adjusted(0, -0.5, 0, -0.5), cell.rule.killSwitch(), !model_.reordering(),
                        cell.palette);
    }

    // A match in the last five minutes is green and in the text's colour.
    void paintLastMatch(QPainter& painter, const RuleCell& cell) const {
        const auto last = cell.rule.lastMatchTime();
        if (!last) return paintRuleDash(painter, cell);
        // The limit is in seconds and exclusive: a match 299 seconds ago is recent, one 300
        // seconds ago is not. The clock is the one the relative time text is worked out from, so
        // the dot and the words agree.
        const bool recent = model_.editing().now().timeIntervalSince(*last) < 300;
        QColor dot = recent ? ruleGreen : ruleGray;
        if (!recent) dot.setAlphaF(0.5);
        // The text's box as wide as the dot, its gap and the text together.
        cellpaint::dotLabel(painter, cell.box, {6, dot, cell.text, recent ? cell.primary : cell.secondary, style::callout(), 0, 6 + 4});
    }

    void paintChildRules(QPainter& painter, const RuleCell& cell) const {
        QColor color = ruleGray;
        // Zero is drawn as a faded number and not as a dash.
        if (model_.childCount(cell.rule) > 0) color = rulePurple;
        else color.setAlphaF(0.4);
        painter.setFont(style::equalWidthDigits(style::callout()));
        painter.setPen(color);
        painter.drawText(cell.box, Qt::AlignCenter, cell.text);
    }

    void paintActions(QPainter& painter, const RuleCell& cell) const {
        const auto actions = ruleRowActions(model_.offersChildComponents(), model_.canCopyToConfig());
        for (std::size_t i = 0; i < actions.size(); ++i) {
            QColor color = cell.secondary;
            const char* symbol = ruleRowActionSymbol(actions[i]);
            switch (actions[i]) {
            case RuleRowAction::childComponents:
                // Skips only the drawing: i still advances and the count stays the same, so the
                // buttons after it keep their places.
                if (!ruleRowOffersChildComponents(cell.rule, model_.childCount(cell.rule))) continue; // laid out, hidden
                color = rulePurple;
                break;
            case RuleRowAction::copy:
            case RuleRowAction::edit: break;
            case RuleRowAction::remove:
                color = ruleRed;
                color.setAlphaF(0.8);
                break;
            }
            // Multiplies the alpha already set, so the remove button drops from 0.8 to 0.32 and
            // stays fainter than an opaque colour, which drops to 0.4.
            if (model_.reordering()) color.setAlphaF(color.alphaF() * 0.4);
            // The symbol is drawn 16 points wide inside the 22-point button; the tool tip answers
            // over the full 22.
            paintSymbol(painter, ruleActionRect(cell.box, actions.size(), i).adjusted(3, 3, -3, -3), symbol, color);
        }
    }

    RuleTableModel& rows_;
    RuleListModel& model_;
};

} // namespace

// The caller sees only the base type; `parent` owns the delegate in the usual Qt way.
QStyledItemDelegate* makeRuleCellDelegate(RuleTableModel& rows, RuleListModel& model, QObject* parent) {
    return new RuleCellDelegate(rows, model, parent);
}

} // namespace muvelo
