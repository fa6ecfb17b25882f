/*
 * Builds a two-page dialog and keeps it in step with the model. refresh() runs on each change
 * signal of the model or the enablement, picks the page by readiness, and rebuilds the not-ready
 * block or renews the watches only when readiness or state differs from the last one seen.
 * startInstallation() runs the enablement in a task that may outlast the dialog, so the task
 * reaches back through self_, which the destructor empties. Success goes through finish() to
 * accept(); a failure is kept in failure_ and drawn by showFailure(). Closing goes through done(),
 * which cancels the approval watch and, unless the result is accepted, the installation.
 */
#include "app/killswitch/KillSwitchInstallSheet.h"

#include "app/extension/ExtensionApprovalGuidance.h"
#include "app/shell/AppLanguage.h"
#include "app/uikit/FocusChain.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

namespace muvelo {

namespace {

// The lookup happens at the moment of the call, so a widget keeps its old language until its text
// is set again; retranslate() and rebuildNotReady() do that for theirs.
QString sheetText(std::string_view key) { return AppLanguage::localizedForCurrentChoice(key); }

// A label that never reads its text as markup: app names, error and server texts come from outside.
QLabel* plainSheetLabel(QWidget* parent, const char* name) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    // Wrapping makes a label's height depend on its width, which is why fitHeight() has to work
    // the height out for a given width.
    label->setWordWrap(true);
    return label;
}

QWidget* pleaseWaitBlock(QWidget* parent) {
    auto* block = new QWidget(parent);
    block->setObjectName("killSwitchPleaseWait");
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    auto* spinner = new QProgressBar(block);
    // A range from 0 to 0 turns the bar into a busy indicator, as there is no progress to measure.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedWidth(120);
    column->addWidget(spinner, 0, Qt::AlignCenter);
    auto* label = plainSheetLabel(block, "killSwitchPleaseWaitText");
    label->setText(sheetText("Please wait\u2026"));
    label->setAlignment(Qt::AlignCenter);
    column->addWidget(label);
    return block;
}

// Decides both whether rebuildNotReady() shows the approval guidance and whether watchState()
// polls, so a state added here gets both. The polling depends on the state alone, while the
// guidance also needs a readiness that leads to it.
bool sheetWaitsForApproval(const ExtensionState& state) {
    return state.is(ExtensionState::Case::needsUserAction) || state.is(ExtensionState::pendingApproval) ||
           state.is(ExtensionState::disabled);
}

} // namespace

// Lays out the icon, the explanation and up to two buttons in one row, with the technical line
// below. The failure copy decides which buttons exist; an empty callback leaves its button without
// effect.
KillSwitchInstallFailureNote::KillSwitchInstallFailureNote(KillSwitchInstallFailureCopy failure, std::function<void()> openSettings,
                                                           std::function<void()> installSystemHost, QWidget* parent)
    : QWidget(parent) {
    setObjectName("killSwitchFailureNote");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    auto* row = new QHBoxLayout();
    row->setSpacing(12);
    auto* icon = new QLabel(this);
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(14, 14));
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* explanation = plainSheetLabel(this, "killSwitchFailureExplanation");
    explanation->setText(sheetText(failure.explanation));
    explanation->setStyleSheet("color: #d70015;");
    // It may name a command to run: the keyboard reaches it and copies it too.
    explanation->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Text that the keyboard can select still needs a focus policy of its own to be reached with
    // Tab.
    explanation->setFocusPolicy(Qt::StrongFocus);
    row->addWidget(explanation, 1);
    row->addSpacing(12);
    if (failure.offersSystemSettings) {
        auto* settings = new QPushButton(sheetText("Open Settings"), this);
        settings->setObjectName("killSwitchOpenSettings");
        settings->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        connect(settings, &QPushButton::clicked, this, [open = std::move(openSettings)] {
            if (open) open();
        });
        row->addWidget(settings);
    }
    if (failure.offersSystemHostInstall) {
        auto* install = new QPushButton(sheetText("Install System Host"), this);
        install->setObjectName("killSwitchInstallSystemHost");
        install->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        connect(install, &QPushButton::clicked, this, [install = std::move(installSystemHost)] {
            if (install) install();
        });
        row->addWidget(install, 0, Qt::AlignTop);
    }
    column->addLayout(row);
    if (failure.technical) {
        auto* technical = plainSheetLabel(this, "killSwitchFailureTechnical");
        // Shown as it came, without a lookup, unlike the explanation, which is a key for the
        // translation.
        technical->setText(QString::fromStdString(*failure.technical));
        QFont mono("monospace");
        mono.setStyleHint(QFont::Monospace);
        // Scaled from the note's own font, so a 10 point font gives 8.5 points here.
        mono.setPointSizeF(font().pointSizeF() * 0.85);
        technical->setFont(mono);
        technical->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        technical->setFocusPolicy(Qt::StrongFocus);
        technical->setForegroundRole(QPalette::PlaceholderText);
        column->addWidget(technical);
    }
}

