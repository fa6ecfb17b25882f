// The step that asks whether to set the app up by hand or to restore a backup, with the chooser of the
// backup file; the wizard opens the import sheet for the plan the model reads.
#include "app/onboarding/OnboardingChoiceCard.h"
#include "app/onboarding/OnboardingNavigationButtons.h"
#include "app/onboarding/OnboardingStepViews.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace muvelo {

namespace {

class SetupMethodStep final : public OnboardingStepPage {
public:
    SetupMethodStep(OnboardingViewModel& model, OnboardingWizardServices& services, QWidget* wizard, QWidget* parent)
        : OnboardingStepPage(model, services, Insets{20, 24, 30}, parent), wizard_(wizard) {
        setObjectName(QStringLiteral("setupMethodStep"));
        column_->addWidget(new OnboardingStepHeader("arrow.triangle.branch", wizardcolor::purple(),
                                                    "How Do You Want to Set Up Muvelo?", std::nullopt, this));
        auto* cards = new QWidget(this);
        cards->setMaximumWidth(400);
        auto* stack = new QVBoxLayout(cards);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(10);
        manual_ = new OnboardingChoiceCard("slider.horizontal.3", "Set Up Manually", "Add a proxy and your first rule, step by step.",
                                           wizardcolor::purple(), true, cards);
        manual_->setObjectName(QStringLiteral("manualCard"));
        restore_ = new OnboardingChoiceCard("arrow.down.doc", "Restore from Backup",
                                            "Use a backup exported in Settings \u2192 General.", wizardcolor::purple(), false, cards);
        restore_->setObjectName(QStringLiteral("restoreCard"));
        stack->addWidget(manual_);
        stack->addWidget(restore_);
        // Centred between stretches, not by alignment: the cards are then measured at the width they get,
        // so a wrapped description has the height its lines need.
        auto* centred = new QHBoxLayout();
        centred->addStretch(0);
        centred->addWidget(cards, 1);
        centred->addStretch(0);
        column_->addLayout(centred);
        connect(manual_, &QAbstractButton::clicked, this, [this] { choose(OnboardingViewModel::SetupChoice::manual); });
        connect(restore_, &QAbstractButton::clicked, this, [this] { choose(OnboardingViewModel::SetupChoice::restore); });
        failure_ = wizardLabel(QString(), WizardFont::caption, wizardcolor::red(), this);
        failure_->setObjectName(QStringLiteral("restoreFailure"));
        failure_->setAlignment(Qt::AlignCenter);
        column_->addWidget(failure_);
        column_->addStretch(1);
        navigation_ = new OnboardingNavigationButtons(model_, "Next", true, [this] { pressNext(); }, this);
        column_->addWidget(navigation_);
        follow();
    }

    void refresh() override {
        const bool restoring = model_.setupChoice() == OnboardingViewModel::SetupChoice::restore;
        manual_->setSelected(!restoring);
        restore_->setSelected(restoring);
        navigation_->setNextLabel(restoring ? "Choose Backup\u2026" : "Next");
        navigation_->setCanGoNext(true);
        // The failure is already in the interface language, or the system's own words.
        failure_->setVisible(model_.restoreFailure().has_value());
        failure_->setText(QString::fromStdString(model_.restoreFailure().value_or(std::string())));
    }

private:
    void choose(OnboardingViewModel::SetupChoice choice) {
        model_.setSetupChoice(choice);
        model_.clearRestoreFailure();
    }

    void pressNext() {
        if (model_.setupChoice() == OnboardingViewModel::SetupChoice::manual) {
            if (auto following = nextStep(model_.currentStep())) model_.goTo(*following);
            return;
        }
        model_.setChoosingBackup(true);
        // The chooser is modal: it opens once this press has been handled.
        QTimer::singleShot(0, this, [this] { chooseBackup(); });
    }

    void chooseBackup() {
        const std::optional<std::string> path = services_.chooseBackupFile(wizard_);
        model_.setChoosingBackup(false);
        if (!path) return;
        platform::store::ModelContext* context = services_.modelContext();
        if (!context) return;
        model_.loadRestorePlan(*path, *context);
    }

    QWidget* wizard_;
    OnboardingChoiceCard* manual_;
    OnboardingChoiceCard* restore_;
    QLabel* failure_;
    OnboardingNavigationButtons* navigation_;
};

} // namespace

OnboardingStepPage* makeSetupMethodStep(OnboardingViewModel& model, OnboardingWizardServices& services, QWidget* wizard,
                                        QWidget* parent) {
    return new SetupMethodStep(model, services, wizard, parent);
}

} // namespace muvelo
