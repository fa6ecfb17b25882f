#pragma once

#include "app/shell/AppLanguage.h"

#include <string>
#include <vector>

class QDir;
class QString;
class QWidget;

namespace muvelo {

class AppScenes;

// Saves a picture of every page, menu and alert the app has, in each of `languages`, as PNG files in
// `folder` ("<what>-<language>.png"). Returns false when a picture could not be saved.
bool saveScreenshots(AppScenes& scenes, const std::string& folder,
                     const std::vector<AppLanguage::Case>& languages = {AppLanguage::english,
                                                                        AppLanguage::simplifiedChinese});

// Handles the events that come within `milliseconds`, asleep while none is due: the pause a picture
// leaves for work that lands a little later.
void processEventsFor(int milliseconds);
// Shows `widget`, leaves it that pause of 300 ms, saves it as "<name>.png" in `folder` and hides it again.
bool saveShownPicture(QWidget& widget, const QDir& folder, const QString& name);

} // namespace muvelo
