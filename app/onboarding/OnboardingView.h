#pragma once

// The decision whether a launch shows the first-run wizard (its pages are in this folder).

namespace muvelo {

namespace platform::defaults {
class UserDefaults;
}

// False once onboarding was completed; true when there are neither outbounds nor rules; otherwise (an
// existing setup) it marks onboarding completed and gives false.
bool shouldShowOnboarding(platform::defaults::UserDefaults& defaults, bool hasOutbounds, bool hasRules);
inline constexpr const char* onboardingCompletedKey = "com.ravik.Muvelo.onboardingCompleted";

} // namespace muvelo
