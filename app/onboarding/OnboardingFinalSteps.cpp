// The last three steps: the summary of what was set up or restored with the start of the proxy, the
// request for notification permission, and the end that records onboarding as completed.
#include "app/backup/BackupImportSheet.h"
#include "app/onboarding/OnboardingNavigationButtons.h"
#include "app/onboarding/OnboardingStepViews.h"
#include "app/uikit/OnboardingSymbols.h"
#include "app/uikit/Symbols.h"
#include "platform/runtime/Task.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <exception>

namespace muvelo {

namespace {

// Empties the column for refilling. takeAt hands over each item, and deleting an item does not
// delete its widget, so both are released here. Widgets are hidden at once because deleteLater
// waits for the event loop, and until then they would still show in the panel. An empty column is
// left as it is.
void clearColumn(QVBoxLayout* column) {
    while (QLayoutItem* item = column->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        // A nested row is its own layout item, so the delete after this block frees the row
        // itself; its widgets have to be taken out first. One level is enough for the rows addRow
        // and fillRestore build, but widgets in a deeper layout would be left behind.
        if (QLayout* inner = item->layout()) {
            while (QLayoutItem* innerItem = inner->takeAt(0)) {
                if (QWidget* widget = innerItem->widget()) {
                    widget->hide();
                    widget->deleteLater();
                }
                delete innerItem;
            }
        }
        delete item;
    }
}

// The summary is filled once, on construction, from what the model holds then. The start button,
// the running row and the error line change later through refresh. A click on the button goes to
// start(), whose failure comes back through the model's error message.
class ReadyStep final : public OnboardingStepPage {
public:
    ReadyStep(OnboardingViewModel& model, OnboardingWizardServices& services, MainActor actor, QWidget* parent)
        : OnboardingStepPage(model, services, Insets{24, 24, 30}, parent), actor_(actor) {
        setObjectName(QStringLiteral("readyStep"));
        column_->addWidget(new OnboardingStepHeader("power.circle.fill", wizardcolor::green(), "Ready to Go", std::nullopt, this));
        summary_ = new QFrame(this);
        summary_->setObjectName(QStringLiteral("summary"));
        summary_->setFrameShape(QFrame::StyledPanel);
        summary_->setAutoFillBackground(true);
        QPalette palette = summary_->palette();
        // The frame fills itself with its Window colour, so the Base colour is put in that role to
        // set the panel apart from the page.
        palette.setColor(QPalette::Window, palette.color(QPalette::Base));
        summary_->setPalette(palette);
        summaryColumn_ = new QVBoxLayout(summary_);
        summaryColumn_->setContentsMargins(16, 12, 16, 12);
        summaryColumn_->setSpacing(10);
        column_->addWidget(summary_);
        // Needs summary_ and summaryColumn_, both created just above.
        fillSummary();

        start_ = new QPushButton(wizardText("Start Proxy"), this);
        start_->setObjectName(QStringLiteral("startProxy"));
        start_->setDefault(true);
        start_->setFont(wizardFont(this, WizardFont::headline));
        start_->setMaximumWidth(200);
        start_->setMinimumWidth(200);
        start_->setIcon(symbolOf("play.fill"));
        column_->addWidget(start_, 0, Qt::AlignHCenter);
        connect(start_, &QPushButton::clicked, this, [this] { start(); });
        running_ = new QWidget(this);
        running_->setObjectName(QStringLiteral("running"));
        auto* runningRow = new QHBoxLayout(running_);
        runningRow->setContentsMargins(0, 0, 0, 0);
        runningRow->setSpacing(12);
        runningRow->addStretch(1);
        runningRow->addWidget(wizardSymbol("checkmark.circle.fill", wizardcolor::green(), 22, running_));
        runningRow->addWidget(wizardLabel(wizardText("Proxy is running!"), WizardFont::headline, wizardcolor::green(), running_));
        runningRow->addStretch(1);
        column_->addWidget(running_);
        error_ = wizardLabel(QString(), WizardFont::caption, wizardcolor::red(), this);
        error_->setObjectName(QStringLiteral("error"));
        error_->setAlignment(Qt::AlignCenter);
        column_->addWidget(error_);
        column_->addStretch(1);
        auto* navigation = new OnboardingNavigationButtons(model_, "Continue", false, nullptr, this);
        // Passed without looking at the extension's state: the proxy does not have to be started
        // before going on.
        navigation->setCanGoNext(true);
        column_->addWidget(navigation);
        // Comes last because refresh uses start_, running_ and error_, which have no value until
        // the lines above set them.
        follow();
    }

