#pragma once

#include <QDir>
#include <QString>

namespace muvelo {

// The settings page's three tabs, the licence notices and the uninstall's progress and completion, in
// the current language, each in the light and the dark look: "settings-<what>-<look><suffix>.png" in
// `folder`, over stand-in services and defaults of their own.
bool saveSettingsPageScreenshots(const QDir& folder, const QString& suffix);

} // namespace muvelo
