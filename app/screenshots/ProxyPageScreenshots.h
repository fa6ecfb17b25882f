#pragma once

#include <QString>

class QDir;

namespace muvelo {

namespace platform::runtime {
class Clock;
}

// The proxies page while the secret store does not give the store's key, in the current language: a
// proxy whose password is locked, a ShadowTLS proxy whose ShadowTLS password is, and one with nothing
// sealed; "page-proxies-locked<suffix>.png" in `folder`, over a store file of their own.
// They tell the time by `clock`.
bool saveLockedProxyPageScreenshots(const QDir& folder, const QString& suffix, platform::runtime::Clock& clock);

} // namespace muvelo
