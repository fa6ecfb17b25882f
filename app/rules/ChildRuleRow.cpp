/*
 * Builds one row of widgets from a copy of a rule, all in the constructor, so a changed rule needs
 * a new row. A deleted rule ends the build at once, a locked row ends with its pill, and an
 * unlocked one goes on to the switch and buttons. Widget pointers that a path does not reach stay
 * null, and the accessors and joinActions count on that. Clicks leave as signals for the owner to
 * act on. The static helpers turn an outbound into its colour, word and entry name, for this row
 * and for the list's header alike.
 */
#include "app/rules/ChildRuleRow.h"

#include "app/rules/AppTypeLabels.h"
#include "app/uikit/AccessibleText.h"
#include "app/uikit/RowActions.h"
#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"
#include "platform/system/FileRead.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>


namespace muvelo {

namespace {

// Fixed colours, the same whatever the palette; the one tint that follows the palette is the
// fallback in tint().
const QColor childRowBlue(0, 122, 255), childRowGreen(52, 199, 89), childRowRed(255, 59, 48), childRowOrange(255, 149, 0),
    childRowPurple(175, 82, 222), childRowTeal(48, 176, 199), childRowIndigo(88, 86, 214), childRowGray(142, 142, 147);

// Looks the key up in the language chosen at the time of the call, so a built row keeps its words
// until it is replaced.
QString childRowText(std::string_view key) { return AppLanguage::localizedForCurrentChoice(key); }

// The radius is half the side, 4 of 8, which makes the square label a circle.
QLabel* childRowDot(const QColor& color, QWidget* parent) {
    auto* dot = new QLabel(parent);
    dot->setFixedSize(8, 8);
    dot->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 4px; }").arg(color.name()));
    return dot;
}

QToolButton* childRowButton(const char* symbol, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setIcon(symbolIcon(symbol));
    button->setIconSize(QSize(12, 12));
    return button;
}

} // namespace

// Tested in order, with red as the remainder: whatever is neither an entry nor direct counts as
// blocked. modeWord splits the cases the same way, so dot and word agree.
QColor ChildRuleRow::modeColor(const OutboundReference& outbound) {
    if (outbound.isEntry()) return childRowBlue;
    if (outbound.isDirect()) return childRowGreen;
    return childRowRed;
}

QString ChildRuleRow::modeWord(const OutboundReference& outbound) {
    if (outbound.isEntry()) return childRowText("Proxy");
    if (outbound.isDirect()) return childRowText("Direct");
    return childRowText("Block");
}

// An outbound can still carry the id of an entry that is not in the list. That gives no name, just
// as direct and block do, so a caller that must tell them apart has to ask isEntry() as well.
std::optional<std::string> ChildRuleRow::entryName(const OutboundReference& outbound, const std::vector<OutboundDirectory::Entry>& proxies) {
    const auto id = outbound.entryID();
    if (!id) return std::nullopt;
    for (const auto& entry : proxies) {
        if (entry.id == *id) return entry.name;
    }
    return std::nullopt;
}

// The switch has no default, so a compiler that warns about unhandled enum values can point out a
// new type here. Unknown leaves the switch and takes the palette's secondary text colour.
QColor ChildRuleRow::tint(AppType type, const QPalette& palette) {
    switch (type) {
    case AppType::app: return childRowBlue;
    case AppType::helperApp: return childRowOrange;
    case AppType::xpcService: return childRowPurple;
    case AppType::appExtension: return childRowGreen;
    case AppType::cli: return childRowGray;
    case AppType::script: return childRowOrange;
    case AppType::package: return childRowPurple;
    case AppType::directory: return childRowTeal;
    case AppType::bundlePrefix: return childRowIndigo;
    case AppType::unknown: break;
    }
    return style::secondaryText(palette);
}

// Asks the file system at the moment of the call. The constructor calls it once, so a file that
// appears or goes later does not change a row already built.
bool ChildRuleRow::appPathExists(const AppRule& rule) {
    const auto path = rule.appPath();
    if (!path || path->empty()) return false;
    return platform::system::pathExists(*path);
}