    // The button and the running row are never shown together. While running, the row replaces the
    // button; while starting, the button stays visible but disabled, so a second click cannot
    // begin another start; in any other state it can be pressed.
    void refresh() override {
        const ExtensionState state = services_.extensionState();
        const bool running = state.is(ExtensionState::running);
        start_->setVisible(!running);
        start_->setEnabled(!state.is(ExtensionState::starting));
        running_->setVisible(running);
        // The model's message wins over the service's last start failure, which is asked for just
        // when the model has none. With neither, the line is emptied and hidden.
        std::optional<QString> error;
        if (model_.errorMessage()) error = wizardText(*model_.errorMessage());
        else if (auto failure = services_.lastStartFailureMessage()) error = wizardText(*failure);
        error_->setVisible(error.has_value());
        error_->setText(error.value_or(QString()));
    }

private:
    static QIcon symbolOf(std::string_view name) { return symbolIcon(onboardingSymbolName(name)); }

    // Picks one of three results. A route or a created rule gives a row for each; a restore is
    // described when both are absent; with nothing to tell, the panel is hidden so that no empty
    // frame shows.
    void fillSummary() {
        clearColumn(summaryColumn_);
        const auto route = model_.routeTarget();
        const auto& rule = model_.createdRule();
        // A restore result gives way to anything set up by hand: with a rule and a restore result
        // both present, the panel shows the rule's row alone.
        if (!route && !rule && model_.restoredResult()) {
            fillRestore(*model_.restoredResult());
            return;
        }
        if (route) {
            addRow("server.rack", wizardcolor::purple(), "Proxy", route->name + " (" + route->address.value_or(std::string()) + ")");
        }
        if (rule) addRow("app.badge.checkmark", wizardcolor::orange(), "Rule", rule->displayName());
        summary_->setVisible(route || rule);
    }

    // `title` serves twice: translated as the heading, and untranslated in the value label's
    // object name, so "Proxy" gives "summaryProxy" in every language. `value` is the user's own
    // text and is shown as it is.
    void addRow(std::string_view symbol, QColor color, const char* title, const std::string& value) {
        auto* row = new QHBoxLayout();
        row->setSpacing(10);
        QLabel* mark = wizardSymbol(symbol, color, 16, summary_);
        row->addWidget(mark);
        QLabel* heading = wizardLabel(wizardText(title), WizardFont::callout, wizardcolor::secondary(this), summary_);
        // One line with a minimum width, so that short headings of different length still let
        // their values start at the same place.
        heading->setWordWrap(false);
        heading->setMinimumWidth(44);
        row->addWidget(heading);
        QLabel* shown = wizardLabel(QString::fromStdString(value), WizardFont::callout, QColor(), summary_);
        shown->setObjectName(QStringLiteral("summary") + QString::fromLatin1(title));
        QFont medium = shown->font();
        medium.setWeight(QFont::Medium);
        shown->setFont(medium);
        row->addWidget(shown, 1);
        summaryColumn_->addLayout(row);
    }

