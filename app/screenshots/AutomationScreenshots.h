#pragma once

#include <QDir>
#include <QString>

namespace muvelo {

namespace platform::runtime {
class Clock;
}

// The Automation page with rules and its failure row, the Wi-Fi rule form with a warning and with a
// failed save, the location explainer and the dashboard's coexistence banner, each light and dark, in the current language:
// "<what>-<light|dark><suffix>.png" in `folder`.
// They tell the time by `clock`.
bool saveAutomationScreenshots(const QDir& folder, const QString& suffix, platform::runtime::Clock& clock);

} // namespace muvelo
