#pragma once

#include "app/entities/AppConfiguration.h"

#include <QString>

#include <optional>

class QDir;

namespace muvelo {

class AppNavigation;
class AppScenes;

// "Office", after the configurations there are and not active, so that the configurations page shows a
// row to activate; none when the store is not there.
std::optional<AppConfiguration> insertInactiveConfiguration(AppScenes& scenes);
// Deletes `configuration` from the app's store again; false when it could not.
bool removeConfiguration(AppScenes& scenes, const AppConfiguration& configuration);

// The configurations page's sheets and questions in the current language, over the app's store: adding
// one with Proxy as its default, editing the first, its delete confirmation, and the page while MuveloCore
// did not take the active one; each "<what><suffix>.png" in `folder`.
bool saveConfigurationSheetScreenshots(AppScenes& scenes, AppNavigation& navigation, const QDir& folder, const QString& suffix);

} // namespace muvelo