// Builds both pages once and then only switches between them. The model may report readiness as
// available with the filter already on; in that case the refresh() at the end starts the
// confirmation before the constructor returns.
KillSwitchInstallSheet::KillSwitchInstallSheet(KillSwitchInstallSheetModel& model, std::function<void()> onInstalled,
                                               std::optional<KillSwitchInstallFailureCopy> initialFailure, MainActor actor,
                                               QWidget* parent)
    : QDialog(parent), model_(model), onInstalled_(std::move(onInstalled)), actor_(std::move(actor)),
      failure_(std::move(initialFailure)), enablement_(std::make_shared<KillSwitchEnablement>()), self_(std::make_shared<KillSwitchInstallSheet*>(this)),
      pages_(new QStackedWidget(this)) {
    setObjectName("killSwitchInstallSheet");
    setWindowModality(Qt::WindowModal);
    setFixedWidth(460);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 24, 24, 24);
    outer->addWidget(pages_);

    // The page for an extension that can carry the filter.
    auto* available = new QWidget(pages_);
    available->setObjectName("available");
    auto* column = new QVBoxLayout(available);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(18);
    auto* heading = new QVBoxLayout();
    heading->setSpacing(4);
    title_ = plainSheetLabel(available, "killSwitchSheetTitle");
    QFont headline = title_->font();
    headline.setBold(true);
    title_->setFont(headline);
    heading->addWidget(title_);
    explanation_ = plainSheetLabel(available, "killSwitchSheetExplanation");
    explanation_->setForegroundRole(QPalette::PlaceholderText);
    heading->addWidget(explanation_);
    column->addLayout(heading);
    failureSlot_ = new QVBoxLayout();
    column->addLayout(failureSlot_);
    auto* buttons = new QHBoxLayout();
    busy_ = new QProgressBar(available);
    busy_->setObjectName("killSwitchInstalling");
    busy_->setRange(0, 0);
    busy_->setTextVisible(false);
    busy_->setFixedWidth(60);
    buttons->addWidget(busy_);
    buttons->addStretch(1);
    cancel_ = new QPushButton(available);
    cancel_->setObjectName("killSwitchCancel");
    // In a dialog an auto-default button takes Return while it has focus. Without that, Return
    // goes to the default button even when Cancel is focused.
    cancel_->setAutoDefault(false);
    buttons->addWidget(cancel_);
    install_ = new QPushButton(available);
    install_->setObjectName("killSwitchInstallButton");
    install_->setDefault(true);
    buttons->addWidget(install_);
    column->addLayout(buttons);
    // The order of the two addWidget calls matters: refresh(), rebuildNotReady() and showFailure()
    // address this page as index 0 and the not-ready page as index 1.
    pages_->addWidget(available);

    // The page for an extension that cannot carry it yet.
    auto* notReady = new QWidget(pages_);
    notReady->setObjectName("notReady");
    auto* notReadyColumn = new QVBoxLayout(notReady);
    notReadyColumn->setContentsMargins(0, 0, 0, 0);
    notReadyColumn->setSpacing(18);
    notReadyHeadline_ = plainSheetLabel(notReady, "killSwitchNotReadyHeadline");
    notReadyHeadline_->setFont(headline);
    notReadyHeadline_->setAlignment(Qt::AlignCenter);
    notReadyColumn->addWidget(notReadyHeadline_);
    // Left empty here; rebuildNotReady() puts one block at a time into it, according to readiness
    // and state.
    notReadyBlock_ = new QVBoxLayout();
    notReadyColumn->addLayout(notReadyBlock_);
    auto* notReadyButtons = new QHBoxLayout();
    notReadyButtons->addStretch(1);
    notReadyCancel_ = new QPushButton(notReady);
    notReadyCancel_->setObjectName("killSwitchNotReadyCancel");
    notReadyCancel_->setAutoDefault(false);
    notReadyButtons->addWidget(notReadyCancel_);
    notReadyColumn->addLayout(notReadyButtons);
    pages_->addWidget(notReady);

    // Escape rejects the dialog, which cancels like the button does.
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(notReadyCancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(install_, &QPushButton::clicked, this, [this] { startInstallation(); });
    // With the sheet as context object, Qt drops these connections when it is destroyed. That
    // matters because the model outlives the sheet and a running installation may keep the
    // enablement alive after it.
    connect(&model_, &KillSwitchInstallSheetModel::changed, this, [this] { refresh(); });
    connect(enablement_.get(), &KillSwitchEnablement::isEnablingChanged, this, [this] { refresh(); });

    // Fixed as the sheet appears, so that title and button stay while the install changes the filter.
    purposeOnAppear_ = purpose();
    // The failure passed in is drawn before refresh(), because refresh() may call
    // startInstallation(), which clears failure_ and takes the note away again.
    showFailure();
    retranslate();
    refresh();
}

