#pragma once

#include <QString>

class QDir;

namespace muvelo {

class AppNavigation;
class AppScenes;

// The rules page's pictures in the current language: rules of every kind, outbound and state in the
// active configuration (two configurations made for them when the store has none), the search and
// the delete confirmation, each "<what><suffix>.png" in `folder`; the records go again afterwards.
bool saveRulePageScreenshots(AppScenes& scenes, AppNavigation& navigation, const QDir& folder, const QString& suffix);

} // namespace muvelo
