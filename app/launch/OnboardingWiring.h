#pragma once

// What the first-run wizard saves and checks through in the running app: the proxy sheet's editing
// dependencies and TLS preflight, the app's editing environment for rules and configurations, and the
// rule editor's resolver with the app's component scan; and the wizard itself over the running app's
// extension manager, proxy start, notifications, kill switch and backup service.

#include "app/onboarding/OnboardingDependencies.h"

#include <functional>
#include <memory>

class QWidget;

namespace muvelo {

class ComponentScanner;
class AppGraph;
class LiveEditingEnvironment;
class ProxyFormServices;
class ProxyLatencyTester;

std::unique_ptr<OnboardingDependencies> liveOnboardingDependencies(ProxyFormServices& proxies, LiveEditingEnvironment& editing,
                                                                   AppResolver& resolver, const ComponentScanner& components);

// The wizard of a first run, owning what it saves through; `onComplete` runs after its end. A restored
// backup's test URL goes to `latency`, the running tester.
QWidget* makeLiveOnboardingWizard(AppGraph& configuration, ProxyLatencyTester& latency, std::function<void()> onComplete);

} // namespace muvelo
