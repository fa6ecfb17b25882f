#pragma once

#include <QString>

class QDir;

namespace muvelo {

// The settings' backup row in the current language, "section-backup<suffix>.png" in `folder`.
bool saveBackupSectionScreenshots(const QDir& folder, const QString& suffix);

} // namespace muvelo
