// The welcome step and the step that installs the system extension and waits for its approval.
#include "app/extension/ExtensionApprovalGuidance.h"
#include "app/onboarding/OnboardingNavigationButtons.h"
#include "app/onboarding/OnboardingStepViews.h"
#include "platform/runtime/Task.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <chrono>

namespace muvelo {

namespace {

// A page with fixed content: refresh() stays the empty base version and follow() is not called
// here, so nothing on it changes after construction. The start button is the only control and
// moves the wizard through the model.
class WelcomeStep final : public OnboardingStepPage {
public:
    WelcomeStep(OnboardingViewModel& model, OnboardingWizardServices& services, QWidget* parent)
        : OnboardingStepPage(model, services, Insets{24, 0, 0}, parent) {
        setObjectName(QStringLiteral("welcomeStep"));
        column_->addStretch(1);
        auto* logo = new QLabel(this);
        logo->setPixmap(QApplication::windowIcon().pixmap(128, 128));
        logo->setAlignment(Qt::AlignCenter);
        column_->addWidget(logo);
        QLabel* title = wizardLabel(wizardText("Welcome to Muvelo"), WizardFont::largeTitle, QColor(), this, true);
        title->setAlignment(Qt::AlignCenter);
        column_->addWidget(title);
        QLabel* summary = wizardLabel(wizardText("Choose, app by app, whether its traffic goes directly, through a proxy, "
                                                 "or nowhere. The next steps set up a first proxy and a first rule."),
                                      WizardFont::body, wizardcolor::secondary(this), this);
        summary->setAlignment(Qt::AlignCenter);
        column_->addWidget(summary);
        // Shares the spare height equally with the stretch above the logo, so logo, title and
        // summary sit midway while the button is pushed to the foot.
        column_->addStretch(1);
        auto* start = new QPushButton(wizardText("Get Started"), this);
        start->setObjectName(QStringLiteral("getStarted"));
        start->setDefault(true);
        start->setFont(wizardFont(this, WizardFont::headline));
        start->setMinimumWidth(200);
        start->setMaximumWidth(200);
        column_->addWidget(start, 0, Qt::AlignHCenter);
        // The page is built with a bottom inset of 0, so the gap under the button comes from this
        // spacing.
        column_->addSpacing(30);
        connect(start, &QPushButton::clicked, this, [this] {
            // nextStep() may return nothing, in which case the click leaves the wizard where it
            // is.
            if (auto following = nextStep(model_.currentStep())) model_.goTo(*following);
        });
    }
};

// The extension waits for the user: the guidance is shown and the approval watch runs.
bool installAwaitsUser(const ExtensionState& state) {
    // These are the same three cases for which makePanel() builds the guidance panel. Keep the two
    // lists alike: a case added only there would show the guidance with no watch running.
    return state.is(ExtensionState::Case::needsUserAction) || state.is(ExtensionState::pendingApproval) ||
           state.is(ExtensionState::disabled);
}

// Shows one panel for the extension's current state and swaps it as the state changes. The panel's
// buttons only call the services; the page itself changes when a later refresh() reads another
// state or approval status. That same refresh() decides whether Next is enabled and whether the
// approval watch runs.
class InstallExtensionStep final : public OnboardingStepPage {
public:
    InstallExtensionStep(OnboardingViewModel& model, OnboardingWizardServices& services, MainActor actor, QWidget* parent)
        : OnboardingStepPage(model, services, Insets{24, 24, 30}, parent), actor_(actor) {
        setObjectName(QStringLiteral("installExtensionStep"));
        column_->addWidget(new OnboardingStepHeader("puzzlepiece.extension.fill", wizardcolor::blue(), "Install System Extension",
                                                    std::nullopt, this));
        // Holds the place between header and stretch, so that a replaced panel lands where the old
        // one was and not below the navigation row.
        panelSlot_ = new QVBoxLayout();
        column_->addLayout(panelSlot_);
        column_->addStretch(1);
        navigation_ = new OnboardingNavigationButtons(model_, "Next", false, nullptr, this);
        column_->addWidget(navigation_);
        // Must come last: it runs refresh() at once, which uses both navigation_ and panelSlot_.
        follow();
    }
    ~InstallExtensionStep() override {
        // The watch works on the services and not on the page, so it is cancelled here to keep it
        // from running on for a page that is gone.
        if (watch_) watch_->cancel();
    }

