#pragma once

#include <QString>

class QDir;

namespace muvelo {

// The proxies page while the secret store does not give the store's key, in the current language: a
// proxy whose password is locked, a ShadowTLS proxy whose ShadowTLS password is, and one with nothing
// sealed; "page-proxies-locked<suffix>.png" in `folder`, over a store file of their own.
bool saveLockedProxyPageScreenshots(const QDir& folder, const QString& suffix);

} // namespace muvelo
