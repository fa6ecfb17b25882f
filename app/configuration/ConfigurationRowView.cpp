/*
 * Draws one configuration as a card with its badges, its Activate button and its actions menu. The
 * constructor builds the widgets mostly without texts, and retranslate() then sets texts, colours,
 * visibility and enabled states in one pass. Changes of the observed properties, the language, the
 * palette, the rule count and the applied flag lead back to that pass, so it must give the right
 * result from any earlier state. Presses leave through Actions with the row's configuration; the
 * row itself edits nothing.
 */
#include "app/configuration/ConfigurationRowView.h"

#include "app/shell/AppLanguage.h"
#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"

#include <QBuffer>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace muvelo {

namespace {

QString rowText(std::string_view key) { return AppLanguage::localizedForCurrentChoice(key); }

// Fixed colours, unlike those taken from the palette: blue, green and red mark a default that is
// an entry, direct or blocked; green is also the Active badge, orange the Not Applied one.
const QColor blue(0x0A, 0x84, 0xFF);
const QColor green(0x30, 0xD1, 0x58);
const QColor red(0xFF, 0x45, 0x3A);
const QColor orange(0xFF, 0x95, 0x00);

QColor withAlpha(QColor color, double alpha) {
    color.setAlphaF(alpha);
    return color;
}

// The configuration's symbol on its circle.
class SymbolCircle : public QWidget {
public:
    SymbolCircle(const AppConfiguration& configuration, QWidget* parent) : QWidget(parent), configuration_(configuration) {
        setFixedSize(48, 48);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Read at paint time, so a change needs no more than the update() that retranslate() asks
        // for.
        const bool active = configuration_.isActive();
        const QColor tint = active ? style::accent(palette()) : style::secondaryText(palette());
        painter.setPen(Qt::NoPen);
        painter.setBrush(withAlpha(tint, active ? 0.15 : 0.10));
        painter.drawEllipse(rect());
        // Centred in the circle: 13 + 22 + 13 makes its 48.
        paintSymbol(painter, QRectF(13, 13, 22, 22), configuration_.icon(), tint);
    }

private:
    AppConfiguration configuration_;
};

QLabel* captionLabel(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setFont(style::caption());
    style::followTextColor(*label, style::secondaryText);
    return label;
}

// A label that shows a symbol before its text.
QString withSymbol(std::string_view symbol, const QString& text, const QColor& color, int size) {
    // Drawn at double size to stay sharp on a high-density screen: a size of 12 gives 24 by 24
    // pixels, shown 12 wide.
    QPixmap pixmap(size * 2, size * 2);
    // A new pixmap's content is undefined until it is filled.
    pixmap.fill(Qt::transparent);
    {
        // The block ends the painter before the pixmap is changed and saved below.
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        paintSymbol(painter, QRectF(0, 0, size * 2, size * 2), symbol, color);
    }
    // Set after painting: with the ratio already 2, the painter would scale the 24-wide square to
    // 48 pixels and most of the symbol would be cut off.
    pixmap.setDevicePixelRatio(2);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    pixmap.save(&buffer, "PNG");
    // The image travels inside the text as a data URL, so no file is needed. The text is escaped,
    // as a network named "A<b" would otherwise be read as markup, and it goes in last, so that a
    // "%2" within it is not taken for a placeholder.
    return QStringLiteral("<img src=\"data:image/png;base64,%1\" width=\"%2\" height=\"%2\" style=\"vertical-align:middle\"> %3")
        .arg(QString::fromLatin1(png.toBase64()))
        .arg(size)
        .arg(text.toHtmlEscaped());
}

} // namespace

