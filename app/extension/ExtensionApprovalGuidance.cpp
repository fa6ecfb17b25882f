/*
 * Builds the approval guidance out of a state that stays fixed for the view's life: the
 * constructor stores it, build() makes the widgets, and a host with a new state needs a new view.
 * What changes within that life is the language, whether the missed-dialog help is offered and
 * whether it is open; each of these is kept in a field or looked up anew, and build() then
 * replaces the whole content. A timer started by the constructor makes the offer. The note at the
 * end needs no rebuild, since it sets its single text again.
 */
#include "app/extension/ExtensionApprovalGuidance.h"

#include "app/shell/AppLanguage.h"
#include "app/uikit/Cards.h"
#include "app/uikit/DeclaredLayout.h"
#include "app/uikit/OnboardingSymbols.h"
#include "app/uikit/Symbols.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace muvelo {

namespace {

// The language is the one chosen at the moment of the call, so a widget keeps its old words until
// it is built or set again.
QString approvalText(std::string_view key) { return AppLanguage::localizedForCurrentChoice(key); }

// On this desktop the approval is the desktop's authentication dialog, which asks for a password.
const std::vector<std::string>& approvalSteps() {
    // Kept in the source language, which is what steps() returns; stepsBox() translates each one
    // as it is shown. A static list can therefore outlast a change of language.
    static const std::vector<std::string> steps{
        "Look for the desktop's authentication dialog; it may be behind other windows.",
        "Check that it asks to install Muvelo's system extension.",
        "Enter your password and confirm.",
    };
    return steps;
}

const std::vector<std::string>& turnedOffSteps() {
    static const std::vector<std::string> steps{
        "Click \u201cI've Turned It On\u201d below.",
        "When the desktop's authentication dialog appears, enter your password and confirm.",
    };
    return steps;
}

// headerRow() asks this only for states that neither await approval nor are turned off. A kind
// without a case of its own gets the circling arrow.
std::string_view guidanceSymbol(const ExtensionState& state) {
    switch (state.kind()) {
    case ExtensionState::Case::error: return "exclamationmark.triangle";
    case ExtensionState::Case::needsUserAction: return "person.fill.questionmark";
    case ExtensionState::Case::notInstalled: return "xmark.circle";
    case ExtensionState::Case::installed: return "checkmark.circle";
    case ExtensionState::Case::running: return "checkmark.circle.fill";
    default: return "arrow.clockwise";
    }
}

// `scale` multiplies the point size the label starts with, so the guidance follows the desktop's
// font: 10 pt at 0.95 gives 9.5 pt. Without a colour the label keeps the palette it has.
QLabel* guidanceLabel(const QString& text, QWidget* parent, double scale, bool semibold, std::optional<QColor> color) {
    auto* label = new QLabel(text, parent);
    // The state's message may come from the system: never read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * scale);
    if (semibold) font.setWeight(QFont::DemiBold);
    label->setFont(font);
    if (color) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, *color);
        label->setPalette(palette);
    }
    return label;
}

const QColor guidanceOrange(0xFF, 0x95, 0x00);

// Explains the missing dialog by what the system said of the request. The default covers each
// status but the two named, so a status added later gets the advice about the authentication agent
// until it has its own case.
const char* missedDialogText(ExtensionApprovalStatus status) {
    switch (status) {
    case ExtensionApprovalStatus::awaitingApproval:
        return "Muvelo is already waiting for your answer, so no new dialog will appear. Follow the steps above to approve it.";
    case ExtensionApprovalStatus::notFound:
        return "This computer has no record of the request. Send it again, and if no dialog appears, log out, log back in and try "
               "once more.";
    default:
        return "The desktop shows no dialog when no authentication agent runs in your session. Make sure one runs, then send the "
               "request again.";
    }
}

} // namespace

