#pragma once

#include <QDir>
#include <QString>

class QWidget;

namespace muvelo {

// Every step of the first-run wizard shown in `window`, with the approval guidance while the extension
// waits and when it is turned off, in the current language, each "onboarding-<step><suffix>.png" in
// `folder`. Returns false when a picture could not be saved (also when `window` shows no wizard).
bool saveOnboardingScreenshots(QWidget& window, const QDir& folder, const QString& suffix);

} // namespace muvelo
