#pragma once

// The app's updates. On this platform updates come from the package manager, so there is no updater
// of the app's own: the two automatic switches are kept in the user defaults for the settings page, a
// check can never start, and no update session is ever in progress. The updater's questions and events
// are still answered here, so that an update found but not shown becomes a notice and a menu-bar
// version until the user looks at it. Main actor only.

#include <QObject>

#include <optional>
#include <string>

namespace muvelo::platform::defaults {
class UserDefaults;
}

namespace muvelo {

// The update-available notice and the quit it needs.
class UpdateNoticeSink {
public:
    virtual ~UpdateNoticeSink() = default;
    virtual void postUpdateAvailable(const std::string& version) = 0;
    virtual void withdrawUpdateAvailable() = 0;
    // A relaunch for an update quits for real instead of hiding in the menu bar.
    virtual void allowTermination() = 0;
};

class UpdaterService : public QObject {
    Q_OBJECT
public:
    static constexpr const char* checksKey = "automaticallyChecksForUpdates";
    static constexpr const char* downloadsKey = "automaticallyDownloadsUpdates";

    UpdaterService(platform::defaults::UserDefaults& defaults, UpdateNoticeSink& notices, QObject* parent = nullptr);

    bool automaticallyChecksForUpdates() const;
    void setAutomaticallyChecksForUpdates(bool enabled);
    bool automaticallyDownloadsUpdates() const;
    void setAutomaticallyDownloadsUpdates(bool enabled);
    // Never here: updates are the package manager's.
    bool canCheckForUpdates() const noexcept { return false; }
    // The settings page says so instead of offering switches that would do nothing.
    bool updatesByPackageManager() const noexcept { return true; }
    bool sessionInProgress() const noexcept { return false; }
    void checkForUpdates() {}

    const std::optional<std::string>& pendingUpdateVersion() const noexcept { return pendingUpdateVersion_; }

    // The updater's questions and events.
    bool supportsGentleScheduledUpdateReminders() const noexcept { return true; }
    bool shouldShowScheduledUpdate(bool immediateFocus) const noexcept { return immediateFocus; }
    void willShowUpdate(bool shownByUpdater, const std::string& displayVersion);
    void didGiveUpdateAttention();
    void willFinishUpdateSession();
    void willRelaunchApplication();

signals:
    void pendingUpdateVersionChanged();

private:
    void clearPending();

    platform::defaults::UserDefaults& defaults_;
    UpdateNoticeSink& notices_;
    std::optional<std::string> pendingUpdateVersion_;
};

} // namespace muvelo