// The pointer is emptied before the cancelling, so that a task which resumes later, or still holds
// a lock on self_, finds no sheet instead of one half destroyed.
KillSwitchInstallSheet::~KillSwitchInstallSheet() {
    *self_ = nullptr;
    cancelInstallation();
    if (approvalWatch_) approvalWatch_->cancel();
}

// Reads the filter only until the constructor has stored the answer. A filter that is off gives
// reenable; one that is missing, already on or not yet known (nullopt) gives install. A sheet
// opened on a disabled filter therefore keeps reenable after the filter has come on.
KillSwitchInstallPurpose KillSwitchInstallSheet::purpose() const {
    if (purposeOnAppear_) return *purposeOnAppear_;
    return model_.filter() == KillSwitchFilterState::disabled ? KillSwitchInstallPurpose::reenable : KillSwitchInstallPurpose::install;
}

// Wrapped labels need the height their width gives: a window's own size hint ignores it.
void KillSwitchInstallSheet::fitHeight() {
    // A stacked widget asks for room for its largest page. Ignored takes the hidden page out of
    // that, so a tall guidance block does not stretch the shorter install page.
    for (int index = 0; index < pages_->count(); ++index) {
        QWidget* page = pages_->widget(index);
        page->setSizePolicy(QSizePolicy::Preferred, index == pages_->currentIndex() ? QSizePolicy::Preferred : QSizePolicy::Ignored);
    }
    QWidget* current = pages_->currentWidget();
    // Changes made just before, such as a new note or block, leave the layout stale; activating it
    // makes the hints below count them.
    current->layout()->activate();
    // The fixed width of 460 less the outer margins of 24 on each side leaves 412 for the page. A
    // change to the width or margins in the constructor must be made here too.
    const int inner = 460 - 48;
    const int pageHeight = current->hasHeightForWidth() ? current->heightForWidth(inner) : current->sizeHint().height();
    pages_->setFixedHeight(std::max(pageHeight, current->minimumSizeHint().height()));
    adjustSize();
}

