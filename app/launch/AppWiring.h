#pragma once

// The live services of the main window, its root view and the menu-bar menu: where each hook of those
// views reaches the rest of the app. Services whose subsystems are not built yet answer as their least
// versions do (nothing to show, nothing to do), each marked where it joins.

#include "app/window/MenuBarView.h"
#include "app/window/RootView.h"

#include <memory>

namespace muvelo {

class ActivityExportServices;
class AppScenes;
class AppGraph;

// Each over the app's live configuration, which outlives them.
std::shared_ptr<MainWindowServices> liveMainWindowServices(MainActor actor, AppGraph& configuration);
std::shared_ptr<RootViewServices> liveRootViewServices(MainActor actor, AppGraph& configuration);
// The activity page's export over the app's save panel and files, redacted as the diagnostics report is.
std::shared_ptr<ActivityExportServices> liveActivityExportServices(AppGraph& configuration);
// Over the scenes' configuration.
std::unique_ptr<MenuBarServices> liveMenuBarServices(AppScenes& scenes, MainActor actor);

} // namespace muvelo
