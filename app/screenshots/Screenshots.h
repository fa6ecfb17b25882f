#pragma once

#include "app/shell/AppLanguage.h"

#include <string>
#include <vector>

namespace muvelo {

class AppScenes;

// Saves a picture of every page, menu and alert the app has, in each of `languages`, as PNG files in
// `folder` ("<what>-<language>.png"). Returns false when a picture could not be saved.
bool saveScreenshots(AppScenes& scenes, const std::string& folder,
                     const std::vector<AppLanguage::Case>& languages = {AppLanguage::english,
                                                                        AppLanguage::simplifiedChinese});

} // namespace muvelo