// The result is the object name given to the page in the constructor, so renaming a page changes
// what callers compare against.
QString KillSwitchInstallSheet::pageShown() const { return pages_->currentWidget()->objectName(); }

void KillSwitchInstallSheet::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) {
        retranslate();
        // The block's texts are set only as it is built, so a new language needs a new block; the
        // height follows because translated lines may wrap differently.
        rebuildNotReady();
        fitHeight();
    }
    QDialog::changeEvent(event);
}

void KillSwitchInstallSheet::retranslate() {
    const bool reenable = purpose() == KillSwitchInstallPurpose::reenable;
    title_->setText(sheetText(reenable ? "Re-enable Content Filter" : "Install Content Filter"));
    explanation_->setText(sheetText("The system content filter blocks network access for apps with this feature enabled "
                                    "while the Muvelo proxy is not running. Kill Switch remains active after you quit "
                                    "Muvelo or restart this computer."));
    install_->setText(sheetText(reenable ? "Enable" : "Install"));
    cancel_->setText(sheetText("Cancel"));
    notReadyCancel_->setText(sheetText("Cancel"));
    notReadyHeadline_->setText(sheetText("Enable the network extension before enabling Kill Switch."));
}

// The one place where the model's readings reach the widgets. It may be called at any rate: the
// page, buttons and height are set anew each time, while the costlier steps wait for a real
// change.
void KillSwitchInstallSheet::refresh() {
    const KillSwitchExtensionReadiness readiness = model_.readiness();
    const ExtensionState state = model_.extensionState();
    pages_->setCurrentIndex(readiness == KillSwitchExtensionReadiness::available ? 0 : 1);
    // The other page's prominent button took Return while it showed.
    if (readiness == KillSwitchExtensionReadiness::available) install_->setDefault(true);
    busy_->setVisible(model_.isInstalling());
    // Two sources keep the button off: the model's install, which also shows the bar, and this
    // sheet's own enablement, which can be busy while the model reports no install.
    install_->setEnabled(!model_.isInstalling() && !enablement_->isEnabling());

    // Both last values start empty, so the first call counts as a change of each and builds the
    // block and starts the watches.
    const bool readinessChanged = readiness != lastReadiness_;
    const bool stateChanged = !lastState_ || !(state == *lastState_);
    // Stored before the watch calls below, because watchReadiness() can come back here through
    // startInstallation(). The inner call then sees no change and does not start a second
    // installation.
    lastReadiness_ = readiness;
    lastState_ = state;
    if (readinessChanged || stateChanged) rebuildNotReady();
    fitHeight();
    if (readinessChanged) watchReadiness();
    if (stateChanged) watchState();
}

