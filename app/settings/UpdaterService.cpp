/*
 * Keeps the two automatic-update switches in the user defaults and holds the version of an update
 * the user has not yet looked at, matching it with a notice through the sink.
 */
#include "app/settings/UpdaterService.h"

#include "platform/defaults/UserDefaults.h"

namespace muvelo {

UpdaterService::UpdaterService(platform::defaults::UserDefaults& defaults, UpdateNoticeSink& notices, QObject* parent)
    : QObject(parent), defaults_(defaults), notices_(notices) {}

bool UpdaterService::automaticallyChecksForUpdates() const { return defaults_.boolForKey(checksKey); }
void UpdaterService::setAutomaticallyChecksForUpdates(bool enabled) { defaults_.set(checksKey, enabled); }
bool UpdaterService::automaticallyDownloadsUpdates() const { return defaults_.boolForKey(downloadsKey); }
void UpdaterService::setAutomaticallyDownloadsUpdates(bool enabled) { defaults_.set(downloadsKey, enabled); }

// An update the updater shows itself needs no reminder, so neither the pending version nor the
// notice changes.
void UpdaterService::willShowUpdate(bool shownByUpdater, const std::string& displayVersion) {
    if (shownByUpdater) return;
    pendingUpdateVersion_ = displayVersion;
    emit pendingUpdateVersionChanged();
    notices_.postUpdateAvailable(displayVersion);
}

// Serves both the user's attention and the session's end; it signals and withdraws even when
// nothing was pending.
void UpdaterService::clearPending() {
    pendingUpdateVersion_.reset();
    emit pendingUpdateVersionChanged();
    notices_.withdrawUpdateAvailable();
}

void UpdaterService::didGiveUpdateAttention() { clearPending(); }
void UpdaterService::willFinishUpdateSession() { clearPending(); }
void UpdaterService::willRelaunchApplication() { notices_.allowTermination(); }

} // namespace muvelo
