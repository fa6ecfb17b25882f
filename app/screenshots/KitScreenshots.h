#pragma once

#include <QString>

class QDir;

namespace muvelo {

namespace platform::defaults {
class UserDefaults;
}

// The kit's pieces together as the pages use them, and the help glyph's popover, in the current language;
// "kit<suffix>.png" and "kit-help-popover<suffix>.png" in `folder`. The gallery's columns are kept in
// `defaults`.
bool saveKitScreenshots(platform::defaults::UserDefaults& defaults, const QDir& folder, const QString& suffix);

} // namespace muvelo