    // Adds the confirmation row, then one label for each thing the user should know or still do.
    // Parts of the result that are empty or zero add nothing, so a restore without open points
    // shows just the confirmation and, if there is one, the active configuration.
    void fillRestore(const BackupImportResult& result) {
        // fillSummary returns right after this method and skips its own visibility line, so the
        // panel is shown from here.
        summary_->setVisible(true);
        auto* restored = new QHBoxLayout();
        restored->setSpacing(6);
        restored->addWidget(wizardSymbol("checkmark.circle.fill", wizardcolor::green(), 16, summary_));
        QLabel* title = wizardLabel(wizardText("Configuration Restored"), WizardFont::callout, wizardcolor::green(), summary_, true);
        title->setObjectName(QStringLiteral("restored"));
        restored->addWidget(title, 1);
        summaryColumn_->addLayout(restored);
        // Adds a label straight to the column, without a row around it. `name` becomes the object
        // name, so the labels of several issues or warnings share one.
        auto line = [this](const QString& text, WizardFont font, QColor color, const char* name) {
            QLabel* label = wizardLabel(text, font, color, summary_);
            label->setObjectName(QString::fromLatin1(name));
            summaryColumn_->addWidget(label);
        };
        if (result.activeConfigurationName) {
            line(wizardText("Active configuration: ") + QString::fromStdString(*result.activeConfigurationName), WizardFont::callout,
                 wizardcolor::secondary(this), "activeConfiguration");
        }
        // The count is not part of the sentence: one proxy and five give the same single line, and
        // zero gives none. The subscriptions below work alike.
        if (result.proxiesStillNeedingPassword >= 1) {
            line(wizardText("Some proxies have no password yet. Add it in Proxies after setup."), WizardFont::caption,
                 wizardcolor::orange(), "passwordsMissing");
        }
        if (result.subscriptionsStillNeedingLink >= 1) {
            line(wizardText("Some subscriptions have no link yet. Add it in Subscriptions after setup."), WizardFont::caption,
                 wizardcolor::orange(), "linksMissing");
        }
        // The import sheet closed without its own summary: what it would have named is said here.
        if (!result.secretsStillMissing.empty()) {
            QStringList missing;
            for (const auto& secret : result.secretsStillMissing) {
                // Both values go into one arg call, which fills the places in a single pass, so a
                // name that itself contains "%2" stays as written. Two secrets named A and B are
                // joined as “A” (label), “B” (label).
                missing << QStringLiteral("\u201C%1\u201D (%2)")
                               .arg(QString::fromStdString(secret.name), BackupImportSheet::secretFieldLabel(secret.field));
            }
            line(wizardText("Some proxies still lack a secret the backup did not carry: %1. Add it in Proxies.")
                     .arg(missing.join(QStringLiteral(", "))),
                 WizardFont::caption, wizardcolor::orange(), "secretsMissing");
        }
        // Issues and warnings arrive as finished texts, so they are not passed through wizardText.
        // Each one gets its own line.
        for (const auto& issue : result.invalidRuleFilters)
            line(QString::fromStdString(issue.message), WizardFont::caption, wizardcolor::orange(), "ruleFilterIssue");
        for (const std::string& warning : result.warnings)
            line(QString::fromStdString(warning), WizardFont::caption, wizardcolor::orange(), "restoreWarning");
    }

    // Starts the proxy in a task that can outlast this page, so the task holds guarded pointers to
    // the model and the services instead of `this`. Success writes nothing here; refresh shows it
    // from the extension's state.
    void start() {
        QPointer<OnboardingViewModel> model(&model_);
        QPointer<OnboardingWizardServices> services(&services_);
        platform::runtime::Task<void>::spawn(actor_.executor(), [model, services]() -> asio::awaitable<void> {
            // The services may be gone before the task gets its first turn.
            if (!services) co_return;
            std::optional<std::string> failure;
            try {
                co_await services->startProxy();
            } catch (const std::exception& error) {
                failure = error.what();
            }
            // The model is checked after the wait, since the wizard can be closed while the proxy
            // starts. The message set here is the one refresh prefers.
            if (failure && model) model->setErrorMessage(failure);
        });
    }

    MainActor actor_;
    QFrame* summary_;
    QVBoxLayout* summaryColumn_;
    QPushButton* start_;
    QWidget* running_;
    QLabel* error_;
};

// Has nothing that changes while it is shown, so it does not override refresh. Its main button
// asks for permission first and moves on when the answer arrives.
class NotificationsStep final : public OnboardingStepPage {
public:
    NotificationsStep(OnboardingViewModel& model, OnboardingWizardServices& services, MainActor actor, QWidget* parent)
        : OnboardingStepPage(model, services, Insets{24, 24, 30}, parent), actor_(actor) {
        setObjectName(QStringLiteral("notificationsStep"));
        column_->addWidget(new OnboardingStepHeader("bell.badge.fill", wizardcolor::orange(), "Get Notified",
                                                    "You'll be notified immediately if the proxy or the extension runs into trouble.",
                                                    this));
        column_->addStretch(1);
        auto* navigation = new OnboardingNavigationButtons(model_, "Allow Notifications", true, [this] { allow(); }, this);
        navigation->setCanGoNext(true);
        column_->addWidget(navigation);
        follow();
    }

private:
    // Moves on whatever the answer is: the bool is ignored, so a refusal does not hold the user on
    // this step.
    void allow() {
        QPointer<OnboardingViewModel> model(&model_);
        // Copied to a local so that the callback carries its own executor and does not touch the
        // page, which may be gone when the answer comes.
        asio::any_io_executor executor = actor_.executor();
        services_.requestNotificationAuthorization([model, executor](bool) {
            // The answer may come on the platform's queue; the wizard moves on the main actor.
            platform::runtime::Task<void>::spawn(executor, [model]() -> asio::awaitable<void> {
                // The guarded pointer is tested here, inside the task on the main actor, and not
                // in the callback, which may run on another thread.
                if (!model) co_return;
                // If no step follows the current one, the wizard stays where it is.
                if (auto following = nextStep(model->currentStep())) model->goTo(*following);
                co_return;
            });
        });
    }

