#pragma once

#include <QString>

class QDir;

namespace muvelo {

class AppNavigation;
class AppScenes;
struct OutboundDirectory;

namespace platform::runtime {
class Clock;
}

// The proxies page while the secret store does not give the store's key, in the current language: a
// proxy whose password is locked, a ShadowTLS proxy whose ShadowTLS password is, and one with nothing
// sealed; "page-proxies-locked<suffix>.png" in `folder`, over a store file of their own.
// They tell the time by `clock`.
bool saveLockedProxyPageScreenshots(const QDir& folder, const QString& suffix, platform::runtime::Clock& clock);

// The proxies page in the current language over twenty proxies and direct entries of mixed kinds, seeded
// into the app's store: the list, its delete confirmation and the refusal to delete a front proxy, latency
// cells in every state and their popovers, a selected row, reordering, the test URL, a search and the add
// sheet; each "<what><suffix>.png" in `folder`. The records go again after, and the menu's outbounds are
// `sample` again.
bool saveProxyPageScreenshots(AppScenes& scenes, AppNavigation& navigation, const OutboundDirectory& sample, const QDir& folder,
                              const QString& suffix);

} // namespace muvelo
