/*
 * The constructor builds the widgets once, without texts or divider colour; render() fills in
 * texts, colours and visibility from the model, and restyle() colours the divider. Neither calls
 * the other, so the owner needs both before the card is complete. Nothing here follows the model
 * or the language by itself: each change needs another render().
 */
#include "app/dashboard/DashboardAutomationCard.h"

#include "app/dashboard/DashboardAutomation.h"
#include "app/dashboard/DashboardCardParts.h"
#include "app/dashboard/DashboardPageModel.h"
#include "app/uikit/Cards.h"
#include "app/uikit/ElidedLabel.h"
#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <algorithm>

namespace muvelo {

namespace {

// A label at the leading edge, the value at the trailing one, cut in the middle when the card is short
// of room.
QWidget* automationRow(QWidget* parent, QLabel*& heading, QLabel*& symbol, QLabel*& value, const char* name) {
    // The labels are handed back through the reference parameters while `row` owns them, so the
    // caller must not delete them. Heading and value start out empty.
    auto* row = new QWidget(parent);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(10, 6, 10, 6);
    line->setSpacing(8);
    heading = new QLabel(row);
    heading->setFont(style::callout());
    style::followTextColor(*heading, style::secondaryText);
    line->addWidget(heading);
    line->addSpacing(8);
    auto* trailing = new QHBoxLayout();
    trailing->setSpacing(4);
    // The stretch takes the spare width, which keeps symbol and value together at the trailing
    // edge.
    trailing->addStretch(1);
    symbol = new QLabel(row);
    symbol->setObjectName(QString(name) + "Symbol");
    symbol->hide();
    trailing->addWidget(symbol);
    auto* text = new ElidedLabel(row);
    text->setElideMode(Qt::ElideMiddle);
    // A network or configuration name may contain markup characters; as plain text, a name such as
    // "<b>Home</b>" appears literally instead of turning bold.
    text->setTextFormat(Qt::PlainText);
    text->setFont(style::callout());
    text->setObjectName(name);
    value = text;
    trailing->addWidget(value);
    line->addLayout(trailing, 1);
    return row;
}

} // namespace

DashboardAutomationCard::DashboardAutomationCard(DashboardPageModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName("dashboard-card-Automation");
    auto* automationColumn = new QVBoxLayout(this);
    automationColumn->setContentsMargins(16, 16, 16, 16);
    automationColumn->setSpacing(12);
    auto* automationHeader = new QHBoxLayout();
    automationHeader->setSpacing(12);
    automationHeader->addWidget(new ContentCardTile("antenna.radiowaves.left.and.right", QColor(48, 176, 199), 36, this));
    title_ = new QLabel(this);
    title_->setObjectName("dashboardAutomationTitle");
    title_->setFont(style::headline());
    automationHeader->addWidget(title_);
    automationHeader->addStretch(1);
    badge_ = new DashboardBadge("dashboardAutomationBadge", 10, 5, 5, this);
    automationHeader->addWidget(badge_);
    automationColumn->addLayout(automationHeader);
    // The network and, while automation may switch, the configuration it picks.
    auto* automationRows = new DashboardWashedPanel(0.05, this);
    automationRows->setObjectName("dashboardAutomationRows");
    auto* rowsColumn = new QVBoxLayout(automationRows);
    rowsColumn->setContentsMargins(0, 0, 0, 0);
    rowsColumn->setSpacing(0);
    // The network row shows no symbol. Its label is still created, stays hidden and belongs to the
    // row, so the pointer can be dropped.
    QLabel* unusedSymbol = nullptr;
    rowsColumn->addWidget(automationRow(automationRows, networkHeading_, unusedSymbol, network_, "dashboardWiFiNetwork"));
    // Divider and target line share one parent, so hiding targetRow_ removes both and leaves no
    // stray line under the network.
    targetRow_ = new QWidget(automationRows);
    targetRow_->setObjectName("dashboardWiFiTargetRow");
    auto* targetColumn = new QVBoxLayout(targetRow_);
    targetColumn->setContentsMargins(0, 0, 0, 0);
    targetColumn->setSpacing(0);
    divider_ = new QWidget(targetRow_);
    divider_->setObjectName("dashboardAutomationDivider");
    divider_->setFixedHeight(1);
    // A plain QWidget does not paint its palette's Window colour unless this is set, and restyle()
    // colours the divider through that role.
    divider_->setAutoFillBackground(true);
    targetColumn->addWidget(divider_);
    targetColumn->addWidget(automationRow(targetRow_, targetHeading_, targetSymbol_, target_, "dashboardWiFiTarget"));
    rowsColumn->addWidget(targetRow_);
    automationColumn->addWidget(automationRows);
    // Extra height goes below the rows, which keeps the content at the top when the card is made
    // taller than it needs.
    automationColumn->addStretch(1);
}

void DashboardAutomationCard::restyle(const QPalette& palette) {
    QPalette dividerPalette = divider_->palette();
    dividerPalette.setColor(QPalette::Window, style::separator(palette));
    divider_->setPalette(dividerPalette);
}

void DashboardAutomationCard::render(const QPalette& palette) {
    DashboardWiFi& wifi = model_.wifi();
    // Both answers are read once and used throughout, so badge, network and target describe the
    // same moment.
    const bool on = wifi.autoActivateEnabled();
    const std::optional<std::string> ssid = wifi.currentSSID();
    // An empty name counts as no network, the same test dashboardWiFiSwitchTarget makes.
    const bool onNetwork = ssid && !ssid->empty();
    title_->setText(dashboardText("Automation"));
    const QColor badgeColor = on ? dashboardGreen : style::secondaryText(palette);
    QColor badgeFill = on ? dashboardGreen : palette.color(QPalette::WindowText);
    // The fill is a faint wash of its base colour: green at 12 percent when on, the text colour at
    // 5 percent when off.
    badgeFill.setAlphaF(on ? 0.12 : 0.05);
    badge_->present("power", QString(), dashboardText(on ? "On" : "Off"), dashboardMedium(style::caption()), badgeColor, badgeFill);
    const QColor plain = palette.color(QPalette::WindowText);
    const QColor secondary = style::secondaryText(palette);
    // Names of networks and configurations are the user's own: shown as they are, whole in the tool tip.
    auto showValue = [](QLabel& value, const QString& text, const QColor& color, bool named) {
        // Only real names get a tool tip, because they may be cut in the row. Passing an empty
        // string for the others clears the tip a previous name left behind.
        value.setText(text);
        value.setToolTip(named ? text : QString());
        style::setTextColor(value, color);
    };
    networkHeading_->setText(dashboardText("Wi-Fi Network"));
    if (onNetwork) showValue(*network_, QString::fromStdString(*ssid), plain, true);
    else showValue(*network_, dashboardText("No Wi-Fi"), secondary, false);
    // The row needs both conditions. Its contents are still updated below while it is hidden; with
    // automation off or no network, the target is none.
    targetRow_->setVisible(on && onNetwork);
    targetHeading_->setText(dashboardText("Configuration"));
    const auto target = dashboardWiFiSwitchTarget(on, ssid, model_.summary().configurations());
    targetSymbol_->setVisible(target.has_value());
    if (target) {
        // The symbol follows the height of the text beside it but never drops below 8 pixels: an
        // ascent of 13 gives 13, an ascent of 6 gives 8.
        targetSymbol_->setPixmap(symbolPixmap(target->icon, secondary, std::max(8, target_->fontMetrics().ascent())));
        showValue(*target_, QString::fromStdString(target->name), plain, true);
    } else {
        // Also seen on screen: on a named network that no configuration claims, the row stays
        // visible and says so.
        showValue(*target_, dashboardText("Unchanged"), secondary, false);
    }
}

} // namespace muvelo