ConfigurationRowView::ConfigurationRowView(AppConfiguration configuration, std::int64_t ruleCount, bool isSwitching,
                                           Actions& actions, QWidget* parent)
    : QFrame(parent), configuration_(std::move(configuration)), ruleCount_(ruleCount), isSwitching_(isSwitching),
      forward_(actions) {
    setObjectName("ConfigurationRowView");
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(16);
    symbol_ = new SymbolCircle(configuration_, this);
    layout->addWidget(symbol_, 0, Qt::AlignVCenter);

    auto* text = new QVBoxLayout();
    text->setSpacing(4);
    auto* first = new QHBoxLayout();
    first->setSpacing(8);
    name_ = new QLabel(this);
    name_->setFont(style::headline());
    // Shows a name that contains markup as typed; by default a label would guess and might render
    // it.
    name_->setTextFormat(Qt::PlainText);
    activeBadge_ = new QLabel(this);
    QFont badgeFont = style::caption();
    badgeFont.setWeight(QFont::DemiBold);
    activeBadge_->setFont(badgeFont);
    // The background is written with its alpha first: green at 0.15 becomes #2630d158, where 26 is
    // 38 of 255.
    activeBadge_->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border-radius: 8px; padding: 2px 8px; }")
                                    .arg(green.name(), withAlpha(green, 0.15).name(QColor::HexArgb)));
    notAppliedBadge_ = new QLabel(this);
    notAppliedBadge_->setFont(badgeFont);
    notAppliedBadge_->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border-radius: 8px; padding: 2px 8px; }")
                                        .arg(orange.name(), withAlpha(orange, 0.15).name(QColor::HexArgb)));
    first->addWidget(name_);
    first->addWidget(activeBadge_);
    first->addWidget(notAppliedBadge_);
    first->addStretch(1);
    text->addLayout(first);

    auto* second = new QHBoxLayout();
    second->setSpacing(12);
    rules_ = captionLabel(this);
    defaultBadge_ = new QLabel(this);
    QFont defaultFont = style::caption();
    defaultFont.setWeight(QFont::Medium);
    defaultBadge_->setFont(defaultFont);
    triggers_ = captionLabel(this);
    triggers_->setTextFormat(Qt::RichText);
    otherNetworks_ = captionLabel(this);
    // This is the order on screen. The network labels can be hidden, and the layout then gives
    // them no space.
    for (QLabel* label : {rules_, defaultBadge_, triggers_, otherNetworks_}) second->addWidget(label);
    second->addStretch(1);
    text->addLayout(second);
    layout->addLayout(text, 1);

    activate_ = new QPushButton(this);
    activate_->setObjectName("activate");
    activate_->setDefault(false);
    // Keeps Activate from becoming the button that Return presses when the row stands in a dialog.
    activate_->setAutoDefault(false);
    layout->addWidget(activate_, 0, Qt::AlignVCenter);
    actions_ = new QToolButton(this);
    actions_->setObjectName("actions");
    actions_->setAutoRaise(true);
    actions_->setIcon(symbolIcon("ellipsis.circle"));
    actions_->setIconSize(QSize(20, 20));
    actions_->setFixedWidth(30);
    actions_->setPopupMode(QToolButton::InstantPopup);
    actions_->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; }"));
    // The button is made the parent because setMenu() does not take ownership.
    menu_ = new QMenu(actions_);
    edit_ = menu_->addAction(symbolIcon("pencil"), QString());
    duplicate_ = menu_->addAction(symbolIcon("doc.on.doc"), QString());
    menu_->addSeparator();
    delete_ = menu_->addAction(symbolIcon("trash"), QString());
    actions_->setMenu(menu_);
    layout->addWidget(actions_, 0, Qt::AlignVCenter);

    connect(activate_, &QPushButton::clicked, this, [this] { forward_.activate(configuration_); });
    connect(edit_, &QAction::triggered, this, [this] { forward_.edit(configuration_); });
    connect(duplicate_, &QAction::triggered, this, [this] { forward_.duplicate(configuration_); });
    connect(delete_, &QAction::triggered, this, [this] { forward_.remove(configuration_); });
    // These are the properties the row draws. The names are plain strings the compiler does not
    // check, and a property newly drawn must be added here, or its change will not show until
    // something else refreshes the row.
    for (const char* property : {"name", "icon", "isActive", "defaultMode", "defaultProxyID", "triggerSSIDs",
                                 "switchesOnOtherWiFi"}) {
        observations_.push_back(configuration_.observe(property, [this] { refresh(); }));
    }
    retranslate();
}

void ConfigurationRowView::setRuleCount(std::int64_t count) {
    if (count == ruleCount_) return;
    ruleCount_ = count;
    retranslate();
}

void ConfigurationRowView::setSwitching(bool switching) {
    if (switching == isSwitching_) return;
    isSwitching_ = switching;
    // Nothing else in the row depends on a switch, so the full pass is spared; retranslate() sets
    // the same state from isSwitching_.
    activate_->setEnabled(!isSwitching_);
}

void ConfigurationRowView::setApplied(bool applied) {
    if (applied == isApplied_) return;
    isApplied_ = applied;
    retranslate();
}

// Asks whether the badge would show if the row did, so the answer holds even while the row or its
// window is hidden.
bool ConfigurationRowView::showsNotApplied() const { return notAppliedBadge_->isVisibleTo(this); }

void ConfigurationRowView::refresh() { retranslate(); }

