// The services record has no code of its own; this unit carries its meta-object.
#include "app/onboarding/OnboardingWizardServices.h"
