#pragma once

// The app's own login item and what the desktop reports of it: whether the app opens at login,
// whether the desktop waits for the user's approval, and which change was last refused. On this
// platform the login item is an XDG autostart entry, $XDG_CONFIG_HOME/autostart/com.ravik.Muvelo.desktop.
// Main actor only.

#include "platform/foundation/Error.h"
#include "platform/runtime/Awaitable.h"

#include <QObject>

#include <optional>
#include <string>

namespace muvelo {

class SettingsActivity;

// The raw values are the desktop's.
enum class LoginItemStatus { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };
enum class LaunchAtLoginFailure { turningOn = 0, turningOff = 1 };

// A refused register or unregister: the error's domain, code and description.
class LoginItemError : public Error {
public:
    LoginItemError(std::string domain, int code, std::string description)
        : Error(description), domain(std::move(domain)), code(code) {}
    // The POSIX error of errno.
    static LoginItemError posix(int errorNumber);
    std::string domain;
    int code;
};

class LoginItem {
public:
    virtual ~LoginItem() = default;
    virtual LoginItemStatus status() = 0;
    // Each throws LoginItemError when the desktop refuses.
    virtual void registerItem() = 0;
    virtual void unregisterItem() = 0;
};

// The autostart entry under `configHome`/autostart. Present, and neither Hidden=true nor
// X-GNOME-Autostart-enabled=false: enabled; otherwise not registered; not found while the app's own
// program is unknown. Registering writes the entry atomically (folder 0700, file 0600); unregistering
// removes it (an entry already gone counts as removed).
class XdgAutostartLoginItem : public LoginItem {
public:
    static constexpr const char* fileName = "com.ravik.Muvelo.desktop";
    // An entry larger than this is not read: it is not ours.
    static constexpr std::size_t maximumEntryBytes = 64 * 1024;

    // `executable` empty when the app's program cannot be found.
    XdgAutostartLoginItem(std::string configHome, std::string executable);
    // $XDG_CONFIG_HOME (or ~/.config) and this process's program.
    static std::string configHomeFromEnvironment();

    LoginItemStatus status() override;
    void registerItem() override;
    void unregisterItem() override;

    std::string entryPath() const;
    // The entry's text for this program.
    std::string entryText() const;

private:
    std::string configHome_;
    std::string executable_;
};

class LaunchAtLoginService : public QObject {
    Q_OBJECT
public:
    LaunchAtLoginService(LoginItem& loginItem, SettingsActivity& activity, QObject* parent = nullptr);

    bool isEnabled() const noexcept { return isEnabled_; }
    LoginItemStatus status() const noexcept { return status_; }
    std::optional<LaunchAtLoginFailure> lastFailure() const noexcept { return lastFailure_; }
    // The system's text for the refusal `lastFailure` tells of; empty without one.
    std::string lastFailureReason() const { return lastFailure_ ? lastFailureReason_ : std::string(); }

    // Re-reads the status; a kept failure goes once the state is what the refused change wanted.
    asio::awaitable<void> refresh();
    // Changes the login item to `wanted` unless it is so already. The outcome shows in the members,
    // the activity log and the system log; nothing is thrown.
    asio::awaitable<void> setEnabled(bool wanted);

signals:
    void changed();

private:
    void refreshNow();

    LoginItem& loginItem_;
    SettingsActivity& activity_;
    bool isEnabled_ = false;
    LoginItemStatus status_ = LoginItemStatus::notRegistered;
    std::optional<LaunchAtLoginFailure> lastFailure_;
    std::string lastFailureReason_;
};

} // namespace muvelo
