#pragma once

#include <QString>

class QDir;

namespace muvelo {

// The backup import sheet's pictures in the current language: the plan with secrets to enter and the
// replacement warning, the same plan while it imports, and the summary of an import with notes, each
// "<what><suffix>.png" in `folder`.
bool saveBackupSheetScreenshots(const QDir& folder, const QString& suffix);

} // namespace muvelo
