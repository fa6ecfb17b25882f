/*
 * Decides by the stored flag first, then by contents; marking an existing setup means that
 * emptying it later does not bring the wizard up.
 */
#include "app/onboarding/OnboardingView.h"

#include "platform/defaults/UserDefaults.h"

namespace muvelo {

bool shouldShowOnboarding(platform::defaults::UserDefaults& defaults, bool hasOutbounds, bool hasRules) {
    if (defaults.boolForKey(onboardingCompletedKey)) return false;
    if (!hasOutbounds && !hasRules) return true;
    defaults.set(onboardingCompletedKey, true);
    return false;
}

} // namespace muvelo