ExtensionApprovalGuidanceView::ExtensionApprovalGuidanceView(ExtensionState state, ExtensionApprovalStatus approvalStatus,
                                                             std::chrono::milliseconds missedDialogHintDelay,
                                                             std::function<void()> onOpenSettings,
                                                             std::function<void()> onRetryInstall, QWidget* parent, MainActor actor)
    : QWidget(parent), state_(std::move(state)), approvalStatus_(approvalStatus), delay_(missedDialogHintDelay),
      onOpenSettings_(std::move(onOpenSettings)), onRetryInstall_(std::move(onRetryInstall)), actor_(actor),
      column_(new QVBoxLayout(this)) {
    setObjectName("extensionApprovalGuidance");
    setMaximumWidth(460);
    column_->setContentsMargins(0, 0, 0, 0);
    build();
    // Decided once, at construction: a view built for another state never starts the timer and so
    // never offers the help.
    if (isAwaitingApproval()) {
        // The wait may end after the view is gone. The task therefore holds a guarded pointer,
        // which turns null with the widget, and takes the clock by its own pointer rather than
        // through the view.
        QPointer<ExtensionApprovalGuidanceView> self(this);
        // Converted through a double so that fractions survive: 1500 ms becomes 1.5 s, not 1 s.
        const platform::runtime::Seconds delay(std::chrono::duration<double>(delay_).count());
        platform::runtime::Clock* clock = &actor_.clock();
        timer_ = platform::runtime::Task<void>::spawn(actor_.executor(), [self, delay, clock]() -> asio::awaitable<void> {
            const bool elapsed = co_await platform::runtime::sleepUnlessCancelled(delay, platform::runtime::ClockKind::continuous, *clock);
            // Both tests are needed: the sleep gives false when it was cancelled, and the view may
            // have been destroyed while it lasted.
            if (elapsed && self) self->offerMissedDialogHelp();
        });
    }
}

ExtensionApprovalGuidanceView::~ExtensionApprovalGuidanceView() {
    if (timer_) timer_->cancel();
}

// Either sign is enough: the state is pendingApproval itself, or another state that says of itself
// that it awaits approval.
bool ExtensionApprovalGuidanceView::isAwaitingApproval() const {
    return state_.is(ExtensionState::pendingApproval) || state_.isAwaitingApproval();
}

bool ExtensionApprovalGuidanceView::isTurnedOff() const { return state_.is(ExtensionState::disabled); }

bool ExtensionApprovalGuidanceView::showsMissedDialogHint() const { return showsMissedDialogHelp_ && isAwaitingApproval(); }

bool ExtensionApprovalGuidanceView::isMissedDialogHelpExpanded() const { return missedDialogHelpExpanded_; }

void ExtensionApprovalGuidanceView::setMissedDialogHelpExpanded(bool expanded) {
    // An unchanged value returns early, since a rebuild would replace all the widgets for nothing.
    if (expanded == missedDialogHelpExpanded_) return;
    missedDialogHelpExpanded_ = expanded;
    build();
}

void ExtensionApprovalGuidanceView::offerMissedDialogHelp() {
    if (showsMissedDialogHelp_) return;
    // Set before the rebuild, which reads it. It is never cleared, so the offer also stays through
    // later rebuilds, such as one for a new language.
    showsMissedDialogHelp_ = true;
    build();
}

void ExtensionApprovalGuidanceView::changeEvent(QEvent* event) {
    // The texts were translated when their widgets were made, so a new language needs new widgets.
    // Whether the help is offered and open lives in fields and carries over.
    if (event->type() == QEvent::LanguageChange) build();
    QWidget::changeEvent(event);
}

void ExtensionApprovalGuidanceView::build() {
    // removeWidget only takes the old content out of the layout; it stays a child of the view and
    // would be painted until the event loop deletes it, hence the hide. Deletion is deferred
    // because a rebuild may begin while an event of one of the old widgets is still being handled.
    if (content_) {
        column_->removeWidget(content_);
        content_->hide();
        content_->deleteLater();
    }
    content_ = new QWidget(this);
    QVBoxLayout* column = ui::columnOn(content_, {}, {ui::flush, 12});
    column_->addWidget(content_);
    column->addLayout(headerRow());
    const bool awaiting = isAwaitingApproval();
    // Neither approval nor turning on is asked for here, so the header and the state's name are
    // all there is, and steps() is empty.
    if (!awaiting && !isTurnedOff()) {
        steps_.clear();
        QLabel* name = guidanceLabel(approvalText(state_.displayName()), content_, 0.95, false, palette().color(QPalette::PlaceholderText));
        name->setAlignment(Qt::AlignCenter);
        column->addWidget(name);
        return;
    }
    // Filled before stepsBox() is called, which reads steps_ for its rows.
    steps_ = awaiting ? approvalSteps() : turnedOffSteps();
    ui::append(*column, {stepsBox(), buttonRow()});
    if (awaiting && showsMissedDialogHelp_) column->addWidget(missedDialogHelp());
}

