#pragma once

// The first-run wizard: a progress header over the step on screen, the step's page made for the step
// the model shows, and what hangs on the wizard as a whole: the TLS warning of the proxy step, the
// kill-switch install sheet of the rule step and the import sheet of a restore. It owns its model for
// its whole life; what it reads of the app comes through the services it is handed.

#include "app/backup/BackupImportSheet.h"
#include "app/onboarding/OnboardingPageKit.h"
#include "app/onboarding/OnboardingViewModel.h"
#include "app/onboarding/OnboardingWizardServices.h"
#include "app/shell/MainActor.h"

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <array>
#include <functional>

class QLabel;
class QVBoxLayout;

namespace muvelo {

// The steps the progress header shows, in order.
inline constexpr std::array<OnboardingStep, 6> onboardingProgressSteps{
    OnboardingStep::installExtension, OnboardingStep::addProxy,     OnboardingStep::selectDefaultMode,
    OnboardingStep::addRule,          OnboardingStep::startProxy,   OnboardingStep::notifications,
};
// Where the header stands for `step`: the setup method counts as the proxy step; none off the header.
std::optional<std::size_t> onboardingProgressPosition(OnboardingStep step);

class OnboardingProgressHeader : public QWidget {
public:
    enum class Mark { done, current, later };
    explicit OnboardingProgressHeader(QWidget* parent = nullptr);
    void show(std::size_t position);
    Mark mark(std::size_t entry) const { return marks_[entry]; }
    // The number the entry's marker shows; empty for a check mark.
    QString markerText(std::size_t entry) const;
    QString label(std::size_t entry) const;

private:
    std::array<Mark, 6> marks_{};
    std::array<QLabel*, 6> markers_{};
    std::array<QLabel*, 6> labels_{};
    std::array<QWidget*, 5> connectors_{};
};

class OnboardingWizardView : public QWidget {
public:
    // Everything handed in outlives the wizard. `onComplete` runs after "Open Muvelo".
    OnboardingWizardView(OnboardingDependencies& dependencies, OnboardingBackupRestore& restore,
                         OnboardingWizardServices& services, std::function<void()> onComplete,
                         MainActor actor = MainActor::current(), QWidget* parent = nullptr);
    ~OnboardingWizardView() override;

    OnboardingViewModel& model() noexcept { return *model_; }
    OnboardingStepPage* page() const noexcept { return page_; }
    OnboardingProgressHeader* progressHeader() const noexcept { return header_; }
    QMessageBox* tlsWarning() const noexcept { return tlsWarning_; }
    QWidget* killSwitchSheet() const noexcept { return killSwitchSheet_; }
    BackupImportSheet* importSheet() const noexcept { return importSheet_; }

protected:
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void follow();
    void showStep(OnboardingStep step);
    void presentTLSWarning();
    void presentKillSwitchSheet();
    void presentImportSheet();

    OnboardingWizardServices& services_;
    std::function<void()> onComplete_;
    MainActor actor_;
    OnboardingViewModel* model_;
    OnboardingProgressHeader* header_;
    QWidget* headerRow_;
    // The step area: no layout of its own, so that a new step can slide in; its page fills it.
    QWidget* stepArea_;
    OnboardingStepPage* page_ = nullptr;
    std::optional<OnboardingStep> shownStep_;
    QPointer<QMessageBox> tlsWarning_;
    QPointer<QWidget> killSwitchSheet_;
    QPointer<BackupImportSheet> importSheet_;
};

} // namespace muvelo
