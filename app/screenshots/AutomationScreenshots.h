#pragma once

#include <QDir>
#include <QString>

namespace muvelo {

// The Automation page with rules and its failure row, the Wi-Fi rule form with a warning and with a
// failed save, the location explainer and the dashboard's coexistence banner, each light and dark, in the current language:
// "<what>-<light|dark><suffix>.png" in `folder`.
bool saveAutomationScreenshots(const QDir& folder, const QString& suffix);

} // namespace muvelo
