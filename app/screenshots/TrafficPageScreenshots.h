#pragma once

#include <QString>

class QDir;

namespace muvelo {

namespace platform::runtime {
class Clock;
}

// The Traffic page's pictures in the current language, over a week of made-up traffic: the last 24 hours
// with a pointed hour and an open rule, this month by day, and the page too narrow for side-by-side
// charts; each "<what><suffix>.png" in `folder`, over a model of their own that talks to nothing.
// They tell the time by `clock`.
bool saveTrafficPageScreenshots(const QDir& folder, const QString& suffix, platform::runtime::Clock& clock);

} // namespace muvelo
