#pragma once

// The rules table's rows and cells: the rows over the page model's shown rules (each cell's text, switch
// states, caption, shortfall mark and kind colour, and where a cell's content lies) and the delegate
// that draws every cell of a rule row.

#include "app/rules/AppIconWatch.h"
#include "app/rules/AppTypeLabels.h"
#include "app/rules/RuleColumn.h"
#include "app/rules/RuleListModel.h"
#include "app/shell/AppLanguage.h"
#include "app/uikit/ListTablePage.h"

#include <QColor>
#include <QIcon>
#include <QPalette>
#include <QRectF>

#include <map>
#include <optional>
#include <string>
#include <vector>

class QStyledItemDelegate;

namespace muvelo {

inline constexpr int ruleActionSize = 22;
inline constexpr int ruleActionGap = 12;
inline constexpr int ruleRowHeight = 40;
inline constexpr const char* ruleRowsMimeType = "application/x-muvelo-rule-rows";

QString rulePageText(std::string_view key);
// A script rule's runtime ("Node", "Python", ...), read from its shared-binary identifier.
std::optional<std::string> ruleRowRuntimeLabel(const AppRule& rule);
QColor ruleRowKindColor(const AppRule& rule, const QPalette& palette);
// The identifier as the row shows it: a "cli:" path without its prefix.
QString ruleRowIdentifier(const std::string& bundleID);

// Which buttons the actions cell shows, in order.
enum class RuleRowAction { childComponents, copy, edit, remove };
std::vector<RuleRowAction> ruleRowActions(bool withChildRules, bool canCopy);
// The child-rules button of a rule with `children` child rules: shown where it has some or a scan finds some.
bool ruleRowOffersChildComponents(const AppRule& rule, std::int64_t children);
// The actions cell's buttons sit centred in its content box.
QRectF ruleActionRect(const QRect& box, std::size_t count, std::size_t button);
// The symbol and the spoken name and tool tip (text keys) of a row's action.
const char* ruleRowActionSymbol(RuleRowAction action);
const char* ruleRowActionName(RuleRowAction action);
// Where the switches and the kill switch's shortfall mark lie in their cells' content boxes.
QRect ruleEnabledSwitchRect(const QRect& box);
QRect ruleKillSwitchRect(const QRect& box);
QRect ruleShortfallMarkRect(const QRect& box);
// Whether the row shows its app's own icon: not for tools, scripts, packages and folders, nor without a path.
bool ruleRowLoadsIcon(const AppRule& rule);

// Roles the rows answer besides the text they show.
enum RuleRowRole { ruleCaptionRole = Qt::UserRole + 1, ruleShortfallRole, ruleColorRole, ruleIconRole };

// The table's rows over the page model's shown rules, one column per fitted column.
class RuleTableModel final : public ListTableModel<RuleColumn> {
public:
    explicit RuleTableModel(RuleListModel& model, QObject* parent);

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
            // The rule shows a route its app's traffic does not take: why, and what to choose instead.
            if (column == RuleColumn::application) {
                if (const DesktopEntryReach* missed = model_.missedProgram(rule)) return missed->explanation(AppLanguage::currentChoice());
            }
            // The mark's meaning, for a pointer resting on it and a screen reader.
            if (column == RuleColumn::killSwitch) {
                const auto shortfall = model_.filterShortfall();
                if (shortfall && data(index, ruleShortfallRole).isValid()) return rulePageText(ruleKillSwitchShortfallSentence(*shortfall));
            }
            return {};
        case Qt::CheckStateRole:
            if (column == RuleColumn::enabled) return rule.isEnabled() ? Qt::Checked : Qt::Unchecked;
            if (column == RuleColumn::killSwitch && !rule.outboundReference().isDirect()) return rule.killSwitch() ? Qt::Checked : Qt::Unchecked;
            return {};
        // The line under the name is only painted: a screen reader reads it as the cell's description.
        case Qt::AccessibleDescriptionRole:
        case ruleCaptionRole:
            if (column != RuleColumn::application) return {};
            if (hasInvalidStoredFilters(rule)) return rulePageText("Configuration Error");
            if (model_.missedProgram(rule)) return rulePageText("Never applies");
            return ruleRowIdentifier(rule.bundleID());
        case ruleShortfallRole:
            if (column != RuleColumn::killSwitch || rule.outboundReference().isDirect()) return {};
            if (!rule.killSwitch() || !rule.isEnabled()) return {};
            if (auto shortfall = model_.filterShortfall()) return ruleKillSwitchShortfallName(*shortfall);
            return {};
        case ruleColorRole:
            if (column == RuleColumn::type) return ruleRowKindColor(rule, QPalette());
            return {};
        case ruleIconRole:
            if (column != RuleColumn::application) return {};
            if (QIcon icon = appIcon(rule); !icon.isNull()) return icon;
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
            return AppRule::relativeTimeText(*last, model_.editing().now(), AppLanguage::currentChoice());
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

    // The app's icon, read when its row first shows and kept for that rule and path; none where the
    // row shows its kind's symbol.
    QIcon appIcon(const AppRule& rule) const;
    // Every icon is read again on its next paint, the icon theme's too: the folders they come from
    // changed, or the desktop's theme did.
    void forgetIcons();

    RuleListModel& model_;
    ListColumnFit fit_;

private:
    mutable std::map<std::string, QIcon> icons_;
    mutable AppIconWatch iconSources_{[this] { forgetIcons(); }};
};

// The delegate that draws the table's cells over its rows.
QStyledItemDelegate* makeRuleCellDelegate(RuleTableModel& rows, RuleListModel& model, QObject* parent);

} // namespace muvelo
