#include "app/rules/RuleTableCells.h"

#include "app/rules/SharedBinaryIdentifier.h"
#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"

#include <QApplication>
#include <QPainter>
#include <QStyledItemDelegate>

namespace muvelo {

namespace {

const QColor ruleBlue(0, 122, 255), ruleGreen(52, 199, 89), ruleRed(255, 59, 48), ruleOrange(255, 149, 0),
    rulePurple(175, 82, 222), ruleTeal(48, 176, 199), ruleIndigo(88, 86, 214), ruleCyan(50, 173, 230), rulePink(255, 45, 85),
    ruleGray(142, 142, 147);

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

QString ruleRowIdentifier(const std::string& bundleID) {
    if (bundleID.rfind("cli:", 0) == 0) {
        const std::string rest = bundleID.substr(4);
        if (rest.rfind("/", 0) == 0 || rest == "~" || rest.rfind("~/", 0) == 0) return QString::fromStdString(rest);
    }
    return QString::fromStdString(bundleID);
}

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

QRectF ruleActionRect(const QRect& box, std::size_t count, std::size_t button) {
    const int total = int(count) * ruleActionSize + int(count - 1) * ruleActionGap;
    const int left = box.center().x() - total / 2;
    return QRectF(left + int(button) * (ruleActionSize + ruleActionGap), box.center().y() - ruleActionSize / 2.0, ruleActionSize,
                  ruleActionSize);
}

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
                const QRectF button = ruleActionRect(box, actions.size(), i);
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

private:
    RuleTableModel& rows_;
    RuleListModel& model_;
};

} // namespace

QStyledItemDelegate* makeRuleCellDelegate(RuleTableModel& rows, RuleListModel& model, QObject* parent) {
    return new RuleCellDelegate(rows, model, parent);
}

} // namespace muvelo
