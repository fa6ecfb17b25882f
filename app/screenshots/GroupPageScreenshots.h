#pragma once

#include <QString>

class QDir;

namespace muvelo {

namespace platform::runtime {
class Clock;
}

// The Policy Groups page's pictures of a first group in the current language: the page with no group
// yet, the add sheet it opens filled in as a fallback group of two proxies, and the sheet a
// subscription's row opens; each "<what><suffix>.png" in `folder`, over a store of their own in memory.
// They tell the time by `clock`.
bool saveGroupPageScreenshots(const QDir& folder, const QString& suffix, platform::runtime::Clock& clock);

} // namespace muvelo
