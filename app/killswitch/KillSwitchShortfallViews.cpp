/*
 * Builds the widgets that warn about a kill switch shortfall and passes a press on their button to
 * a callback. A cause selects the sentence, the button label and the card line, and small local
 * helpers turn these into labels, glyphs and buttons shared by the card, the warning and the
 * popover's explanation. The mark opens that explanation in a popover and drops it again on a
 * second press, on the fix, or when the popover closes itself. The card host rereads the
 * coordinator on its signals and replaces its card when the cause changes.
 */
#include "app/killswitch/KillSwitchShortfallViews.h"

#include "app/killswitch/KillSwitchShortfallAnnouncer.h"

#include "app/shell/AppLanguage.h"
#include "app/uikit/HelpGlyph.h"
#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace muvelo {

namespace {

// Looks the text up in the language chosen at the time of the call. A label keeps the result, so
// following a later language change takes another call.
QString shortfallText(std::string_view key) { return AppLanguage::localizedForCurrentChoice(key); }

// The parent is also the context of the click connection, so it must not be null, and the callback
// goes when the parent does. An empty `onFix` leaves a button that does nothing when pressed.
QPushButton* shortfallFixButton(KillSwitchShortfall::Cause cause, std::function<void()> onFix, QWidget* parent) {
    auto* fix = new QPushButton(shortfallText(killSwitchShortfallFixLabel(cause)), parent);
    fix->setObjectName("killSwitchShortfallFix");
    // A small control, in the callout's size.
    fix->setFont(style::callout());
    fix->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    QObject::connect(fix, &QPushButton::clicked, parent, [onFix = std::move(onFix)] {
        if (onFix) onFix();
    });
    return fix;
}

const QColor shortfallOrange(255, 149, 0);

// The orange warning triangle at the size of the text beside it, not the desktop's own warning sign.
QLabel* shortfallWarningGlyph(QWidget* parent, const QFont& font) {
    // The ascent gives the side, but never under 8: an ascent of 6 gives 8, one of 11 gives 11.
    auto* glyph = symbolLabel("exclamationmark.triangle.fill", shortfallOrange, std::max(8, QFontMetrics(font).ascent()), parent);
    glyph->setObjectName("killSwitchShortfallGlyph");
    glyph->setProperty("symbol", QStringLiteral("exclamationmark.triangle.fill"));
    return glyph;
}

QLabel* shortfallLabel(QWidget* parent, const QString& text, const char* name) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    // Plain text keeps Qt from guessing at rich text, so a translation with angle brackets shows
    // as written.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

} // namespace

// The returned text doubles as the lookup key in shortfallText, so a change of wording here
// changes the key too. The empty string after the switch is reached only by a value outside the
// listed causes.
const char* killSwitchShortfallSentence(KillSwitchShortfall::Cause cause) {
    switch (cause) {
    case KillSwitchShortfall::Cause::filterOff:
        return "The content filter is turned off: while the proxy is not running, this app can still connect.";
    case KillSwitchShortfall::Cause::filterMissing:
        return "The content filter is not installed: while the proxy is not running, this app can still connect.";
    case KillSwitchShortfall::Cause::unanswered:
        return "MuveloCore is not answering: nothing confirms that the content filter holds this app while the proxy is "
               "not running.";
    }
    return "";
}

const char* killSwitchShortfallFixLabel(KillSwitchShortfall::Cause cause) {
    switch (cause) {
    case KillSwitchShortfall::Cause::filterOff: return "Re-enable";
    case KillSwitchShortfall::Cause::filterMissing: return "Install";
    case KillSwitchShortfall::Cause::unanswered: return "Try Again";
    }
    return "";
}

// filterOff and filterMissing share one line here; on the card, the button label ("Re-enable" or
// "Install") is what tells the user which step follows.
const char* killSwitchShortfallCardText(KillSwitchShortfall::Cause cause) {
    return cause == KillSwitchShortfall::Cause::unanswered
               ? "MuveloCore is not answering, so nothing confirms that the content filter holds apps with Kill Switch on."
               : "Enable the system content filter to use Kill Switch.";
}