// Replaces the block of the not-ready page as a whole. For an available extension it only removes
// the old one, since the other page is showing.
void KillSwitchInstallSheet::rebuildNotReady() {
    if (notReadyContent_) {
        notReadyBlock_->removeWidget(notReadyContent_);
        notReadyContent_->hide();
        // Deletion waits for the event loop, because a click on a button inside this block may be
        // what led here and that button must survive its own signal. Until then the block is
        // hidden.
        notReadyContent_->deleteLater();
        notReadyContent_ = nullptr;
    }
    const KillSwitchExtensionReadiness readiness = model_.readiness();
    if (readiness == KillSwitchExtensionReadiness::available) return;
    QWidget* parent = pages_->widget(1);
    const ExtensionState state = model_.extensionState();
    auto* block = new QWidget(parent);
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    // Shared by the error and not-installed cases, so a failed extension can be tried again from
    // the same button.
    const auto installButton = [this, block, column] {
        column->addWidget(new ExtensionApprovalPreflightNote(block));
        auto* install = new QPushButton(sheetText("Install System Extension"), block);
        install->setObjectName("killSwitchInstallExtension");
        install->setDefault(true);
        connect(install, &QPushButton::clicked, this, [this] { model_.requestInstall(); });
        column->addWidget(install, 0, Qt::AlignCenter);
    };
    // Readiness is asked before state. With readiness unknown, for instance, a state that needs
    // user action still shows the wait block, not the guidance.
    if (readiness == KillSwitchExtensionReadiness::needsUpgrade) {
        auto* line = plainSheetLabel(block, "killSwitchUpdateRequired");
        line->setText(sheetText("Muvelo extension update required"));
        line->setAlignment(Qt::AlignCenter);
        column->addWidget(line);
        auto* update = new QPushButton(sheetText("Update"), block);
        update->setObjectName("killSwitchUpdate");
        update->setDefault(true);
        connect(update, &QPushButton::clicked, this, [this] { model_.requestUpgrade(); });
        column->addWidget(update, 0, Qt::AlignCenter);
    } else if (readiness == KillSwitchExtensionReadiness::unknown) {
        column->addWidget(pleaseWaitBlock(block));
    } else if (state.is(ExtensionState::Case::error)) {
        auto* error = plainSheetLabel(block, "killSwitchExtensionError");
        error->setText(QString::fromStdString(state.displayName()));
        error->setStyleSheet("color: #d70015;");
        error->setAlignment(Qt::AlignCenter);
        column->addWidget(error);
        installButton();
    } else if (state.is(ExtensionState::notInstalled)) {
        installButton();
    } else if (sheetWaitsForApproval(state)) {
        column->addWidget(new ExtensionApprovalGuidanceView(
            state, model_.approvalStatus(), std::chrono::seconds(12), [this] { model_.openRecommendedSettings(); },
            [this] { model_.requestInstall(); }, block));
    } else {
        // The remaining states have nothing for the user to do, so the block waits until the next
        // change signal rebuilds it.
        column->addWidget(pleaseWaitBlock(block));
    }
    notReadyBlock_->addWidget(block);
    block->show();
    notReadyContent_ = block;
    // Qt puts widgets created later at the end of the tab chain, so each new block needs the order
    // set again.
    orderTabsAsLaidOut(*this);
}

// While the filter cannot be enabled, the proxy must not start by itself: it would end the hold.
void KillSwitchInstallSheet::watchReadiness() {
    const KillSwitchExtensionReadiness readiness = model_.readiness();
    if (readiness == KillSwitchExtensionReadiness::needsUpgrade || readiness == KillSwitchExtensionReadiness::unavailable) {
        // Only a start that is idle or still watching is stood down; other phases are left as they
        // are.
        const AutoStartWatcher::Phase phase = model_.autoStartPhase();
        if (phase == AutoStartWatcher::Phase::idle || phase == AutoStartWatcher::Phase::watching)
            model_.standDownAutoStart(autoStartReason);
    }
    // A filter already on only needs the extension confirmed: the sheet closes by itself once it is ready.
    if (readiness == KillSwitchExtensionReadiness::available && model_.filter() == KillSwitchFilterState::enabled)
        startInstallation();
}

// Runs on a change of state only, and replaces the earlier watch instead of adding one. A move
// from one waiting state to another thus begins the fast polling afresh.
void KillSwitchInstallSheet::watchState() {
    if (approvalWatch_) {
        approvalWatch_->cancel();
        approvalWatch_.reset();
    }
    if (!sheetWaitsForApproval(model_.extensionState())) return;
    approvalWatch_ = platform::runtime::Task<void>::spawn(actor_.executor(), [&model = model_]() -> asio::awaitable<void> {
        // A read every 3 seconds for the first 600, about 200 in all, then one every 30 seconds
        // until cancelled.
        co_await model.watchApproval(platform::runtime::Seconds(3), platform::runtime::Seconds(600),
                                     platform::runtime::Seconds(30));
    });
}