// The state's mark and title: a busy bar while awaiting the approval, else the state's symbol.
QHBoxLayout* ExtensionApprovalGuidanceView::headerRow() {
    const bool off = isTurnedOff();
    QWidget* mark = nullptr;
    Qt::Alignment markAlignment;
    QLabel* title = nullptr;
    if (isAwaitingApproval()) {
        auto* busy = new QProgressBar(content_);
        // An empty range makes Qt draw a moving busy bar instead of a share done; how long the
        // user takes can't be measured.
        busy->setRange(0, 0);
        busy->setTextVisible(false);
        busy->setFixedSize(36, 8);
        mark = busy;
        markAlignment = Qt::AlignVCenter;
        title = guidanceLabel(approvalText("Waiting for your approval\u2026"), content_, 0.95, true, guidanceOrange);
        // guidanceLabel turns wrapping on. Between the two stretches of the row this short title
        // could then be squeezed onto two lines.
        title->setWordWrap(false);
    } else if (off) {
        mark = symbolLabel(onboardingSymbolName("switch.2"), guidanceOrange, 16, content_);
        title = guidanceLabel(approvalText("The system extension is turned off. Turn it back on to continue."), content_, 0.95, true,
                              guidanceOrange);
    } else {
        mark = symbolLabel(onboardingSymbolName(guidanceSymbol(state_)), guidanceOrange, 18, content_);
        title = guidanceLabel(approvalText(state_.displayName()), content_, 1.05, true, guidanceOrange);
    }
    title->setObjectName("guidanceTitle");
    // A long turned-off sentence takes the row; the short headers sit in its middle.
    if (off) return ui::row({mark, ui::grow(title)}, {.spacing = 10});
    return ui::row({ui::stretch(), ui::aligned(mark, markAlignment), title, ui::stretch()}, {.spacing = 10});
}

// The steps, each after its numbered badge.
QFrame* ExtensionApprovalGuidanceView::stepsBox() {
    auto* box = new QFrame(content_);
    box->setObjectName("guidanceSteps");
    box->setFrameShape(QFrame::StyledPanel);
    box->setAutoFillBackground(true);
    QPalette boxPalette = box->palette();
    // The automatic fill paints with the Window role, so the Base colour is put there to set the
    // box off from the view around it.
    boxPalette.setColor(QPalette::Window, boxPalette.color(QPalette::Base));
    box->setPalette(boxPalette);
    QVBoxLayout* list = ui::columnOn(box, {}, {QMargins(12, 12, 12, 12), 8});
    for (std::size_t index = 0; index < steps_.size(); ++index) {
        auto* badge = new QLabel(QString::number(index + 1), box);
        badge->setFixedSize(18, 18);
        badge->setAlignment(Qt::AlignCenter);
        // The radius is half of the badge's fixed 18 pixels, which makes it a circle; change the
        // two together. The highlight colour is read when the box is built.
        badge->setStyleSheet(QStringLiteral("background: %1; color: white; border-radius: 9px; font-weight: bold; font-size: 11px;")
                                 .arg(palette().color(QPalette::Highlight).name()));
        list->addLayout(ui::row({ui::aligned(badge, Qt::AlignTop), ui::grow(guidanceLabel(approvalText(steps_[index]), box, 0.95, false, std::nullopt))},
                                {.spacing = 10}));
    }
    return box;
}