// The rule is moved into the row, while parentRule, proxies and now are used during the build and
// not kept. parentRule matters to a locked row alone.
ChildRuleRow::ChildRuleRow(AppRule rule, AppRule parentRule, std::vector<OutboundDirectory::Entry> proxies, bool isLocked, Date now,
                           QWidget* parent)
    : QFrame(parent), rule_(std::move(rule)), locked_(isLocked) {
    setObjectName("ChildRuleRow");
    // Returning here leaves even name_ null, which is why nameText() checks it too.
    if (rule_.isDeleted()) return; // a row that outlives its rule for one update draws nothing
    // Named by its rule: a screen reader entering the row says whose switch and buttons follow.
    setAccessibleName(QString::fromStdString(rule_.displayName()));
    setAutoFillBackground(true);
    // Named by its role, so that the sheet follows a new look when it is polished again.
    setStyleSheet(QStringLiteral("#ChildRuleRow { background: palette(base); border-radius: 8px; }"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 8, 12, 8);
    layout->setSpacing(12);

    const QColor tinted = tint(rule_.appType(), palette());
    auto* icon = new QLabel(this);
    icon->setFixedSize(32, 32);
    icon->setAlignment(Qt::AlignCenter);
    icon->setPixmap(symbolIcon(AppTypeLabels::symbolName(rule_.appType())).pixmap(20, 20));
    // An alpha of 26 out of 255 is about a tenth: an app's blue becomes rgba(0,122,255,26), a
    // faint tile behind the symbol.
    icon->setStyleSheet(QStringLiteral("QLabel { background: rgba(%1,%2,%3,26); border-radius: 6px; }")
                            .arg(tinted.red()).arg(tinted.green()).arg(tinted.blue()));
    layout->addWidget(icon);

    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    name_ = new QLabel(QString::fromStdString(rule_.displayName()), this);
    QFont medium = style::body();
    medium.setWeight(QFont::Medium);
    name_->setFont(medium);
    texts->addWidget(name_);
    auto* identifier = new QLabel(QString::fromStdString(rule_.bundleID()), this);
    identifier->setFont(style::caption());
    style::followTextColor(*identifier, style::secondaryText);
    texts->addWidget(identifier);
    auto* third = new QHBoxLayout();
    third->setSpacing(6);
    auto* kind = new QLabel(AppTypeLabels::displayName(rule_.appType(), AppLanguage::currentChoice()), this);
    kind->setFont(style::footnote());
    style::followTextColor(*kind, style::tertiaryText);
    third->addWidget(kind);
    // A rule that has never matched has no time, so the line then holds the kind alone. The age is
    // worked out against the caller's now and does not advance while the row is shown.
    if (const auto last = rule_.lastMatchTime()) {
        auto* age = new QLabel(AppRule::relativeTimeText(*last, now, AppLanguage::currentChoice()), this);
        age->setFont(style::footnote());
        style::followTextColor(*age, style::secondaryText);
        third->addWidget(age);
    }
    third->addStretch(1);
    texts->addLayout(third);
    layout->addLayout(texts, 1);

    // Decided before the locked branch, so that locked rows offer the button as well.
    if (appPathExists(rule_)) {
        reveal_ = childRowButton("folder", this);
        reveal_->setToolTip(childRowText("Reveal in File Manager"));
        setAccessibleTexts(*reveal_, "Reveal in File Manager", "Opens the folder that holds this program.");
        connect(reveal_, &QToolButton::clicked, this, [this] {
            // The folder that holds the file; the file managers' own selection call is not everywhere.
            if (const auto path = rule_.appPath()) {
                // Opens the parent folder, not the file: for /opt/tool/bin/run it opens
                // /opt/tool/bin. Opening the file's own URL would ask the desktop to launch it or
                // open it in some program.
                QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(QString::fromStdString(*path)).absolutePath()));
            }
        });
        layout->addWidget(reveal_);
    }

    if (locked_) {
        // A locked row shows the parent's outbound; the child's own is not read on this path.
        const OutboundReference parentOutbound = parentRule.outboundReference();
        QString text = childRowText("Inherits: %1").arg(modeWord(parentOutbound));
        // The name follows when the parent's entry is found: "Inherits: Proxy → Office" for an
        // entry called Office, but plain "Inherits: Direct" for a direct parent.
        if (const auto name = entryName(parentOutbound, proxies)) text += QStringLiteral(" ") + childRowText("\u2192 %1").arg(QString::fromStdString(*name));
        // The padlock sits inside the pill, ahead of what is inherited.
        auto* pill = new QFrame(this);
        pill->setObjectName("inheritancePill");
        pill->setStyleSheet(QStringLiteral("#inheritancePill { background: rgba(128,128,128,30); border-radius: 6px; }"));
        auto* inside = new QHBoxLayout(pill);
        inside->setContentsMargins(10, 5, 10, 5);
        inside->setSpacing(6);
        lock_ = new QLabel(pill);
        lock_->setPixmap(symbolPixmap("lock.fill", style::secondaryText(palette()), 12));
        inside->addWidget(lock_);
        pill_ = new QLabel(text, pill);
        pill_->setFont(style::caption());
        style::followTextColor(*pill_, style::secondaryText);
        inside->addWidget(pill_);
        layout->addWidget(pill);
        // Needed on this path too, since the return skips the call at the end; the reveal button
        // is the one control a locked row can have.
        joinActions();
        return;
    }
    const OutboundReference outbound = rule_.outboundReference();
    switch_ = new QCheckBox(this);
    switch_->setChecked(rule_.isEnabled());
    // The switch only asks; it follows the rule once the list has saved it.
    connect(switch_, &QCheckBox::clicked, this, [this](bool on) {
        // The box has already flipped when clicked arrives, so it is put back first. For an
        // enabled rule, on is false, the box returns to checked and toggled(false) goes out.
        // setChecked does not emit clicked, so this does not call itself again.
        switch_->setChecked(rule_.isEnabled());
        emit toggled(on);
    });
    setAccessibleTexts(*switch_, "Enabled");
    layout->addWidget(switch_);
    auto* badge = new QHBoxLayout();
    badge->setSpacing(4);
    badge->addWidget(childRowDot(modeColor(outbound), this));
    mode_ = new QLabel(modeWord(outbound), this);
    mode_->setFont(style::caption());
    badge->addWidget(mode_);
    layout->addLayout(badge);
    // When the entry is gone from the list, the badge still says Proxy, entry_ stays null and
    // entryText() gives an empty string.
    if (const auto name = entryName(outbound, proxies)) {
        entry_ = new QLabel(QString::fromStdString(*name), this);
        entry_->setFont(style::caption());
        style::followTextColor(*entry_, style::secondaryText);
        layout->addWidget(entry_);
    }
    edit_ = childRowButton("gearshape", this);
    setAccessibleTexts(*edit_, "Edit", "Edits this child rule.");
    connect(edit_, &QToolButton::clicked, this, &ChildRuleRow::editRequested);
    layout->addWidget(edit_);
    delete_ = childRowButton("trash", this);
    // Red, a little lighter than full: the one control here that removes something.
    QColor deleteRed = childRowRed;
    deleteRed.setAlphaF(0.8);
    // Replaces the uncoloured icon that childRowButton has just set.
    delete_->setIcon(QIcon(symbolPixmap("trash", deleteRed, 12)));
    setAccessibleTexts(*delete_, "Delete", "Deletes this child rule.");
    connect(delete_, &QToolButton::clicked, this, &ChildRuleRow::deleteRequested);
    layout->addWidget(delete_);
    joinActions();
}

