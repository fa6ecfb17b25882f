#pragma once

// What the first-run wizard saves and checks through in the running app: the proxy sheet's editing
// dependencies and TLS preflight, the app's editing environment for rules and configurations, and the
// rule editor's resolver with the app's component scan.

#include "app/onboarding/OnboardingDependencies.h"

#include <memory>

namespace muvelo {

class ComponentScanner;
class LiveEditingEnvironment;
class ProxyFormServices;

std::unique_ptr<OnboardingDependencies> liveOnboardingDependencies(ProxyFormServices& proxies, LiveEditingEnvironment& editing,
                                                                   AppResolver& resolver, const ComponentScanner& components);

} // namespace muvelo
