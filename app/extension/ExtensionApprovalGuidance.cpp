#include "app/extension/ExtensionApprovalGuidance.h"

#include "app/shell/AppLanguage.h"
#include "app/uikit/Cards.h"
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

QString approvalText(std::string_view key) { return AppLanguage::localizedForCurrentChoice(key); }

// On this desktop the approval is the desktop's authentication dialog, which asks for a password.
const std::vector<std::string>& approvalSteps() {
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
    if (isAwaitingApproval()) {
        QPointer<ExtensionApprovalGuidanceView> self(this);
        const platform::runtime::Seconds delay(std::chrono::duration<double>(delay_).count());
        platform::runtime::Clock* clock = &actor_.clock();
        timer_ = platform::runtime::Task<void>::spawn(actor_.executor(), [self, delay, clock]() -> asio::awaitable<void> {
            const bool elapsed = co_await platform::runtime::sleepUnlessCancelled(delay, platform::runtime::ClockKind::continuous, *clock);
            if (elapsed && self) self->offerMissedDialogHelp();
        });
    }
}

ExtensionApprovalGuidanceView::~ExtensionApprovalGuidanceView() {
    if (timer_) timer_->cancel();
}

bool ExtensionApprovalGuidanceView::isAwaitingApproval() const {
    return state_.is(ExtensionState::pendingApproval) || state_.isAwaitingApproval();
}

bool ExtensionApprovalGuidanceView::isTurnedOff() const { return state_.is(ExtensionState::disabled); }

bool ExtensionApprovalGuidanceView::showsMissedDialogHint() const { return showsMissedDialogHelp_ && isAwaitingApproval(); }

bool ExtensionApprovalGuidanceView::isMissedDialogHelpExpanded() const { return missedDialogHelpExpanded_; }

void ExtensionApprovalGuidanceView::setMissedDialogHelpExpanded(bool expanded) {
    if (expanded == missedDialogHelpExpanded_) return;
    missedDialogHelpExpanded_ = expanded;
    build();
}

void ExtensionApprovalGuidanceView::offerMissedDialogHelp() {
    if (showsMissedDialogHelp_) return;
    showsMissedDialogHelp_ = true;
    build();
}

void ExtensionApprovalGuidanceView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) build();
    QWidget::changeEvent(event);
}

