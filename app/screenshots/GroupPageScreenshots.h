#pragma once

#include <QString>

class QDir;

namespace muvelo {

// The Policy Groups page's pictures of a first group in the current language: the page with no group
// yet, the add sheet it opens filled in as a fallback group of two proxies, and the sheet a
// subscription's row opens; each "<what><suffix>.png" in `folder`, over a store of their own in memory.
bool saveGroupPageScreenshots(const QDir& folder, const QString& suffix);

} // namespace muvelo
