#pragma once

#include <QDir>
#include <QString>

namespace muvelo {

class AppScenes;

// Saves every page of the main window shrunk to its minimum size ("min-page-<page><suffix>.png"), where
// texts that do not fit show. The window gets its size back afterwards. Returns false when a picture could
// not be saved.
bool saveMinimumSizeScreenshots(AppScenes& scenes, const QDir& folder, const QString& suffix);

} // namespace muvelo