    MainActor actor_;
};

// The closing page. Its button is what records completion, so a wizard closed on this page without
// pressing it has not been marked completed from here.
class DoneStep final : public OnboardingStepPage {
public:
    DoneStep(OnboardingViewModel& model, OnboardingWizardServices& services, std::function<void()> onComplete, QWidget* parent)
        : OnboardingStepPage(model, services, Insets{24, 0, 0}, parent), onComplete_(std::move(onComplete)) {
        setObjectName(QStringLiteral("doneStep"));
        column_->addStretch(1);
        column_->addWidget(wizardSymbol("checkmark.seal.fill", wizardcolor::green(), 64, this), 0, Qt::AlignHCenter);
        QLabel* title = wizardLabel(wizardText("You're All Set!"), WizardFont::largeTitle, QColor(), this, true);
        title->setAlignment(Qt::AlignCenter);
        column_->addWidget(title);
        // True just while the extension runs, so it is kept in routing_ for refresh to show or
        // hide; the title above stays in either case.
        routing_ = wizardLabel(wizardText("Muvelo is now routing your app's traffic through your proxy."), WizardFont::title3,
                               wizardcolor::secondary(this), this);
        routing_->setObjectName(QStringLiteral("routing"));
        routing_->setAlignment(Qt::AlignCenter);
        column_->addWidget(routing_);
        column_->addStretch(1);
        auto* open = new QPushButton(wizardText("Open Muvelo"), this);
        open->setObjectName(QStringLiteral("openMuvelo"));
        open->setDefault(true);
        open->setFont(wizardFont(this, WizardFont::headline));
        open->setMinimumWidth(200);
        open->setMaximumWidth(200);
        column_->addWidget(open, 0, Qt::AlignHCenter);
        column_->addSpacing(30);
        connect(open, &QPushButton::clicked, this, [this] {
            // Recorded before the caller's function runs, so whatever that function opens or
            // closes already finds onboarding completed. An empty function is skipped, as calling
            // it would throw.
            services_.markOnboardingCompleted();
            if (onComplete_) onComplete_();
        });
        follow();
    }

    // Any state but running hides the sentence, including one where the proxy is still starting.
    void refresh() override { routing_->setVisible(services_.extensionState().is(ExtensionState::running)); }

private:
    std::function<void()> onComplete_;
    QLabel* routing_;
};

} // namespace

// The step classes are local to this unit, so callers create them through these three functions
// and see just the base page. With a parent given, Qt deletes the page along with it; without one,
// the caller owns it.
OnboardingStepPage* makeReadyStep(OnboardingViewModel& model, OnboardingWizardServices& services, MainActor actor, QWidget* parent) {
    return new ReadyStep(model, services, actor, parent);
}

OnboardingStepPage* makeNotificationsStep(OnboardingViewModel& model, OnboardingWizardServices& services, MainActor actor,
                                          QWidget* parent) {
    return new NotificationsStep(model, services, actor, parent);
}

OnboardingStepPage* makeDoneStep(OnboardingViewModel& model, OnboardingWizardServices& services, std::function<void()> onComplete,
                                 QWidget* parent) {
    // `onComplete` was taken by value, so it is moved on into the page, which keeps it for the
    // button's click.
    return new DoneStep(model, services, std::move(onComplete), parent);
}

} // namespace muvelo
