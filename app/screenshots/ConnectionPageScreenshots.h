#pragma once

#include <QString>

class QDir;

namespace muvelo {

namespace platform::runtime {
class Clock;
}

// The connections page's pictures in the current language: the page with 50 rows of mixed outcomes
// and the encrypted-DNS warning, the same page with a search and its chips, in Discovery, and one row's details
// popover; each "<what><suffix>.png" in `folder`, over a model of their own that talks to nothing.
// They tell the time by `clock`.
bool saveConnectionPageScreenshots(const QDir& folder, const QString& suffix, platform::runtime::Clock& clock);

} // namespace muvelo
