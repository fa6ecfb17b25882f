/*
 * Shows what to do about a system extension that is unapproved or turned off, plus a short note
 * for the time before the install. The state and approval status are fixed at construction, so a
 * changed state needs a new view; afterwards the code here alters the view on the hint timer and
 * on a language change. Texts are set in retranslate(), which runs at the end of each constructor
 * and again when the language changes.
 */
#include "app/onboarding/ExtensionApprovalGuidance.h"

#include "app/shell/AppLanguage.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace muvelo {

namespace {

QString approvalText(std::string_view key) { return AppLanguage::localizedForCurrentChoice(key); }

} // namespace

ExtensionApprovalGuidanceView::ExtensionApprovalGuidanceView(ExtensionState state, ExtensionApprovalStatus approvalStatus,
                                                             std::chrono::milliseconds missedDialogHintDelay,
                                                             std::function<void()> onOpenSettings,
                                                             std::function<void()> onRetryInstall, QWidget* parent)
    : QWidget(parent), state_(std::move(state)), approvalStatus_(approvalStatus), status_(new QLabel(this)),
      hint_(new QLabel(this)), openSettings_(new QPushButton(this)), retry_(new QPushButton(this)),
      hintTimer_(new QTimer(this)) {
    setObjectName("extensionApprovalGuidance");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    // The state's message may come from the system: never read as markup.
    status_->setTextFormat(Qt::PlainText);
    status_->setWordWrap(true);
    status_->setAlignment(Qt::AlignCenter);
    hint_->setTextFormat(Qt::PlainText);
    hint_->setWordWrap(true);
    hint_->setAlignment(Qt::AlignCenter);
    hint_->setVisible(false);
    column->addWidget(status_);
    column->addWidget(hint_);
    auto* row = new QHBoxLayout();
    row->addStretch(1);
    row->addWidget(openSettings_);
    row->addWidget(retry_);
    row->addStretch(1);
    column->addLayout(row);
    // The callback moves into the connection and lives as long as it does. An empty one makes the
    // button do nothing.
    connect(openSettings_, &QPushButton::clicked, this, [action = std::move(onOpenSettings)] {
        if (action) action();
    });
    connect(retry_, &QPushButton::clicked, this, [action = std::move(onRetryInstall)] {
        if (action) action();
    });
    hintTimer_->setSingleShot(true);
    connect(hintTimer_, &QTimer::timeout, this, [this] { hint_->setVisible(true); });
    // The hint is about a prompt that did not appear, so the timer starts just for the states that
    // wait for one. In other states the hint stays hidden.
    if (state_.isAwaitingApproval() || state_.is(ExtensionState::pendingApproval)) hintTimer_->start(missedDialogHintDelay);
    retranslate();
}

// isHidden() tells whether the hint itself was hidden, so the answer holds even while the window
// is not on screen; isVisible() would be false then.
bool ExtensionApprovalGuidanceView::showsMissedDialogHint() const { return !hint_->isHidden(); }

void ExtensionApprovalGuidanceView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QWidget::changeEvent(event);
}

// The order of the tests matters: turned off wins, whether the state or the approval status says
// so, then a needed user action with its own message, and what remains reads as waiting for
// approval. The hint gets its text while still hidden, so the timer only has to show it.
void ExtensionApprovalGuidanceView::retranslate() {
    if (state_.is(ExtensionState::disabled) || approvalStatus_ == ExtensionApprovalStatus::disabled)
        status_->setText(approvalText("The Muvelo extension is turned off."));
    else if (state_.is(ExtensionState::Case::needsUserAction) && !state_.isAwaitingApproval())
        status_->setText(QString::fromStdString(state_.message()));
    else
        status_->setText(approvalText("The Muvelo extension is waiting for your approval."));
    hint_->setText(approvalText("No prompt appeared? Try the installation again."));
    openSettings_->setText(approvalText("Open Settings"));
    retry_->setText(approvalText("Try Again"));
}

ExtensionApprovalPreflightNote::ExtensionApprovalPreflightNote(QWidget* parent) : QWidget(parent), text_(new QLabel(this)) {
    setObjectName("extensionApprovalPreflightNote");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    text_->setWordWrap(true);
    text_->setAlignment(Qt::AlignCenter);
    column->addWidget(text_);
    retranslate();
}

void ExtensionApprovalPreflightNote::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QWidget::changeEvent(event);
}

void ExtensionApprovalPreflightNote::retranslate() {
    text_->setText(approvalText("Installing the system extension asks for an administrator's password."));
}

} // namespace muvelo