    void refresh() override {
        const ExtensionState state = services_.extensionState();
        const ExtensionApprovalStatus status = services_.approvalStatus();
        // Only a finished installation opens the way on. While the extension is starting, for
        // example, the wait panel shows and Next stays disabled.
        navigation_->setCanGoNext(state.is(ExtensionState::installed) || state.is(ExtensionState::running));
        // The announcements also cover changes that have nothing to do with the extension.
        // Rebuilding on each would replace buttons under the pointer and drop a selection in the
        // error text, so an equal state and status keep the panel. On the first call shownState_
        // is empty and the panel is always built.
        if (!shownState_ || !(*shownState_ == state) || shownStatus_ != status) {
            shownState_ = state;
            shownStatus_ = status;
            rebuildPanel(state, status);
        }
        const bool awaiting = installAwaitsUser(state);
        // Compares the yes-or-no answer, not the state. Going from needsUserAction to
        // pendingApproval rebuilds the panel, but awaiting stays true and the running watch goes
        // on undisturbed.
        if (!watchKey_ || *watchKey_ != awaiting) {
            watchKey_ = awaiting;
            restartWatch(awaiting);
        }
    }

private:
    // Cancels and drops the old watch before starting another, so the page holds at most one. With
    // `awaiting` false it ends there and watch_ stays empty.
    void restartWatch(bool awaiting) {
        if (watch_) {
            watch_->cancel();
            watch_.reset();
        }
        if (!awaiting) return;
        // The coroutine gets a reference to the services and no pointer to the page, so it never
        // touches the page's widgets. The services have to outlive it.
        watch_ = platform::runtime::Task<void>::spawn(actor_.executor(), [&services = services_]() -> asio::awaitable<void> {
            co_await services.watchApproval(platform::runtime::Seconds(3), platform::runtime::Seconds(600),
                                            platform::runtime::Seconds(30));
        });
    }

    void rebuildPanel(const ExtensionState& state, ExtensionApprovalStatus status) {
        // The old panel may hold the very button whose click led here, so it is deleted later,
        // from the event loop, and not at once. Until then it is still a child of the page, and
        // hiding it keeps it from showing beside the new one.
        if (panel_) {
            panelSlot_->removeWidget(panel_);
            panel_->hide();
            panel_->deleteLater();
        }
        panel_ = makePanel(state, status);
        panelSlot_->addWidget(panel_, 0, Qt::AlignHCenter);
    }

