#pragma once

#include <QDir>
#include <QString>

namespace muvelo {

// The kill switch's install sheet (install, re-enable with a failure, and the extension not ready in its
// three ways) and the shortfall card, warning and explanation for both causes, in the current language,
// each "<what><suffix>.png" in `folder`.
bool saveKillSwitchScreenshots(const QDir& folder, const QString& suffix);

} // namespace muvelo
