#pragma once

#include <QString>

class QDir;

namespace muvelo {

namespace platform::runtime {
class Clock;
}

class AppScenes;

// The menu bar's menu in the current language: as it stands, its default target's submenu, in each state
// of the extension manager, and running while MuveloCore does not answer (as `clock` tells) and while the
// network is away; each "<what><suffix>.png" in `folder`. The manager's state and the heartbeat's network
// are put back after.
bool saveMenuScreenshots(AppScenes& scenes, platform::runtime::Clock& clock, const QDir& folder, const QString& suffix);

} // namespace muvelo