// "Open Settings" where the desktop has a page for it, then the button that reports the approval.
QHBoxLayout* ExtensionApprovalGuidanceView::buttonRow() {
    // This stretch and the one appended last keep the buttons in the middle, whether there is one
    // or two.
    QHBoxLayout* buttons = ui::row({ui::stretch()}, {.spacing = 10});
    if (onOpenSettings_) {
        auto* open = new QPushButton(approvalText("Open Settings"), content_);
        open->setObjectName("openSettings");
        open->setDefault(true);
        // Needs no check for an empty action, as the button exists only when there is one. The
        // retry action below may be empty: its button is shown all the same, and a click then does
        // nothing.
        connect(open, &QPushButton::clicked, this, [this] { onOpenSettings_(); });
        buttons->addWidget(open);
    }
    auto* approved = new QPushButton(approvalText(isTurnedOff() ? "I've Turned It On" : "I've Approved It"), content_);
    approved->setObjectName("approved");
    connect(approved, &QPushButton::clicked, this, [this] {
        if (onRetryInstall_) onRetryInstall_();
    });
    ui::append(*buttons, {approved, ui::stretch()});
    return buttons;
}

// "Didn't see a dialog?", and while it is open what the approval's status tells of the missing dialog.
QWidget* ExtensionApprovalGuidanceView::missedDialogHelp() {
    auto* help = new QWidget(content_);
    help->setObjectName("missedDialogHelp");
    auto* disclosure = new DisclosureHeader("Didn't see a dialog?", nullptr, help);
    disclosure->setObjectName("missedDialogDisclosure");
    // Set before the signal is connected, so that restoring the open state during a rebuild isn't
    // taken for a click and doesn't ask for another rebuild.
    disclosure->setExpanded(missedDialogHelpExpanded_);
    connect(disclosure, &DisclosureHeader::expandedChanged, this, [this](bool expanded) {
        // Opening or closing rebuilds the content, and this disclosure with it. Queued, the
        // rebuild starts only after the disclosure has returned from its own signal; with the view
        // as context, the call is dropped if the view goes first.
        QMetaObject::invokeMethod(this, [this, expanded] { setMissedDialogHelpExpanded(expanded); }, Qt::QueuedConnection);
    });
    QVBoxLayout* column = ui::columnOn(help, {disclosure}, {QMargins(4, 0, 4, 0), 0});
    if (!missedDialogHelpExpanded_) return help;
    QLabel* explanation =
        guidanceLabel(approvalText(missedDialogText(approvalStatus_)), help, 0.85, false, palette().color(QPalette::PlaceholderText));
    explanation->setObjectName("missedDialogText");
    ui::append(*column, {ui::space(6), explanation});
    // Only a request the system has no record of is worth sending again from here. The button runs
    // the same retry action as the one that reports the approval.
    if (approvalStatus_ == ExtensionApprovalStatus::notFound) {
        auto* again = new QPushButton(approvalText("Request Approval Again"), help);
        again->setObjectName("requestAgain");
        again->setFlat(true);
        connect(again, &QPushButton::clicked, this, [this] {
            if (onRetryInstall_) onRetryInstall_();
        });
        ui::append(*column, {ui::space(2), ui::aligned(again, Qt::AlignLeft)});
    }
    return help;
}

ExtensionApprovalPreflightNote::ExtensionApprovalPreflightNote(QWidget* parent) : QWidget(parent), text_(new QLabel(this)) {
    setObjectName("extensionApprovalPreflightNote");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    row->addWidget(symbolLabel(onboardingSymbolName("exclamationmark.circle.fill"), guidanceOrange, 14, this), 0,
                   Qt::AlignTop);
    text_->setWordWrap(true);
    text_->setTextFormat(Qt::PlainText);
    QPalette palette = text_->palette();
    // Gives the text the muted placeholder colour but leaves it an ordinary label, drawn with the
    // WindowText role.
    palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    text_->setPalette(palette);
    row->addWidget(text_, 1);
    retranslate();
}

void ExtensionApprovalPreflightNote::changeEvent(QEvent* event) {
    // The constructor calls the same method for the first text, so the wording stands in one
    // place.
    if (event->type() == QEvent::LanguageChange) retranslate();
    QWidget::changeEvent(event);
}

void ExtensionApprovalPreflightNote::retranslate() {
    text_->setText(approvalText("When the desktop asks for your password, enter it to let Muvelo install its system extension."));
}

} // namespace muvelo