KillSwitchShortfallCard::KillSwitchShortfallCard(KillSwitchShortfall shortfall, std::function<void()> onFix, QWidget* parent)
    : QFrame(parent) {
    setObjectName("killSwitchShortfallCard");
    // The selectors go by object name because a style sheet also reaches child widgets, and QLabel
    // is a QFrame: a plain QFrame rule would draw the border around the texts as well. The names
    // set on the card and the tile must match these.
    setStyleSheet("#killSwitchShortfallCard { background: palette(base); border: 1px solid rgba(255, 149, 0, 0.2);"
                  " border-radius: 12px; }"
                  "#killSwitchShortfallTile { background: rgba(255, 149, 0, 0.12); border-radius: 10px; border: none; }");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 16, 16, 16);
    row->setSpacing(14);
    auto* tile = new QFrame(this);
    tile->setObjectName("killSwitchShortfallTile");
    tile->setFixedSize(40, 40);
    auto* tileLayout = new QVBoxLayout(tile);
    tileLayout->setContentsMargins(0, 0, 0, 0);
    auto* shield = symbolLabel("shield.slash.fill", QColor(255, 149, 0), 18, tile);
    shield->setObjectName("killSwitchShortfallSymbol");
    shield->setProperty("symbol", QStringLiteral("shield.slash.fill"));
    tileLayout->addWidget(shield, 0, Qt::AlignCenter);
    row->addWidget(tile);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    auto* title = shortfallLabel(this, shortfallText(killSwitchShortfallTitle(shortfall.cause)), "killSwitchShortfallTitle");
    QFont medium = style::callout();
    medium.setWeight(QFont::Medium);
    title->setFont(medium);
    texts->addWidget(title);
    auto* subtitle = shortfallLabel(this, shortfallText(killSwitchShortfallCardText(shortfall.cause)), "killSwitchShortfallSubtitle");
    subtitle->setFont(style::caption());
    style::followTextColor(*subtitle, style::secondaryText);
    texts->addWidget(subtitle);
    // The stretch gives spare width to the texts, while the tile and the button keep their fixed
    // sizes.
    row->addLayout(texts, 1);
    row->addSpacing(12);
    auto* fix = shortfallFixButton(shortfall.cause, std::move(onFix), this);
    fix->setStyleSheet("QPushButton { background: #ff9500; color: white; border-radius: 5px; padding: 3px 10px; }");
    row->addWidget(fix);
}

KillSwitchShortfallWarning::KillSwitchShortfallWarning(KillSwitchShortfall::Cause cause, std::function<void()> onFix,
                                                       QWidget* parent)
    : QWidget(parent), cause_(cause) {
    setObjectName("killSwitchShortfallWarning");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    auto* line = new QHBoxLayout();
    line->setSpacing(4);
    const QFont caption = style::caption();
    // As tall as the caption's ascent and at the sentence's top: its foot stands on the first line's baseline.
    line->addWidget(shortfallWarningGlyph(this, caption), 0, Qt::AlignTop);
    sentence_ = shortfallLabel(this, shortfallText(killSwitchShortfallSentence(cause)), "killSwitchShortfallSentence");
    sentence_->setFont(caption);
    style::followTextColor(*sentence_, style::secondaryText);
    line->addWidget(sentence_, 1);
    row->addLayout(line, 1);
    row->addSpacing(12);
    fix_ = shortfallFixButton(cause, std::move(onFix), this);
    row->addWidget(fix_);
}

void KillSwitchShortfallWarning::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QWidget::changeEvent(event);
}

// Works from the kept cause, since the labels hold only translated text, from which the key cannot
// be recovered.
void KillSwitchShortfallWarning::retranslate() {
    sentence_->setText(shortfallText(killSwitchShortfallSentence(cause_)));
    fix_->setText(shortfallText(killSwitchShortfallFixLabel(cause_)));
}

KillSwitchShortfallExplanation::KillSwitchShortfallExplanation(KillSwitchShortfall::Cause cause, std::function<void()> onFix,
                                                               QWidget* parent)
    : QWidget(parent) {
    setObjectName("killSwitchShortfallExplanation");
    setFixedWidth(260);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(10);
    auto* sentence = shortfallLabel(this, shortfallText(killSwitchShortfallSentence(cause)), "killSwitchShortfallSentence");
    sentence->setFont(style::callout());
    // A popover's size comes from its hint, which a wrapped label gives for one line only.
    sentence->setFixedWidth(260 - 24);
    // 260 less the two margins of 12 leaves 236 for the text. The height is measured at that width
    // and with the font set above, so the font has to be set first; a change to the margins or the
    // width must be made in each of these places.
    sentence->setMinimumHeight(sentence->heightForWidth(260 - 24));
    column->addWidget(sentence);
    column->addWidget(shortfallFixButton(cause, std::move(onFix), this), 0, Qt::AlignLeft);
}

