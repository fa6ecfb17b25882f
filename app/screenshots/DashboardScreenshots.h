#pragma once

#include <QString>

class QDir;

namespace muvelo {

class AppScenes;

// The dashboard in each state of MuveloCore (not checked yet, not running, ready, starting, running,
// stopping, a failed start, an error, held apps, an update and a reopen) in the current language, over
// the app's store, each "dashboard-<state><suffix>.png" in `folder`.
bool saveDashboardScreenshots(AppScenes& scenes, const QDir& folder, const QString& suffix);

} // namespace muvelo
