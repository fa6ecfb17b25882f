#pragma once

#include <QDir>
#include <QString>

namespace muvelo {

class AppGraph;

// Every step of the first-run wizard over `configuration`, with the approval guidance while the extension
// waits and when it is turned off, in the current language, each "onboarding-<step><suffix>.png" in
// `folder`. Returns false when a picture could not be saved.
bool saveOnboardingScreenshots(AppGraph& configuration, const QDir& folder, const QString& suffix);

} // namespace muvelo