// The row's buttons answer the keys every row's actions answer; each shows its name as its tool tip.
void ChildRuleRow::joinActions() {
    std::vector<QAbstractButton*> buttons;
    // The order matches the layout, left to right. Controls that this row did not build are null
    // and are left out.
    for (QAbstractButton* button : std::initializer_list<QAbstractButton*>{reveal_, switch_, edit_, delete_}) {
        if (button == nullptr) continue;
        // An existing tool tip is kept, as the reveal button's is. The others take their
        // accessible name, so joinActions has to run after the accessible texts are set.
        if (button->toolTip().isEmpty()) button->setToolTip(button->accessibleName());
        buttons.push_back(button);
    }
    if (!buttons.empty()) new RowActionKeys(std::move(buttons), this);
}

// The four text accessors read what the labels show and give an empty string for a label this row
// did not build: modeText() is empty on a locked row, pillText() on an unlocked one.
QString ChildRuleRow::nameText() const { return name_ ? name_->text() : QString(); }
QString ChildRuleRow::modeText() const { return mode_ ? mode_->text() : QString(); }
QString ChildRuleRow::entryText() const { return entry_ ? entry_->text() : QString(); }
QString ChildRuleRow::pillText() const { return pill_ ? pill_->text() : QString(); }
bool ChildRuleRow::offersReveal() const { return reveal_ != nullptr; }

} // namespace muvelo