void ExtensionApprovalGuidanceView::build() {
    if (content_) {
        column_->removeWidget(content_);
        content_->hide();
        content_->deleteLater();
    }
    content_ = new QWidget(this);
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column_->addWidget(content_);

    auto* header = new QHBoxLayout();
    header->setSpacing(10);
    const bool awaiting = isAwaitingApproval();
    const bool off = isTurnedOff();
    // A long turned-off sentence takes the row; the short headers sit in its middle.
    if (!off) header->addStretch(1);
    QLabel* title = nullptr;
    if (awaiting) {
        auto* busy = new QProgressBar(content_);
        busy->setRange(0, 0);
        busy->setTextVisible(false);
        busy->setFixedSize(36, 8);
        header->addWidget(busy, 0, Qt::AlignVCenter);
        title = guidanceLabel(approvalText("Waiting for your approval\u2026"), content_, 0.95, true, guidanceOrange);
        title->setWordWrap(false);
    } else if (off) {
        header->addWidget(symbolLabel(onboardingSymbolName("switch.2"), guidanceOrange, 16, content_));
        title = guidanceLabel(approvalText("The system extension is turned off. Turn it back on to continue."), content_, 0.95, true,
                              guidanceOrange);
    } else {
        header->addWidget(symbolLabel(onboardingSymbolName(guidanceSymbol(state_)), guidanceOrange, 18, content_));
        title = guidanceLabel(approvalText(state_.displayName()), content_, 1.05, true, guidanceOrange);
    }
    title->setObjectName("guidanceTitle");
    header->addWidget(title, off ? 1 : 0);
    if (!off) header->addStretch(1);
    column->addLayout(header);

    if (!awaiting && !off) {
        steps_.clear();
        QLabel* name = guidanceLabel(approvalText(state_.displayName()), content_, 0.95, false, palette().color(QPalette::PlaceholderText));
        name->setAlignment(Qt::AlignCenter);
        column->addWidget(name);
        return;
    }

    steps_ = awaiting ? approvalSteps() : turnedOffSteps();
    auto* box = new QFrame(content_);
    box->setObjectName("guidanceSteps");
    box->setFrameShape(QFrame::StyledPanel);
    box->setAutoFillBackground(true);
    QPalette boxPalette = box->palette();
    boxPalette.setColor(QPalette::Window, boxPalette.color(QPalette::Base));
    box->setPalette(boxPalette);
    auto* list = new QVBoxLayout(box);
    list->setContentsMargins(12, 12, 12, 12);
    list->setSpacing(8);
    for (std::size_t index = 0; index < steps_.size(); ++index) {
        auto* row = new QHBoxLayout();
        row->setSpacing(10);
        auto* badge = new QLabel(QString::number(index + 1), box);
        badge->setFixedSize(18, 18);
        badge->setAlignment(Qt::AlignCenter);
        badge->setStyleSheet(QStringLiteral("background: %1; color: white; border-radius: 9px; font-weight: bold; font-size: 11px;")
                                 .arg(palette().color(QPalette::Highlight).name()));
        row->addWidget(badge, 0, Qt::AlignTop);
        row->addWidget(guidanceLabel(approvalText(steps_[index]), box, 0.95, false, std::nullopt), 1);
        list->addLayout(row);
    }
    column->addWidget(box);

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(10);
    buttons->addStretch(1);
    if (onOpenSettings_) {
        auto* open = new QPushButton(approvalText("Open Settings"), content_);
        open->setObjectName("openSettings");
        open->setDefault(true);
        connect(open, &QPushButton::clicked, this, [this] { onOpenSettings_(); });
        buttons->addWidget(open);
    }
    auto* approved = new QPushButton(approvalText(off ? "I've Turned It On" : "I've Approved It"), content_);
    approved->setObjectName("approved");
    connect(approved, &QPushButton::clicked, this, [this] {
        if (onRetryInstall_) onRetryInstall_();
    });
    buttons->addWidget(approved);
    buttons->addStretch(1);
    column->addLayout(buttons);

    if (!awaiting || !showsMissedDialogHelp_) return;
    auto* help = new QWidget(content_);
    help->setObjectName("missedDialogHelp");
    auto* helpColumn = new QVBoxLayout(help);
    helpColumn->setContentsMargins(4, 0, 4, 0);
    helpColumn->setSpacing(0);
    auto* disclosure = new DisclosureHeader("Didn't see a dialog?", nullptr, help);
    disclosure->setObjectName("missedDialogDisclosure");
    disclosure->setExpanded(missedDialogHelpExpanded_);
    connect(disclosure, &DisclosureHeader::expandedChanged, this, [this](bool expanded) {
        QMetaObject::invokeMethod(this, [this, expanded] { setMissedDialogHelpExpanded(expanded); }, Qt::QueuedConnection);
    });
    helpColumn->addWidget(disclosure);
    if (missedDialogHelpExpanded_) {
        helpColumn->addSpacing(6);
        const QColor secondary = palette().color(QPalette::PlaceholderText);
        const char* text = nullptr;
        switch (approvalStatus_) {
        case ExtensionApprovalStatus::awaitingApproval:
            text = "Muvelo is already waiting for your answer, so no new dialog will appear. Follow the steps above to approve it.";
            break;
        case ExtensionApprovalStatus::notFound:
            text = "This computer has no record of the request. Send it again, and if no dialog appears, log out, log back in "
                   "and try once more.";
            break;
        default:
            text = "The desktop shows no dialog when no authentication agent runs in your session. Make sure one runs, then "
                   "send the request again.";
            break;
        }
        QLabel* explanation = guidanceLabel(approvalText(text), help, 0.85, false, secondary);
        explanation->setObjectName("missedDialogText");
        helpColumn->addWidget(explanation);
        if (approvalStatus_ == ExtensionApprovalStatus::notFound) {
            helpColumn->addSpacing(2);
            auto* again = new QPushButton(approvalText("Request Approval Again"), help);
            again->setObjectName("requestAgain");
            again->setFlat(true);
            connect(again, &QPushButton::clicked, this, [this] {
                if (onRetryInstall_) onRetryInstall_();
            });
            helpColumn->addWidget(again, 0, Qt::AlignLeft);
        }
    }
    column->addWidget(help);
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
    palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    text_->setPalette(palette);
    row->addWidget(text_, 1);
    retranslate();
}

void ExtensionApprovalPreflightNote::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QWidget::changeEvent(event);
}

void ExtensionApprovalPreflightNote::retranslate() {
    text_->setText(approvalText("When the desktop asks for your password, enter it to let Muvelo install its system extension."));
}

} // namespace muvelo
