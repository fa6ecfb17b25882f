#pragma once

#include <QString>

class QDir;

namespace muvelo {

class AppNavigation;
class AppScenes;

namespace platform::runtime {
class Clock;
}

// The Policy Groups page's pictures of a first group in the current language: the page with no group
// yet, the add sheet it opens filled in as a fallback group of two proxies, and the sheet a
// subscription's row opens; each "<what><suffix>.png" in `folder`, over a store of their own in memory.
// They tell the time by `clock`.
bool saveGroupPageScreenshots(const QDir& folder, const QString& suffix, platform::runtime::Clock& clock);

// The Policy Groups page's sheets over the app's store, which holds a group of each kind, in the current
// language: editing the Select group and the Load Balance one, the first group's member picker and its
// delete confirmation; each "<what><suffix>.png" in `folder`.
bool saveStoredGroupSheetScreenshots(AppScenes& scenes, AppNavigation& navigation, const QDir& folder, const QString& suffix);

} // namespace muvelo