// Makes the slot match failure_: the old note goes first, and an empty failure_ leaves the slot
// empty. Callers set or clear failure_ before the call.
void KillSwitchInstallSheet::showFailure() {
    if (failureNote_) {
        failureSlot_->removeWidget(failureNote_);
        failureNote_->hide();
        failureNote_->deleteLater();
        failureNote_ = nullptr;
    }
    if (!failure_) return;
    failureNote_ = new KillSwitchInstallFailureNote(*failure_, [this] { model_.openFilterSettings(); },
                                                    [this] { model_.requestSystemHostInstall(); }, pages_->widget(0));
    failureSlot_->addWidget(failureNote_);
    failureNote_->show();
    orderTabsAsLaidOut(*this);
    fitHeight();
}

// Reached from the button and from watchReadiness(). An earlier failure is cleared at once, so the
// note on show always belongs to the latest attempt.
void KillSwitchInstallSheet::startInstallation() {
    failure_.reset();
    showFailure();
    std::weak_ptr<KillSwitchInstallSheet*> weak = self_;
    // Copied now because the failure text depends on the purpose and the task does not ask the
    // sheet for it.
    const KillSwitchInstallPurpose purposeNow = purpose();
    installation_ = platform::runtime::Task<void>::spawn(
        actor_.executor(), [weak, enablement = enablement_, &model = model_, purposeNow]() -> asio::awaitable<void> {
            // Gives null both when self_ has been released and when the destructor has emptied it.
            const auto sheet = [&weak]() -> KillSwitchInstallSheet* {
                auto held = weak.lock();
                return held ? *held : nullptr;
            };
            struct Install final : KillSwitchEnablingWork {
                KillSwitchInstallSheetModel& model;
                std::weak_ptr<KillSwitchInstallSheet*> weak;
                Install(KillSwitchInstallSheetModel& model, std::weak_ptr<KillSwitchInstallSheet*> weak)
                    : model(model), weak(std::move(weak)) {}
                // Lets the enablement ask whether the extension can still carry the filter, from
                // the model's present reading and not the one at the click.
                bool shouldContinue() override { return model.readiness() == KillSwitchExtensionReadiness::available; }
                asio::awaitable<void> perform() override { co_await model.installOrConfirm(); }
                void succeeded() override {
                    // Success reaches the sheet only if it still exists; without it the filter's
                    // result stands and nobody is told through onInstalled_.
                    if (auto held = weak.lock(); held && *held) (*held)->finish();
                }
            };
            Install install(model, weak);
            std::exception_ptr failed;
            try {
                co_await enablement->run(install);
            } catch (...) {
                // A co_await is not allowed inside a catch block, so the exception is kept here
                // and judged after the cancellation query below.
                failed = std::current_exception();
            }
            // Looked up only after the run, since the sheet may have been closed and destroyed
            // meanwhile, even by the finish() of this very run.
            KillSwitchInstallSheet* self = sheet();
            if (!self) co_return;
            const bool cancelled = co_await platform::runtime::isTaskCancelled();
            // An exception that follows a cancel is the user's own doing and gets no note.
            if (failed && !cancelled && !enablement->cancelled()) {
                self->failure_ = KillSwitchInstallFailureCopy::of(failed, purposeNow);
                self->showFailure();
            }
            // Needed after success, failure and cancel alike, so that the install button follows
            // the end of the enablement.
            self->refresh();
        });
    refresh();
}

// The enablement is marked as cancelled before its task is stopped, so the task finds cancelled()
// set when it weighs an exception.
void KillSwitchInstallSheet::cancelInstallation() {
    enablement_->cancel();
    if (installation_) installation_->cancel();
}

// The presenter is told before the dialog closes, while the sheet is still open.
void KillSwitchInstallSheet::finish() {
    if (onInstalled_) onInstalled_();
    accept();
}

void KillSwitchInstallSheet::done(int result) {
    // An accepted result comes from finish(), inside the run that has just succeeded, so there is
    // nothing to cancel. Cancel, Escape and closing the window arrive as rejected.
    if (result != QDialog::Accepted) cancelInstallation();
    if (approvalWatch_) {
        approvalWatch_->cancel();
        approvalWatch_.reset();
    }
    QDialog::done(result);
}

} // namespace muvelo