// The word is translated by itself and then put into the translated frame. A target that is
// neither an entry nor direct reads as Block.
QString ConfigurationRowView::defaultBadgeText() const {
    const OutboundReference target = configuration_.defaultTarget();
    const char* word = target.isEntry() ? "Proxy" : target.isDirect() ? "Direct" : "Block";
    return rowText("Default: %1").arg(rowText(word));
}

std::vector<QString> ConfigurationRowView::wifiLabels() const {
    std::vector<QString> labels;
    if (triggers_->isVisibleTo(this)) labels.push_back(QString::fromStdString(configuration_.triggerSSIDs().value_or("")));
    if (otherNetworks_->isVisibleTo(this)) labels.push_back(otherNetworks_->text());
    return labels;
}

void ConfigurationRowView::retranslate() {
    // A row can outlast its configuration until the page makes the rows anew; it hides and reads
    // nothing more from it.
    if (configuration_.isDeleted()) {
        hide();
        return;
    }
    const bool active = configuration_.isActive();
    name_->setText(QString::fromStdString(configuration_.name()));
    activeBadge_->setText(rowText("Active"));
    activeBadge_->setVisible(active);
    // An inactive configuration is not expected to run, so the flag counts for the active one
    // alone.
    const bool notApplied = active && !isApplied_;
    notAppliedBadge_->setText(rowText("Not Applied"));
    const QString notAppliedHelp = rowText("MuveloCore still runs the previous configuration. Choose Activate to send this one again.");
    notAppliedBadge_->setToolTip(notAppliedHelp);
    notAppliedBadge_->setAccessibleDescription(notAppliedHelp);
    notAppliedBadge_->setVisible(notApplied);
    rules_->setText(withSymbol("list.bullet.rectangle", rowText("%1 rules").arg(ruleCount_),
                               style::secondaryText(palette()), 12));
    const OutboundReference target = configuration_.defaultTarget();
    // The cases must stay in the order of defaultBadgeText(), so that word and colour agree.
    const QColor color = target.isEntry() ? blue : target.isDirect() ? green : red;
    defaultBadge_->setText(withSymbol("globe", defaultBadgeText(), color, 11));
    defaultBadge_->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border-radius: 9px; padding: 3px 8px; }")
                                     .arg(color.name(), withAlpha(color, 0.10).name(QColor::HexArgb)));
    const std::optional<std::string> triggers = configuration_.triggerSSIDs();
    // An empty list of networks counts as none.
    triggers_->setVisible(triggers && !triggers->empty());
    if (triggers) triggers_->setText(withSymbol("wifi", QString::fromStdString(*triggers), style::secondaryText(palette()), 12));
    otherNetworks_->setVisible(configuration_.switchesOnOtherWiFi());
    otherNetworks_->setText(withSymbol("wifi", rowText("Other Wi-Fi Networks"), style::secondaryText(palette()), 12));
    activate_->setText(rowText("Activate"));
    // Hidden in one case, active and applied. An active configuration that is not applied keeps
    // the button, as activating it again is how it is sent once more.
    activate_->setVisible(!active || notApplied);
    activate_->setEnabled(!isSwitching_);
    actions_->setToolTip(rowText("Actions"));
    actions_->setAccessibleName(rowText("Actions"));
    edit_->setText(rowText("Edit"));
    duplicate_->setText(rowText("Duplicate"));
    delete_->setText(rowText("Delete"));
    // The active configuration cannot be deleted from its menu; another has to be activated first.
    delete_->setEnabled(!active);
    // The circle and the card's border are painted from the configuration, not from widget
    // properties, so Qt has to be told to repaint them.
    symbol_->update();
    update();
}

void ConfigurationRowView::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half a pixel in on each side: on a row 100 wide the fill runs from 0.5 to 99.5, so its edge
    // lies under the border drawn next.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath card;
    card.addRoundedRect(box, 12, 12);
    painter.fillPath(card, style::controlBackground(palette()));
    style::strokeInside(painter, QRectF(rect()), 12, style::separator(palette()), 1);
    // Painted last, so the wider accent line lies over the separator.
    if (configuration_.isActive()) style::strokeInside(painter, QRectF(rect()), 12, withAlpha(style::accent(palette()), 0.5), 2);
}

void ConfigurationRowView::changeEvent(QEvent* event) {
    // A new palette needs the full pass as well: the symbols in the labels are finished images in
    // the old colours.
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) retranslate();
    QFrame::changeEvent(event);
}

} // namespace muvelo