KillSwitchShortfallMark::KillSwitchShortfallMark(KillSwitchShortfall::Cause cause, std::function<void()> onFix, QWidget* parent)
    : QToolButton(parent), cause_(cause), onFix_(std::move(onFix)) {
    setObjectName("killSwitchShortfallMark");
    setAutoRaise(true);
    // Tab reaches the mark, but a click does not move the keyboard focus to it.
    setFocusPolicy(Qt::TabFocus);
    const int side = std::max(8, QFontMetrics(style::caption()).ascent());
    setIcon(QIcon(symbolPixmap("exclamationmark.triangle.fill", shortfallOrange, side)));
    setIconSize(QSize(side, side));
    setAccessibleName(shortfallText(killSwitchShortfallTitle(cause)));
    connect(this, &QToolButton::clicked, this, [this] { setPresented(!isPresented()); });
}

KillSwitchShortfallMark::~KillSwitchShortfallMark() {
    // The popover is created without the mark as its parent, so Qt's child cleanup does not cover
    // it and it is released here. The QPointer is null if it has already gone.
    if (popover_) popover_->deleteLater();
}

void KillSwitchShortfallMark::setPresented(bool presented) {
    if (presented == isPresented()) return;
    if (!presented) {
        // popover_ is cleared before close(), so that the closed handler below finds nothing to do
        // and isPresented() is already false for whoever listens. The local pointer keeps the
        // popover reachable for the two calls that follow.
        HelpPopover* open = popover_;
        popover_ = nullptr;
        open->close();
        open->deleteLater();
        return;
    }
    // The button pressed here sits inside the popover that setPresented(false) drops. That is why
    // the popover goes by deleteLater: a direct delete would destroy the button while its click is
    // still being delivered.
    auto* content = new KillSwitchShortfallExplanation(cause_, [this] {
        setPresented(false);
        if (onFix_) onFix_();
    });
    popover_ = new HelpPopover(content);
    // Covers a popover that closes other than through setPresented: without it the mark would
    // still count as presented, and the next press would close instead of open.
    connect(popover_, &HelpPopover::closed, this, [this] {
        if (popover_) {
            popover_->deleteLater();
            popover_ = nullptr;
        }
    });
    popover_->presentAt(QRect(mapToGlobal(QPoint(0, 0)), size()));
}

KillSwitchShortfallCardHost::KillSwitchShortfallCardHost(KillSwitchCoordinator& coordinator, std::function<void()> onFix,
                                                         QWidget* parent)
    : QWidget(parent), coordinator_(coordinator), onFix_(std::move(onFix)) {
    setObjectName("killSwitchShortfallCardHost");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    connect(&coordinator, &KillSwitchCoordinator::stateChanged, this, [this] { refresh(); });
    connect(&coordinator, &KillSwitchCoordinator::filterChanged, this, [this] { refresh(); });
    connect(&coordinator, &KillSwitchCoordinator::wantedAppCountChanged, this, [this] { refresh(); });
    // The signals report only later changes, so the state at construction is read here.
    refresh();
}

// Brings the card in line with the coordinator and can be called at any time. With filterOff
// shown, a new count keeps the card; a change to filterMissing replaces it; no shortfall removes
// it and hides the host.
void KillSwitchShortfallCardHost::refresh() {
    const std::optional<KillSwitchShortfall> now = coordinator_.shortfall();
    // The card does not show the count: only a new cause makes a new card.
    const bool same = now && shown_ && now->cause == shown_->cause;
    // Stored after the comparison above, which needs the previous value, and stored even when the
    // card stays, so that shown() has the current count.
    shown_ = now;
    if (!same && card_) {
        // Hiding takes the old card out of the layout at once; the deletion waits for the event
        // loop, in case this runs from the card's own button.
        card_->hide();
        card_->deleteLater();
        card_ = nullptr;
    }
    if (now && !card_) {
        // The filter's sheet cannot fix a silent MuveloCore; a read of the filter asks it again (and brings
        // back one the app started).
        const bool unanswered = now->cause == KillSwitchShortfall::Cause::unanswered;
        // The choice of fix is captured by value and stays right for the card's whole life,
        // because another cause gets another card.
        card_ = new KillSwitchShortfallCard(*now, [this, unanswered] {
            if (unanswered) (void)coordinator_.reloadFilter();
            else if (onFix_) onFix_();
        }, this);
        layout()->addWidget(card_);
        card_->show();
    }
    setVisible(now.has_value());
}

HelpGlyph* makeKillSwitchRuleHelp(QWidget* parent) {
    return HelpGlyph::explaining(
        "Once enabled, this app is blocked from accessing the network when the Muvelo proxy is not running or the proxy "
        "server connection fails. Kill Switch is enforced by the system content filter and remains active after you quit "
        "Muvelo or restart this computer. Connections to loopback addresses (127.0.0.1, ::1) are not subject to Kill Switch.",
        parent);
}

} // namespace muvelo