    // Builds a new panel for the state's kind and leaves placing it to rebuildPanel(). The widgets
    // inside have the panel as parent, so deleting the panel removes them and their connections
    // too.
    QWidget* makePanel(const ExtensionState& state, ExtensionApprovalStatus status) {
        auto* panel = new QWidget(this);
        auto* column = new QVBoxLayout(panel);
        column->setContentsMargins(0, 0, 0, 0);
        // There is no default case: a kind not listed here would give an empty panel without an
        // object name.
        switch (state.kind()) {
        case ExtensionState::Case::notInstalled: {
            panel->setObjectName(QStringLiteral("installPanel"));
            column->setSpacing(14);
            auto* install = new QPushButton(wizardText("Install Extension"), panel);
            install->setObjectName(QStringLiteral("installExtension"));
            install->setDefault(true);
            install->setFont(wizardFont(this, WizardFont::headline));
            install->setMaximumWidth(240);
            connect(install, &QPushButton::clicked, this, [this] { services_.requestInstall(); });
            column->addWidget(install, 0, Qt::AlignHCenter);
            auto* note = new ExtensionApprovalPreflightNote(panel);
            // A fixed width: a wrapped text then gets the height its lines need.
            note->setFixedWidth(400);
            column->addWidget(note, 0, Qt::AlignHCenter);
            break;
        }
        case ExtensionState::Case::error: {
            panel->setObjectName(QStringLiteral("errorPanel"));
            column->setSpacing(12);
            auto* row = new QHBoxLayout();
            row->addWidget(wizardSymbol("exclamationmark.triangle", wizardcolor::red(), 16, panel));
            // The message is shown as the state carries it, without a lookup through wizardText().
            QLabel* message = wizardLabel(QString::fromStdString(state.message()), WizardFont::callout, wizardcolor::red(), panel);
            message->setObjectName(QStringLiteral("errorMessage"));
            // It may name a command to run as root: selected and copied as it stands.
            message->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
            row->addWidget(message, 1);
            column->addLayout(row);
            auto* retry = new QPushButton(wizardText("Try Again"), panel);
            retry->setObjectName(QStringLiteral("tryAgain"));
            retry->setDefault(true);
            connect(retry, &QPushButton::clicked, this, [this] { services_.requestInstall(); });
            column->addWidget(retry, 0, Qt::AlignHCenter);
            break;
        }
        case ExtensionState::Case::needsUserAction:
        case ExtensionState::Case::pendingApproval:
        case ExtensionState::Case::disabled: {
            panel->setObjectName(QStringLiteral("guidancePanel"));
            std::function<void()> openSettings;
            // Stays an empty function when the settings cannot be opened, so the view is handed no
            // action for them.
            if (services_.canOpenApprovalSettings()) openSettings = [this] { services_.openApprovalSettings(); };
            column->addWidget(new ExtensionApprovalGuidanceView(state, status, std::chrono::seconds(12), std::move(openSettings),
                                                                [this] { services_.requestInstall(); }, panel));
            break;
        }
        case ExtensionState::Case::installed:
        case ExtensionState::Case::running: {
            panel->setObjectName(QStringLiteral("successPanel"));
            // A plain child widget does not paint its own background, so without this the tint set
            // below would not be seen.
            panel->setAutoFillBackground(true);
            QPalette palette = panel->palette();
            QColor tint = wizardcolor::green();
            // At 8 % opacity the green only tints whatever lies behind the panel, and the text in
            // full green stays readable on it.
            tint.setAlphaF(0.08F);
            palette.setColor(QPalette::Window, tint);
            panel->setPalette(palette);
            auto* row = new QHBoxLayout();
            row->setContentsMargins(12, 10, 12, 10);
            row->setSpacing(12);
            row->addWidget(wizardSymbol("checkmark.circle.fill", wizardcolor::green(), 22, panel));
            // One short line: wrapped, a centred panel measured it at another width and cut its last line.
            QLabel* said = wizardLabel(wizardText("Extension installed successfully"), WizardFont::callout, wizardcolor::green(), panel);
            said->setWordWrap(false);
            row->addWidget(said);
            column->addLayout(row);
            break;
        }
        case ExtensionState::Case::starting:
        case ExtensionState::Case::stopping: {
            panel->setObjectName(QStringLiteral("waitPanel"));
            auto* busy = new QProgressBar(panel);
            // An equal minimum and maximum of 0 turns the bar into a busy indicator, as there is
            // no progress to measure.
            busy->setRange(0, 0);
            busy->setMaximumWidth(200);
            column->addWidget(busy, 0, Qt::AlignHCenter);
            QLabel* wait = wizardLabel(wizardText("Please wait\u2026"), WizardFont::callout, QColor(), panel);
            wait->setAlignment(Qt::AlignCenter);
            column->addWidget(wait);
            break;
        }
        }
        return panel;
    }

    MainActor actor_;
    QVBoxLayout* panelSlot_;
    // Null until the first refresh(), which follow() runs from the constructor. Owned by the page
    // as its child widget.
    QWidget* panel_ = nullptr;
    OnboardingNavigationButtons* navigation_;
    // What the present panel was built from. While this is empty shownStatus_ is not consulted, so
    // its starting value has no effect.
    std::optional<ExtensionState> shownState_;
    ExtensionApprovalStatus shownStatus_ = ExtensionApprovalStatus::unknown;
    // The awaiting value the watch was last set up for; empty until the first refresh(), so that
    // call always settles the watch.
    std::optional<bool> watchKey_;
    std::optional<platform::runtime::Task<void>> watch_;
};

} // namespace

// The class is local to this file, so callers can create it only through this function. The page
// belongs to `parent`, or to the caller if that is null.
OnboardingStepPage* makeWelcomeStep(OnboardingViewModel& model, OnboardingWizardServices& services, QWidget* parent) {
    return new WelcomeStep(model, services, parent);
}

// Takes the actor as well, because the approval watch is spawned on its executor. Ownership is as
// for the welcome step.
OnboardingStepPage* makeInstallExtensionStep(OnboardingViewModel& model, OnboardingWizardServices& services, MainActor actor,
                                             QWidget* parent) {
    return new InstallExtensionStep(model, services, actor, parent);
}

} // namespace muvelo
