#pragma once

#include <QString>

class QDir;

namespace muvelo {

// The settings' backup row in the current language, "section-backup<suffix>.png" in `folder`, its save
// panel, and the alerts of a failed export and a failed import.
bool saveBackupSectionScreenshots(const QDir& folder, const QString& suffix);

} // namespace muvelo
