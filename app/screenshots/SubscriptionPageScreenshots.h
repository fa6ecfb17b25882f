#pragma once

#include <QString>

class QDir;

namespace muvelo {

namespace platform::runtime {
class Clock;
}

// The subscriptions page's pictures in the current language: the page with three subscriptions (one
// updated with the provider's usage, one whose update failed, one never updated), the add form, the
// form with a problem, and the nodes sheet; each "<what><suffix>.png" in `folder`, over a store of
// their own in memory.
// They tell the time by `clock`.
bool saveSubscriptionPageScreenshots(const QDir& folder, const QString& suffix, platform::runtime::Clock& clock);

} // namespace muvelo
