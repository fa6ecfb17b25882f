#pragma once

#include <QString>

class QDir;

namespace muvelo {

// The connections page's pictures in the current language: the page with 50 rows of mixed outcomes
// and the encrypted-DNS warning, the same page with a search and its chips, in Discovery, and one row's details
// popover; each "<what><suffix>.png" in `folder`, over a model of their own that talks to nothing.
bool saveConnectionPageScreenshots(const QDir& folder, const QString& suffix);

} // namespace muvelo
