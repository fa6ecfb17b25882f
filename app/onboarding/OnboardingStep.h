#pragma once

// The wizard's steps in their fixed order, the short label each shows in the progress header, and how a
// stored number becomes a step.

#include <array>
#include <optional>
#include <string_view>

namespace muvelo {

enum class OnboardingStep {
    welcome = 0,
    installExtension,
    setupMethod,
    addProxy,
    selectDefaultMode,
    addRule,
    startProxy,
    notifications,
    done,
};

inline constexpr std::array<OnboardingStep, 9> allOnboardingSteps{
    OnboardingStep::welcome,           OnboardingStep::installExtension, OnboardingStep::setupMethod,
    OnboardingStep::addProxy,          OnboardingStep::selectDefaultMode, OnboardingStep::addRule,
    OnboardingStep::startProxy,        OnboardingStep::notifications,    OnboardingStep::done,
};

constexpr int rawValue(OnboardingStep step) noexcept { return static_cast<int>(step); }
// 0 to 8; none for every other number.
std::optional<OnboardingStep> onboardingStepFromRawValue(int raw) noexcept;
// The step after this one; none after done.
std::optional<OnboardingStep> nextStep(OnboardingStep step) noexcept;
// The English label, which is also its translation key: "Welcome", "Extension", "Proxy" (the setup
// method and the proxy step share it), "Global", "Rule", "Start", "Alerts", "Done".
std::string_view shortLabel(OnboardingStep step) noexcept;

} // namespace muvelo
