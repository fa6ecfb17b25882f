#pragma once

// The content of each wizard step, made by the wizard for the step its model shows. Every page keeps
// no state of its own beyond what it presents: it reads the model and the app's readings and calls them.

#include "app/onboarding/OnboardingPageKit.h"
#include "app/shell/MainActor.h"

#include <functional>

namespace muvelo {

// `wizard` is the window the step's sheets and choosers open over; `onComplete` ends the wizard.
OnboardingStepPage* makeOnboardingStepPage(OnboardingStep step, OnboardingViewModel& model, OnboardingWizardServices& services,
                                           MainActor actor, QWidget* wizard, std::function<void()> onComplete, QWidget* parent);

// The pages, one a step (each in its own file).
OnboardingStepPage* makeWelcomeStep(OnboardingViewModel& model, OnboardingWizardServices& services, QWidget* parent);
OnboardingStepPage* makeInstallExtensionStep(OnboardingViewModel& model, OnboardingWizardServices& services, MainActor actor,
                                             QWidget* parent);
OnboardingStepPage* makeSetupMethodStep(OnboardingViewModel& model, OnboardingWizardServices& services, QWidget* wizard,
                                        QWidget* parent);
OnboardingStepPage* makeProxyStep(OnboardingViewModel& model, OnboardingWizardServices& services, MainActor actor, QWidget* parent);
OnboardingStepPage* makeGlobalBehaviourStep(OnboardingViewModel& model, OnboardingWizardServices& services, QWidget* parent);
OnboardingStepPage* makeFirstRuleStep(OnboardingViewModel& model, OnboardingWizardServices& services, MainActor actor,
                                      QWidget* wizard, QWidget* parent);
OnboardingStepPage* makeReadyStep(OnboardingViewModel& model, OnboardingWizardServices& services, MainActor actor, QWidget* parent);
OnboardingStepPage* makeNotificationsStep(OnboardingViewModel& model, OnboardingWizardServices& services, MainActor actor,
                                          QWidget* parent);
OnboardingStepPage* makeDoneStep(OnboardingViewModel& model, OnboardingWizardServices& services, std::function<void()> onComplete,
                                 QWidget* parent);

} // namespace muvelo
