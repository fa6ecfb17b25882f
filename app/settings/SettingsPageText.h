#pragma once

// The settings page's texts in the interface language chosen now.

#include "app/shell/AppLanguage.h"

#include <QString>

#include <string_view>

namespace muvelo {

inline QString settingsPageText(std::string_view key) { return AppLanguage::localizedForCurrentChoice(key); }

} // namespace muvelo
