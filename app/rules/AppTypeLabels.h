#pragma once

// The one source of kind symbols and kind names for every view that shows a rule target or an app.

#include "app/shell/AppLanguage.h"
#include "shared/model/AppType.h"

#include <QString>

#include <string_view>

namespace muvelo {

struct AppTypeLabels {
    // The design's symbol name ("app.square", "terminal", ...).
    static std::string_view symbolName(AppType type);
    // The key and English text ("App", "App Extension", "Not found", ...).
    static std::string_view displayNameKey(AppType type);
    // The same word shortened, never translated: the child-rule form shows it as the component's type.
    static std::string_view shortLabel(AppType type);
    static QString displayName(AppType type, AppLanguage::Case language);
};

} // namespace muvelo
