/*
 * Turns stored numbers into wizard steps, finds the following step and gives each step its header
 * label; nextStep() relies on the conversion's range check to give none after the last step.
 */
#include "app/onboarding/OnboardingStep.h"

namespace muvelo {

std::optional<OnboardingStep> onboardingStepFromRawValue(int raw) noexcept {
    if (raw < 0 || raw >= static_cast<int>(allOnboardingSteps.size())) return std::nullopt;
    // The index equals the step's raw value only while the array keeps the enum's order.
    return allOnboardingSteps[static_cast<std::size_t>(raw)];
}

std::optional<OnboardingStep> nextStep(OnboardingStep step) noexcept {
    return onboardingStepFromRawValue(rawValue(step) + 1);
}

std::string_view shortLabel(OnboardingStep step) noexcept {
    switch (step) {
    case OnboardingStep::welcome: return "Welcome";
    case OnboardingStep::installExtension: return "Extension";
    case OnboardingStep::setupMethod:
    case OnboardingStep::addProxy: return "Proxy";
    case OnboardingStep::selectDefaultMode: return "Global";
    case OnboardingStep::addRule: return "Rule";
    case OnboardingStep::startProxy: return "Start";
    case OnboardingStep::notifications: return "Alerts";
    case OnboardingStep::done: return "Done";
    }
    return "Done";
}

} // namespace muvelo
